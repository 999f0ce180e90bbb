// zentara_transpiler.core.compile.simple_constraint: equality constraints that
// only pin one decision-variable instance to a value the instance data
// determine, and the fixed variables they stand for.
//
// Such a constraint is not compiled as rows: its instances become fixed
// variables, which substitution reads as constants and never numbers.
#include "compile/forall.hpp"
#include "interop/args.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::is_instance;
using zt::next_item;

zt::ModuleNames* module_names = nullptr;

// A collaborator as the module's code would read it now.
py::object named(const char* n) { return module_names->get(n); }

py::object subs_class(const char* cls) { return attr(named("subs_expr"), cls); }

bool has_deci_var(py::handle predicate, py::handle expr) {
    py::object variables = attr(expr, "extract")(predicate);
    Py_ssize_t n = PyObject_Length(variables.ptr());
    if (n < 0) throw py::error_already_set();
    return n > 0;
}

// The variable and its subscript list of a left side, or None for a
// subscripted placeholder.
py::object seperate_var_subs(py::handle variable) {
    py::object deci_cls = subs_class("DecisionVariable");
    if (is_instance(variable, deci_cls)) return py::make_tuple(variable, py::list());
    py::object inner = attr(variable, "variable");
    if (is_instance(inner, deci_cls)) return py::make_tuple(inner, attr(variable, "subscripts"));
    return py::none();
}

py::object check_simple_constraint(py::handle condition) {
    py::object equal = attr(subs_class("ConstraintKind"), "EQUAL");
    py::object differs = zt::steal_or_throw(PyObject_RichCompare(attr(condition, "kind").ptr(), equal.ptr(), Py_NE));
    if (zt::truth(differs)) return py::none();
    py::object left_hand_side = attr(condition, "left");
    py::object right_hand_side = attr(condition, "right");
    if (!is_instance(left_hand_side, subs_class("DecisionVariable")) &&
        !is_instance(left_hand_side, subs_class("Subscript")))
        return py::none();
    py::object var_subs = seperate_var_subs(left_hand_side);
    if (var_subs.is_none()) return py::none();
    if (zt::truth(named("has_deci_var")(right_hand_side))) return py::none();
    return py::make_tuple(zt::getitem(var_subs, py::int_(0)), zt::getitem(var_subs, py::int_(1)), right_hand_side);
}

py::object convert_to_fixed_vars(py::handle constraint, py::handle data) {
    py::object simple = named("check_simple_constraint")(attr(constraint, "condition"));
    if (simple.is_none()) return py::none();
    std::vector<py::object> triple = zt::unpack_exact(simple, 3);
    py::object deci_var = triple[0], subscripts = triple[1], fixed_value_expr = triple[2];

    // Subscripts and values are evaluated against a registry of their own: the
    // compilation's registry must not number anything here.
    py::object empty_var_map = named("VarRegistry")(py::dict(), 0, py::dict());
    py::dict fixed_vars;
    fixed_vars[attr(deci_var, "name")] = py::dict();

    py::object combinations = named("unroll_forall")(attr(constraint, "forall"), data);
    zt::forall::for_each_combination(combinations, constraint, data, [&](py::handle) {
        py::list subs_value;
        for (py::handle s : subscripts) {
            py::object constant = attr(attr(s, "substitute")(empty_var_map, data), "constant");
            subs_value.append(zt::steal_or_throw(PyNumber_Long(constant.ptr())));
        }
        py::object fixed_value = attr(attr(fixed_value_expr, "substitute")(empty_var_map, data), "constant");
        py::object key = zt::steal_or_throw(PyList_AsTuple(subs_value.ptr()));
        zt::setitem(zt::getitem(fixed_vars, attr(deci_var, "name")), key, fixed_value);
    });
    return fixed_vars;
}

const char* kCheckDoc =
    "check_simple_constraint(condition)\n--\n\n"
    "Check whether the condition can be solved at once and, if so, return the variable, its subscripts "
    "and the fixed value; otherwise return None.\n\n"
    "Args:\n"
    "    condition (subs_expr.ConstraintCondition): The condition to check.\n\n"
    "Returns:\n"
    "    typ.Optional[tuple[subs_expr.DecisionVariable, list[subs_expr.SubstitutableExpr], "
    "subs_expr.SubstitutableExpr]]: The variable, the subscripts and the fixed value, or None.";

}  // namespace

PYBIND11_MODULE(simple_constraint, m) {
    m.doc() = "Simple equality constraints and the fixed variables they stand for.";
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("typ") = py::module_::import("typing");
    py::module_ core = py::module_::import("zentara_transpiler.core");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("InstanceData") = core.attr("InstanceData");
    m.attr("VarRegistry") = core.attr("VarRegistry");
    m.attr("subs_expr") = py::module_::import("zentara_transpiler.core.substitute").attr("substitutable_expr");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("Constraint") = py::module_::import("zentara_transpiler.core.compile.make_substitutable").attr("Constraint");
    m.attr(
        "unroll_forall") = py::module_::import("zentara_transpiler.core.compile.unroll_forall").attr("unroll_forall");

    // The predicate of the scan for decision variables, made once and owned by
    // the function that uses it: it looks the class up through the module
    // namespace at every call.
    py::object is_deci_var = zt::make_function(
        Signature("<lambda>", {"x"}),
        [](const Args& a) -> py::object { return py::bool_(is_instance(a[0], subs_class("DecisionVariable"))); }, m);

    zt::def_function(m, Signature("has_deci_var", {"expr"}),
                     [](const Args& a) -> py::object { return py::bool_(has_deci_var(a.captured(0), a[0])); }, nullptr,
                     {is_deci_var});
    zt::def_function(
        m, Signature("check_simple_constraint", {"condition"}),
        [](const Args& a) { return check_simple_constraint(a[0]); }, kCheckDoc);
    zt::def_function(m, Signature("convert_to_fixed_vars", {"constraint", "data"}),
                     [](const Args& a) { return convert_to_fixed_vars(a[0], a[1]); });
    module_names = zt::ModuleNames::create(m, {});
}
