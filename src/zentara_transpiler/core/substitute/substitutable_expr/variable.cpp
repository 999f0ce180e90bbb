// zentara_transpiler.core.substitute.substitutable_expr.variable: the named
// nodes (elements, placeholders, decision variables), subscripts and array
// lengths.
#include "engine/engine.hpp"
#include "engine/nodes.hpp"
#include "interop/args.hpp"
#include "interop/call.hpp"
#include "interop/classes.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Signature;
using namespace zt::nodes;

namespace {

// The names the node methods look up at call time, as the module's code would.
zt::ModuleNames* module_names = nullptr;

// Supplies the None that each constructor in this module returns.
py::object none() { return py::none(); }

// Variable.__init__: the name and the number of dimensions, then the base.
void init_variable(py::handle self, py::handle name, py::handle ndim) {
    // `name` must be a str and `ndim` an int before either field is written.
    zt::check_arg_type(name, &PyUnicode_Type, "name");
    zt::check_arg_type(ndim, &PyLong_Type, "ndim");
    set_fields(self, {{"name", name}, {"ndim", ndim}});
}

// `cls` is an out-parameter. The module init passes the result as the base of Element,
// DecisionVariable and Placeholder, so this must run before those defines.
void define_variable(py::module_& m, py::handle base, py::object& cls) {
    cls = zt::make_class(m, "Variable", py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "name", "ndim"}), [](const Args& a) {
        init_variable(a[0], a[1], a[2]);
        return none();
    });
    def_extract(cls, NodeKind::Variable);
    zt::def_method(cls, Signature("__str__", {"self"}), [](const Args& a) {
        py::object name = zt::attr(a[0], "name");
        // `__str__` returns the stored name, but only after checking that it is still a str.
        zt::check_result_type(name, &PyUnicode_Type, "unicode");
        return name;
    });
}

void define_element(py::module_& m, py::handle variable) {
    py::object cls = zt::make_class(m, "Element", py::make_tuple(variable));
    zt::def_method(cls, Signature("__init__", {"self", "name", "start", "end"}), [](const Args& a) {
        // The name is checked here, before `start` and `end` are written; init_variable checks it
        // again.
        zt::check_arg_type(a[1], &PyUnicode_Type, "name");
        set_fields(a[0], {{"start", a[2]}, {"end", a[3]}});
        // An element always has one dimension.
        init_variable(a[0], a[1], py::int_(1));
        return none();
    });
    def_own_substitute(cls);
    zt::def_method(cls, Signature("get_index_values", {"self", "var_map", "instance_data"}), [](const Args& a) {
        zt::engine::Ctx ctx(a[1], a[2]);
        // The engine resolves the element's bounds against this context. The result is Python's
        // `range(lo, hi)`, so `hi` is excluded: for lo 0 and hi 3 the values are 0, 1 and 2.
        auto [lo, hi] = zt::engine::index_range(a[0], ctx);
        py::handle range_type(reinterpret_cast<PyObject*>(&PyRange_Type));
        return range_type(lo, hi);
    });
    def_extract(cls, NodeKind::Element);
}

void define_decision_variable(py::module_& m, py::handle variable, py::handle number_cls) {
    py::object kind = zt::make_enum(m, "DecisionVarKind", {"BINARY", "INTEGER", "CONTINUOUS"});
    py::object cls = zt::make_class(m, "DecisionVariable", py::make_tuple(variable));
    zt::def_method(cls, Signature("__init__", {"self", "name", "shape", "kind", "lower", "upper"}), [](const Args& a) {
        zt::check_arg_type(a[1], &PyUnicode_Type, "name");
        zt::check_arg_type(a[2], &PyTuple_Type, "shape");
        set_fields(a[0], {{"shape", a[2]}, {"kind", a[3]}, {"lower", a[4]}, {"upper", a[5]}});
        // `ndim` is derived from the shape's length: shape (3, 4) gives ndim 2. `shape` must be a
        // tuple, because the size is read with PyTuple_GET_SIZE.
        init_variable(a[0], a[1], py::int_(PyTuple_GET_SIZE(a[2].ptr())));
        return none();
    });
    // The factories own the kind enum and the number class (captured 0 and 1).
    zt::Captures kind_and_number{kind, py::reinterpret_borrow<py::object>(number_cls)};
    zt::def_classmethod(
        cls, Signature("create_binaryvar", {"cls", "name", "shape"}),
        [](const Args& a) {
            zt::check_arg_type(a[1], &PyUnicode_Type, "name");
            zt::check_arg_type(a[2], &PyTuple_Type, "shape");
            // The bounds are built by calling the captured Number class, giving `Number(0)` as
            // lower and `Number(1)` as upper.
            py::object lower = a.captured(1)(0);
            py::object upper = a.captured(1)(1);
            // The factory calls `cls` rather than DecisionVariable directly, so a subclass gets an
            // instance of itself. Kind BINARY is passed positionally, and the bounds as keywords.
            return zt::call_kw(a[0], a[1], a[2], zt::attr(a.captured(0), "BINARY"), "lower"_kw = lower,
                               "upper"_kw = upper);
        },
        kind_and_number);
    // Both factories share one body and differ only in the enum member name.
    for (auto [factory, member] : {std::pair{"create_intvar", "INTEGER"}, std::pair{"create_contvar", "CONTINUOUS"}}) {
        // The member name is copied into a std::string captured by value, so each closure keeps
        // its own name after the loop ends.
        std::string kind_name = member;
        zt::def_classmethod(
            cls, Signature(factory, {"cls", "name", "shape", "lower", "upper"}),
            [kind_name](const Args& a) {
                zt::check_arg_type(a[1], &PyUnicode_Type, "name");
                zt::check_arg_type(a[2], &PyTuple_Type, "shape");
                // The kind member is looked up on the captured enum on every call. Lower and upper
                // are passed through unchanged as positional arguments.
                return a[0](a[1], a[2], a.captured(0).attr(kind_name.c_str()), a[3], a[4]);
            },
            kind_and_number);
    }
    def_own_substitute(cls);
    def_extract(cls, NodeKind::Decision);
}

