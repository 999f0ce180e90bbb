// zentara_transpiler.core.substitute.substitutable_expr.expression: the node
// bases and the nodes no other module defines (numbers, n-ary operators,
// subtraction, conditions) with their kind enumerations.
#include "engine/engine.hpp"
#include "engine/nodes.hpp"
#include "interop/args.hpp"
#include "interop/classes.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;
using namespace zt::nodes;

namespace {


std::string joined(py::handle items, const char* sep) {
    std::string out;
    bool first = true;
    for (py::handle item : items) {
        if (!first) out += sep;
        out += text_of(item);
        first = false;
    }
    return out;
}

py::object none() { return py::none(); }

void define_bases(py::module_& m, py::object& expr_cls, py::object& cond_cls) {
    expr_cls = zt::make_class(m, "SubstitutableExpr", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    zt::def_method(expr_cls, Signature("__init__", {"self"}), [](const Args&) { return none(); });
    zt::def_method(expr_cls, Signature("substitute", {"self", "var_map", "instance_data"}), [](const Args& a) {
        if (zt::engine::is_native_node(a[0])) {
            zt::engine::Ctx ctx(a[1], a[2]);
            return zt::engine::wrap(zt::engine::substitute_own(a[0], ctx));
        }
        return zt::getattr(a[0], zt::intern("_substitute"))(a[1], a[2]);
    });
    zt::def_method(expr_cls, Signature("_substitute", {"self", "var_map", "instance_data"}), [](const Args&) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    def_extract(expr_cls, [](py::handle, py::handle, py::list&) {});
    zt::def_method(expr_cls, Signature("extract_type", {"self", "cls", "predicate"}, 3, 2), [](const Args& a) {
        py::object cls = py::reinterpret_borrow<py::object>(a[1]);
        py::object predicate = py::reinterpret_borrow<py::object>(a.get_or(2, py::none()));
        py::cpp_function check([cls, predicate](py::handle node) {
            int is = PyObject_IsInstance(node.ptr(), cls.ptr());
            if (is < 0) throw py::error_already_set();
            if (!is) return false;
            return predicate.is_none() || zt::truth(predicate(node));
        });
        py::object found = zt::getattr(a[0], zt::intern("extract"))(check);
        return zt::steal_or_throw(PySequence_List(found.ptr()));
    });
    zt::def_method(expr_cls, Signature("__sub__", {"self", "other"}), [m](const Args& a) {
        return m.attr("Subtraction")(a[0], a[1]);
    });

    cond_cls = zt::make_class(m, "SubstitutableCondition", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    zt::def_method(cond_cls, Signature("__init__", {"self"}), [](const Args&) { return none(); });
    zt::def_method(cond_cls, Signature("substitute", {"self", "var_map", "instance_data"}), [](const Args& a) {
        zt::engine::Ctx ctx(a[1], a[2]);
        return py::object(py::bool_(zt::engine::condition_own(a[0], ctx)));
    });
    zt::def_method(cond_cls, Signature("extract_expr", {"self", "check"}), [](const Args&) -> py::object {
        return py::list();
    });
}

void define_number(py::module_& m, py::handle base) {
    py::object cls = zt::make_class(m, "Number", py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "value"}), [](const Args& a) {
        set_fields(a[0], {{"value", a[1]}});
        return none();
    });
    def_own_substitute(cls);
    def_str(cls, [](py::handle self) { return text_of(zt::attr(self, "value")); });
}

void define_multiple(py::module_& m, py::handle base) {
    zt::make_enum(m, "MultipleOpeKind", {"ADD", "MUL", "MAX", "MIN"});
    py::object cls = zt::make_class(m, "MultipleOperator", py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "operands", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"operands", a[1]}, {"kind", a[2]}});
        return none();
    });
    def_own_substitute(cls);
    def_extract(cls, [](py::handle self, py::handle check, py::list& out) {
        for (py::handle operand : zt::attr(self, "operands")) extend_extract(out, operand, check);
    });
    def_str(cls, [](py::handle self) {
        std::string kind = zt::attr(zt::attr(self, "kind"), "name").cast<std::string>();
        py::object operands = zt::attr(self, "operands");
        if (kind == "ADD") return "(" + joined(operands, " + ") + ")";
        if (kind == "MUL") return "(" + joined(operands, " * ") + ")";
        for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return kind + "(" + joined(operands, ", ") + ")";
    });

    py::object sub = zt::make_class(m, "Subtraction", py::make_tuple(base));
    zt::def_method(sub, Signature("__init__", {"self", "left", "right"}), [](const Args& a) {
        set_fields(a[0], {{"left", a[1]}, {"right", a[2]}});
        return none();
    });
    def_own_substitute(sub);
    def_extract(sub, [](py::handle self, py::handle check, py::list& out) {
        extend_extract(out, zt::attr(self, "left"), check);
        extend_extract(out, zt::attr(self, "right"), check);
    });
    def_str(sub, [](py::handle self) {
        return "(" + text_of(zt::attr(self, "left")) + " - " + text_of(zt::attr(self, "right")) + ")";
    });
}

