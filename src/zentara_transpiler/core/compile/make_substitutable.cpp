// zentara_transpiler.core.compile.make_substitutable: the system's own problem
// model (Problem, Constraint, CustomPenalty, ProblemSense) and the conversion of
// a zentara problem into it.
//
// One element map threads through the whole conversion, so that a forall
// element, the index of a sum and an element inside a comparison all resolve
// to the same substitutable Element by name. The order of the conversions
// (objective; constraints, each with its forall entries before its comparison;
// penalties) therefore fixes what the map holds at every step.
//
// Collaborators are looked up in the module namespace where they are used, so
// a caller or test that rebinds one of them is honoured.
#include "interop/args.hpp"
#include "interop/call.hpp"
#include "interop/classes.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::is_instance;
using zt::items_of;
using zt::iterate;
using zt::next_item;

zt::ModuleNames* module_names = nullptr;

// A collaborator as the module's code would read it now.
py::object named(const char* n) { return module_names->get(n); }

// One conversion through a public converter: the new node, with `el_map`
// rebound to the map the converter handed back.
py::object lower(const char* converter, py::handle expr, py::object& el_map) {
    py::object result = named(converter)(expr, el_map);
    auto [node, map] = zt::unpack_pair(result);
    el_map = std::move(map);
    return std::move(node);
}

// The forall list of a constraint or penalty: one (Element, condition) pair per
// entry. The pair's element is the map's entry under the element's name, not
// the converted node, because an element over an array converts to the array
// indexed by the element.
py::list lower_forall(py::handle forall, py::object& el_map) {
    py::list pairs;
    py::object it = iterate(forall);
    while (py::object entry = next_item(it)) {
        py::object element = zt::getitem(entry, py::int_(0));
        lower("make_substitutable", element, el_map);
        py::object name = attr(element, "name");
        py::object subs_element = zt::getitem(el_map, name);
        py::object condition = lower("convert_to_subs_condition", zt::getitem(entry, py::int_(1)), el_map);
        pairs.append(py::make_tuple(subs_element, condition));
    }
    return pairs;
}

py::object convert_problem(py::handle problem) {
    py::object el_map = py::dict();
    py::object objective = lower("make_substitutable", attr(problem, "objective"), el_map);

    py::dict constraints;
    py::object it = iterate(items_of(attr(problem, "constraints")));
    while (py::object item = next_item(it)) {
        auto [label, constraint] = zt::unpack_pair(item);
        py::list forall = lower_forall(attr(constraint, "forall"), el_map);
        py::object condition = lower("convert_to_subs_condition", attr(constraint, "expression"), el_map);
        // Later stages read `left`, `right` and `kind` of every constraint's
        // comparison, so only a ConstraintCondition can become a constraint.
        if (!is_instance(condition, attr(named("subs_expr"), "ConstraintCondition"))) {
            py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(condition.ptr())));
            // Callers rely on this text exactly as written.
            zt::raise(PyExc_ValueError, "The condition must be ConstraintCondition, not " + zt::str_text(cls));
        }
        constraints[label] = zt::call_kw(named("Constraint"), "name"_kw = label, "condition"_kw = condition,
                                         "forall"_kw = forall);
    }

    py::dict penalties;
    it = iterate(items_of(attr(problem, "custom_penalty_terms")));
    while (py::object item = next_item(it)) {
        auto [label, term] = zt::unpack_pair(item);
        py::list forall = lower_forall(attr(term, "forall"), el_map);
        py::object expression = lower("make_substitutable", attr(term, "expression"), el_map);
        penalties[label] = named("CustomPenalty")(label, expression, forall);
    }

    py::object name = attr(problem, "name");
    zt::check_result_type(name, &PyUnicode_Type, "unicode");

    py::object minimize = attr(attr(named("zt"), "ProblemSense"), "MINIMIZE");
    py::object is_min = zt::steal_or_throw(PyObject_RichCompare(attr(problem, "sense").ptr(), minimize.ptr(), Py_EQ));
    py::object senses = named("ProblemSense");
    py::object sense = zt::truth(is_min) ? attr(senses, "MINIMIZE") : attr(senses, "MAXIMIZE");

    return zt::call_kw(named("Problem"), "name"_kw = name, "sense"_kw = sense, "objective"_kw = objective,
                       "constraints"_kw = constraints, "penalties"_kw = penalties);
}

}  // namespace

PYBIND11_MODULE(make_substitutable, m) {
    m.doc() = "The problem model of the compilation and the conversion of a zentara problem into it.";
    // Kept for callers, who rely on them exactly as written (not used here).
    m.attr("dataclasses") = py::module_::import("dataclasses");
    m.attr("enum") = py::module_::import("enum");
    m.attr("zt") = py::module_::import("zentara");
    py::module_ substitute_pkg = py::module_::import("zentara_transpiler.core.substitute");
    m.attr("subs_expr") = substitute_pkg.attr("substitutable_expr");
    m.attr("convert_to_subs_condition") = substitute_pkg.attr("convert_to_subs_condition");
    m.attr("make_substitutable") = substitute_pkg.attr("make_substitutable");

    const char* forall_annotation = "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]";
    zt::make_dataclass(
        m, "Constraint",
        {{"name", "str"}, {"condition", "subs_expr.ConstraintCondition"}, {"forall", forall_annotation}});
    zt::make_dataclass(m, "CustomPenalty",
                       {{"name", "str"}, {"expression", "subs_expr.SubstitutableExpr"}, {"forall", forall_annotation}});
    zt::make_enum(m, "ProblemSense", {"MINIMIZE", "MAXIMIZE"});
    zt::make_dataclass(m, "Problem",
                       {{"name", "str"},
                        {"sense", "ProblemSense"},
                        {"objective", "subs_expr.SubstitutableExpr"},
                        {"constraints", "dict[str, Constraint]"},
                        {"penalties", "dict[str, CustomPenalty]"}});

    // Callers rely on this name exactly as written, misspelling included.
    zt::def_function(m, Signature("convert_problem_to_substutitable", {"problem"}),
                     [](const Args& a) { return convert_problem(a[0]); });
    module_names = zt::ModuleNames::create(m, {});
}
