// zentara_transpiler.core.substitute.substitutable_expr.reduction_node: sums
// and products of an expression over the values of an element.
#include "engine/engine.hpp"
#include "engine/nodes.hpp"
#include "interop/classes.hpp"
#include "node_common.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;
using namespace zt::nodes;

PYBIND11_MODULE(reduction_node, m) {
    m.doc() = "The reduction node: the sum or product of an expression over an element's values.";
    bind_common_imports(m);
    py::module_ expression = py::module_::import("zentara_transpiler.core.substitute.substitutable_expr.expression");
    // `SubstitutableCondition` and `Element` are bound for callers who import them from this module;
    // nothing in this module uses them.
    m.attr("SubstitutableCondition") = expression.attr("SubstitutableCondition");
    m.attr("Element") =
        py::module_::import("zentara_transpiler.core.substitute.substitutable_expr.variable").attr("Element");
    zt::make_enum(m, "ReductionOpeKind", {"SUM", "PROD"});
    py::object cls = zt::make_class(m, "ReductionNode", py::make_tuple(m.attr("SubstitutableExpr")));
    zt::def_method(cls, Signature("__init__", {"self", "index", "condition", "operand", "kind"}), [](const Args& a) {
        set_fields(a[0], {{"index", a[1]}, {"condition", a[2]}, {"operand", a[3]}, {"kind", a[4]}});
        return py::object(py::none());
    });
    def_own_substitute(cls);
    def_extract(cls, NodeKind::Reduction);
    def_str(cls, NodeKind::Reduction);
}
