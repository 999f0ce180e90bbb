// The polynomials of a compiled instance as dimod models, built in bulk: the
// terms of each polynomial are summed natively with the arithmetic dimod's
// model operations would apply (cqm/model_sum.hpp) and handed to dimod as
// arrays, one model per polynomial. A polynomial that this cannot reproduce
// exactly (an unknown index, a product dimod refuses, a coefficient or
// constant of an unusual type) goes through dimod's own model arithmetic
// instead (cqm/literals.hpp), so that it gives the same model or the same
// error.
#pragma once

#include "cqm/model_sum.hpp"
#include "cqm/variables.hpp"

#include <optional>

namespace zt::cqm {

// Converts polynomials of one transpilation: in bulk while the module's own
// `_expr_conversion` is in place (`own`), through `conversion` otherwise.
class Converter {
public:
    Converter(Variables& vars, py::object conversion, bool own);

    py::object convert(py::handle expr);

    // The sum of the converted rows, on top of the model with offset 0.0.
    py::object convert_sum(py::handle rows);

private:
    bool sum_rows(py::handle rows);
    py::object call(py::handle expr);

    Variables& vars_;
    py::object conversion_;
    bool own_ = false;  // `conversion_` is the module's own `_expr_conversion`
    bool bulk_ = false;
    std::optional<ModelSum> row_, total_;
};

}  // namespace zt::cqm
