// zentara_transpiler.core.substitute.substitutable_expr.binary_node: powers of
// polynomials and remainders of constants.
#include "engine/engine.hpp"
#include "engine/nodes.hpp"
#include "interop/classes.hpp"
#include "node_common.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;
using namespace zt::nodes;

PYBIND11_MODULE(binary_node, m) {
    m.doc() = "The two-operand operator node: power of a polynomial, remainder of two constants.";
    bind_common_imports(m);
    zt::make_enum(m, "BinaryOpeKind", {"POW", "MOD"});
    // BinaryNode subclasses the SubstitutableExpr attribute that bind_common_imports sets on the
    // module, so that call must come first.
    py::object cls = zt::make_class(m, "BinaryNode", py::make_tuple(m.attr("SubstitutableExpr")));
    // The constructor stores `kind` without checking it, so any value reaches the engine in
    // `operation`.
    zt::def_method(cls, Signature("__init__", {"self", "left", "right", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"left", a[1]}, {"right", a[2]}, {"kind", a[3]}});
        return py::object(py::none());
    });
    zt::def_method(cls, Signature("operation", {"self", "left", "right"}), [](const Args& a) {
        // `operation` works on the left and right values passed to it, not on the node's stored
        // `left` and `right`. Both pass through zt::to_double before the engine combines them
        // using the node's `kind`.
        double left = zt::to_double(a[1]);
        double right = zt::to_double(a[2]);
        return zt::engine::binary_operation(zt::attr(a[0], "kind"), left, right);
    });
    def_own_substitute(cls);
    def_extract(cls, NodeKind::Binary);
    def_str(cls, NodeKind::Binary);
}
