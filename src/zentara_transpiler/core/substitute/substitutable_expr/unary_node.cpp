// zentara_transpiler.core.substitute.substitutable_expr.unary_node: rounding,
// absolute value and logarithms of a substituted constant.
#include "engine/engine.hpp"
#include "engine/nodes.hpp"
#include "interop/classes.hpp"
#include "node_common.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;
using namespace zt::nodes;

PYBIND11_MODULE(unary_node, m) {
    m.doc() = "The one-operand operator node: ceil, floor, round, abs and logarithms of a constant.";
    // `math` is bound for callers who import it from this module; nothing in this module uses it.
    m.attr("math") = py::module_::import("math");
    bind_common_imports(m);
    zt::make_enum(m, "UnaryOpeKind", {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"});
    py::object cls = zt::make_class(m, "UnaryNode", py::make_tuple(m.attr("SubstitutableExpr")));
    zt::def_method(cls, Signature("__init__", {"self", "operand", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"operand", a[1]}, {"kind", a[2]}});
        return py::object(py::none());
    });
    zt::def_method(cls, Signature("operation", {"self", "value"}), [](const Args& a) {
        double v = zt::to_double(a[1]);
        return zt::engine::unary_operation(zt::attr(a[0], "kind"), v);
    });
    def_extract(cls, NodeKind::Unary);
    def_own_substitute(cls);
    def_str(cls, NodeKind::Unary);
}
