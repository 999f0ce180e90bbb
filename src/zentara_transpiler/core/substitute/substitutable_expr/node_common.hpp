// Module-level bindings shared by the operator node modules.
#pragma once

#include "interop/py.hpp"

namespace zt::nodes {

// Binds the names an operator node module offers besides its own classes.
inline void bind_common_imports(py::module_& m) {
    m.attr("typ") = py::module_::import("typing");
    m.attr("enum") = py::module_::import("enum");
    py::module_ expression = py::module_::import("zentara_transpiler.core.substitute.substitutable_expr.expression");
    m.attr("SubstitutableExpr") = expression.attr("SubstitutableExpr");
    m.attr("SubstitutedExpression") =
        py::module_::import("zentara_transpiler.core.substitute.substituted_repr").attr("SubstitutedExpression");
    m.attr("SubstituteError") = py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError");
    m.attr("VarRegistry") = py::module_::import("zentara_transpiler.core.var_registry").attr("VarRegistry");
    m.attr("InstanceData") = py::module_::import("zentara_transpiler.core.instance_data").attr("InstanceData");
}

}  // namespace zt::nodes