// A comparison of two expressions; `symbols` maps kind names to operators.
void define_comparison(py::module_& m, py::handle base, const char* name, const char* enum_name,
                       const std::vector<const char*>& members, std::vector<std::pair<std::string, std::string>> symbols) {
    zt::make_enum(m, enum_name, members);
    py::object cls = zt::make_class(m, name, py::make_tuple(base));
    zt::def_method(cls, Signature("__init__", {"self", "left", "right", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"left", a[1]}, {"right", a[2]}, {"kind", a[3]}});
        return none();
    });
    zt::def_method(cls, Signature("extract_expr", {"self", "check"}), [](const Args& a) -> py::object {
        py::list out;
        extend_extract(out, zt::attr(a[0], "left"), a[1]);
        extend_extract(out, zt::attr(a[0], "right"), a[1]);
        return out;
    });
    def_str(cls, [symbols](py::handle self) {
        std::string kind = zt::attr(zt::attr(self, "kind"), "name").cast<std::string>();
        std::string op = kind;
        for (const auto& [k, s] : symbols)
            if (k == kind) op = s;
        return "(" + text_of(zt::attr(self, "left")) + " " + op + " " + text_of(zt::attr(self, "right")) + ")";
    });
}

void define_conditions(py::module_& m, py::handle base) {
    py::object true_cls = zt::make_class(m, "TrueCondition", py::make_tuple(base));
    def_str(true_cls, [](py::handle) { return std::string("True"); });

    define_comparison(m, base, "ConstraintCondition", "ConstraintKind", {"EQUAL", "LESSTHANEQUAL", "GREATERTHANEQUAL"},
                      {{"EQUAL", "=="}, {"LESSTHANEQUAL", "<="}, {"GREATERTHANEQUAL", ">="}});
    define_comparison(m, base, "OtherConstraintCondition", "OtherConstraintKind", {"NOTEQUAL", "LESSTHAN"},
                      {{"NOTEQUAL", "!="}, {"LESSTHAN", "<"}});

    zt::make_enum(m, "ConditionOperatorKind", {"AND", "OR", "XOR"});
    py::object op = zt::make_class(m, "ConditionOperator", py::make_tuple(base));
    zt::def_method(op, Signature("__init__", {"self", "terms", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"terms", a[1]}, {"kind", a[2]}});
        return none();
    });
    zt::def_method(op, Signature("extract_expr", {"self", "check"}), [](const Args& a) -> py::object {
        py::list out;
        for (py::handle term : zt::attr(a[0], "terms")) extend_extract_expr(out, term, a[1]);
        return out;
    });
    def_str(op, [](py::handle self) {
        std::string kind = zt::attr(zt::attr(self, "kind"), "name").cast<std::string>();
        const char* sep = kind == "AND" ? " & " : kind == "OR" ? " | " : " ^ ";
        return "(" + joined(zt::attr(self, "terms"), sep) + ")";
    });
}

}  // namespace

PYBIND11_MODULE(expression, m) {
    m.doc() = "Node bases of substitutable expressions and conditions, numbers, n-ary operators and conditions.";
    py::object expr_cls, cond_cls;
    define_bases(m, expr_cls, cond_cls);
    define_number(m, expr_cls);
    define_multiple(m, expr_cls);
    define_conditions(m, cond_cls);
}
