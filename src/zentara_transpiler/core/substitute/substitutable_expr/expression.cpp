// zentara_transpiler.core.substitute.substitutable_expr.expression: the node
// bases and the nodes no other module defines (numbers, n-ary operators,
// subtraction, conditions) with their kind enumerations.
#include "engine/engine.hpp"
#include "engine/nodes.hpp"
#include "interop/args.hpp"
#include "interop/classes.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;
using namespace zt::nodes;

namespace {

// The names the node methods look up at call time, as the module's code would.
zt::ModuleNames* module_names = nullptr;

// Supplies the None that each constructor in this module returns.
py::object none() { return py::none(); }

// Fills both out-parameters. The module init calls this before any other define, because every
// other class here derives from one of these two.
void define_bases(py::module_& m, py::object& expr_cls, py::object& cond_cls) {
    expr_cls = zt::make_class(m, "SubstitutableExpr",
                              py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    zt::def_method(expr_cls, Signature("__init__", {"self"}), [](const Args&) { return none(); });
    zt::def_method(expr_cls, Signature("substitute", {"self", "var_map", "instance_data"}), [](const Args& a) {
        // Nodes the engine knows are substituted natively, with a Ctx built from `var_map` and
        // `instance_data`. Any other node is dispatched to its own `_substitute`, so a subclass
        // outside the engine overrides `_substitute`, not `substitute`.
        if (zt::engine::is_native_node(a[0])) {
            zt::engine::Ctx ctx(a[1], a[2]);
            return zt::engine::wrap(zt::engine::substitute_own(a[0], ctx));
        }
        // The method is looked up by interned name on the instance, so an override on a subclass
        // is found.
        return zt::getattr(a[0], zt::intern("_substitute"))(a[1], a[2]);
    });
    // This default raises NotImplementedError. It is reached only when a node the engine does not
    // know has no `_substitute` of its own.
    zt::def_method(expr_cls, Signature("_substitute", {"self", "var_map", "instance_data"}),
                   [](const Args&) -> py::object {
                       PyErr_SetNone(PyExc_NotImplementedError);
                       throw py::error_already_set();
                   });
    def_extract(expr_cls, NodeKind::Expr);
    // `predicate` is read with get_or, so a call without it passes None to extract_type.
    zt::def_method(expr_cls, Signature("extract_type", {"self", "cls", "predicate"}, 3, 2),
                   [](const Args& a) { return extract_type(a[0], a[1], a.get_or(2, py::none())); });
    // `a - b` builds `Subtraction(a, b)`. The class is looked up in the module's names on every
    // call, after module init has set `module_names` as its last step.
    zt::def_method(expr_cls, Signature("__sub__", {"self", "other"}),
                   [](const Args& a) { return module_names->get("Subtraction")(a[0], a[1]); });

    cond_cls = zt::make_class(m, "SubstitutableCondition",
                              py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    zt::def_method(cond_cls, Signature("__init__", {"self"}), [](const Args&) { return none(); });
    // Unlike expressions, conditions have no `_substitute` fallback. Every condition is evaluated
    // through condition_own, and the result is returned as a Python bool.
    zt::def_method(cond_cls, Signature("substitute", {"self", "var_map", "instance_data"}), [](const Args& a) {
        zt::engine::Ctx ctx(a[1], a[2]);
        return py::object(py::bool_(zt::engine::condition_own(a[0], ctx)));
    });
    def_extract(cond_cls, NodeKind::Cond);
}

void define_number(py::module_& m, py::handle base) {
    py::object cls = zt::make_class(m, "Number", py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "value"}), [](const Args& a) {
        set_fields(a[0], {{"value", a[1]}});
        return none();
    });
    def_own_substitute(cls);
    def_str(cls, NodeKind::Number);
}

void define_multiple(py::module_& m, py::handle base) {
    // The enum is created before the class, so callers have the `kind` values once the module
    // loads.
    zt::make_enum(m, "MultipleOpeKind", {"ADD", "MUL", "MAX", "MIN"});
    py::object cls = zt::make_class(m, "MultipleOperator", py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "operands", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"operands", a[1]}, {"kind", a[2]}});
        return none();
    });
    def_own_substitute(cls);
    def_extract(cls, NodeKind::Multiple);
    def_str(cls, NodeKind::Multiple);

    // Subtraction lives in this module because `SubstitutableExpr.__sub__` builds it by name.
    py::object sub = zt::make_class(m, "Subtraction", py::make_tuple(base));
    zt::def_method(sub, Signature("__init__", {"self", "left", "right"}), [](const Args& a) {
        set_fields(a[0], {{"left", a[1]}, {"right", a[2]}});
        return none();
    });
    def_own_substitute(sub);
    def_extract(sub, NodeKind::Subtraction);
    def_str(sub, NodeKind::Subtraction);
}

// A comparison of two expressions; `kind` spells the comparison's operators.
void define_comparison(py::module_& m, py::handle base, const char* name, const char* enum_name,
                       const std::vector<const char*>& members, NodeKind kind) {
    // Each comparison class gets its own kind enum. Both share the same left, right and kind
    // constructor.
    zt::make_enum(m, enum_name, members);
    py::object cls = zt::make_class(m, name, py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "left", "right", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"left", a[1]}, {"right", a[2]}, {"kind", a[3]}});
        return none();
    });
    // Comparisons define no `substitute` of their own. They use
    // `SubstitutableCondition.substitute`, which evaluates them through condition_own.
    def_extract(cls, kind);
    def_str(cls, kind);
}

void define_conditions(py::module_& m, py::handle base) {
    // TrueCondition defines no constructor, so it is built with no arguments through the base
    // `__init__`.
    py::object true_cls = zt::make_class(m, "TrueCondition", py::make_tuple(base));
    def_str(true_cls, NodeKind::TrueCond);

    define_comparison(m, base, "ConstraintCondition", "ConstraintKind", {"EQUAL", "LESSTHANEQUAL", "GREATERTHANEQUAL"},
                      NodeKind::Comparison);
    define_comparison(m, base, "OtherConstraintCondition", "OtherConstraintKind", {"NOTEQUAL", "LESSTHAN"},
                      NodeKind::OtherComparison);

    zt::make_enum(m, "ConditionOperatorKind", {"AND", "OR", "XOR"});
    py::object op = zt::make_class(m, "ConditionOperator", py::make_tuple(base));
    zt::def_method(op, Signature("__init__", {"self", "terms", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"terms", a[1]}, {"kind", a[2]}});
        return none();
    });
    def_extract(op, NodeKind::CondOperator);
    def_str(op, NodeKind::CondOperator);
}

}  // namespace

PYBIND11_MODULE(expression, m) {
    m.doc() = "Node bases of substitutable expressions and conditions, numbers, n-ary operators and conditions.";
    py::object expr_cls, cond_cls;
    // The bases must exist before the number, operator and condition classes that subclass them.
    define_bases(m, expr_cls, cond_cls);
    define_number(m, expr_cls);
    define_multiple(m, expr_cls);
    define_conditions(m, cond_cls);
    // Set last, after every class above is a module attribute, so call-time lookups such as
    // `Subtraction` resolve.
    module_names = zt::ModuleNames::create(m, {});
}