void define_placeholder(py::module_& m, py::handle variable) {
    py::object cls = zt::make_class(m, "Placeholder", py::make_tuple(variable));
    zt::def_method(cls, Signature("__init__", {"self", "name", "ndim"}), [](const Args& a) {
        init_variable(a[0], a[1], a[2]);
        return none();
    });
    def_own_substitute(cls);
    // Indexing a placeholder collects every index argument into a new list and builds a Subscript
    // of this placeholder. The Subscript class is looked up in the module's names at call time.
    def_getitem(cls, [](const Args& a) -> py::object {
        py::list subs;
        for (py::handle s : a.rest()) subs.append(s);
        return module_names->get("Subscript")(a[0], subs);
    });
}

void define_subscript(py::module_& m, py::handle base) {
    py::object cls = zt::make_class(m, "Subscript", py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "variable", "subscripts"}), [](const Args& a) {
        // `subscripts` must be a list, because indexing a subscript again copies and extends it.
        zt::check_arg_type(a[2], &PyList_Type, "subscripts");
        set_fields(a[0], {{"variable", a[1]}, {"subscripts", a[2]}});
        return none();
    });
    // Subscripting a subscript makes one of this class (captured 0).
    def_getitem(cls,
                [](const Args& a) -> py::object {
                    // The stored subscripts are copied with PySequence_List, so the existing
                    // node's list is never extended. Indexing `Subscript(v, [i])` with `j` gives
                    // `Subscript(v, [i, j])` and leaves the first node's list as `[i]`.
                    py::list subs = py::reinterpret_steal<py::list>(
                        zt::steal_or_throw(PySequence_List(zt::attr(a[0], "subscripts").ptr())).release());
                    for (py::handle s : a.rest()) subs.append(s);
                    // The result is built with the captured Subscript class on the original
                    // variable, not with `type(self)`.
                    return a.captured(0)(zt::attr(a[0], "variable"), subs);
                },
                {cls});
    def_own_substitute(cls);
    def_extract(cls, NodeKind::Subscript);
    def_str(cls, NodeKind::Subscript);
}

void define_array_length(py::module_& m, py::handle base) {
    py::object cls = zt::make_class(m, "ArrayLength", py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "array", "axis"}), [](const Args& a) {
        // `axis` must be an int.
        zt::check_arg_type(a[2], &PyLong_Type, "axis");
        set_fields(a[0], {{"array", a[1]}, {"axis", a[2]}});
        return none();
    });
    def_own_substitute(cls);
    def_extract(cls, NodeKind::ArrayLength);
}

}  // namespace

PYBIND11_MODULE(variable, m) {
    m.doc() =
        "Named nodes of substitutable expressions: elements, placeholders, decision variables, "
        "subscripts and array lengths.";
    // `typ`, `enum` and `np` are bound for callers who import them from this module; nothing in this
    // module uses them.
    m.attr("typ") = py::module_::import("typing");
    m.attr("enum") = py::module_::import("enum");
    m.attr("np") = py::module_::import("numpy");
    py::module_ expression = py::module_::import("zentara_transpiler.core.substitute.substitutable_expr.expression");
    // Every node class here derives from the expression module's SubstitutableExpr, and the
    // decision-variable factories use its Number.
    py::object base = expression.attr("SubstitutableExpr");
    py::object number = expression.attr("Number");
    m.attr("SubstitutableExpr") = base;
    m.attr("Number") = number;
    m.attr("SubstitutedExpression") =
        py::module_::import("zentara_transpiler.core.substitute.substituted_repr").attr("SubstitutedExpression");
    // `SubstituteError`, `VarRegistry` and `InstanceData` are bound for callers who import them from
    // this module; nothing in this module uses them.
    m.attr("SubstituteError") = py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError");
    m.attr("VarRegistry") = py::module_::import("zentara_transpiler.core.var_registry").attr("VarRegistry");
    m.attr("InstanceData") = py::module_::import("zentara_transpiler.core.instance_data").attr("InstanceData");

    // Filled by define_variable, then used as the base of the three variable kinds defined next.
    py::object variable;
    define_variable(m, base, variable);
    define_element(m, variable);
    define_decision_variable(m, variable, number.inc_ref());
    define_placeholder(m, variable);
    define_subscript(m, base);
    define_array_length(m, base);
    // Set last, so `Subscript` already exists when `Placeholder.__getitem__` looks it up.
    module_names = zt::ModuleNames::create(m, {});
}
