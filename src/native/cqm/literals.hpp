// dimod's model arithmetic, as the conversion is written term by term: the
// road of `_expr_conversion` itself and of every polynomial the bulk sums
// cannot reproduce, so that it gives dimod's own model or dimod's own error.
#pragma once

#include "interop/py.hpp"

namespace zt::cqm {

// The polynomial `expr` as a new dimod.QuadraticModel: for each term, the
// constant model 1 times the one-variable model of every factor in
// `var_map`, times the coefficient, added in order; then the constant.
py::object literal_conversion(py::handle expr, py::handle var_map);

}  // namespace zt::cqm
