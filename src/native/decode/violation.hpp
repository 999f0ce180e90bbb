// The violation of a constraint label on one sample, from the values of its
// rows: the sum of their absolute values for an equality, of their positive
// parts otherwise (a row holds left minus right of a less-or-equal
// comparison). numpy sums, so a native sum follows numpy's summation.
#pragma once

#include "decode/instance_plan.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace zt::decode {

// How the rows of a label that is not an equality count when they are not
// above zero. Evaluation and the decoding of sample sets read them
// differently, and a NaN row shows it: each keeps the reading its callers
// were given.
enum class NonPositiveRows : std::uint8_t {
    // `evaluate`: the rows <= 0 are set to 0.0 and every row is summed. A NaN
    // row is not <= 0, so it stays and the violation is NaN: an evaluation
    // reports a row it could not measure.
    SetToZero,
    // Decoding: only the rows > 0 are summed. A NaN row is not > 0, so it is
    // left out: a solver's sample is judged by the rows that are violated.
    // Leaving rows out also regroups numpy's pairwise sum, so the last bits
    // may differ from `SetToZero` on the same rows.
    LeftOut,
};

// The violation summed natively, as numpy sums the same float64 values.
// `rows` is used as scratch space.
double label_violation(std::vector<double>& rows, bool equal, NonPositiveRows rule);

// The same through numpy as the calling module binds it, for row values
// (a list) of any type. `np` gives numpy at each use and `equal` says whether
// the label is an equality; each is asked where the module's own reading asks
// it (evaluation reads the label's kind after making the array).
py::object numpy_label_violation(const std::function<py::object()>& np, py::handle row_values,
                                 const std::function<bool()>& equal, NonPositiveRows rule);

// Sample b's values of a label's rows as the module's reading gives them: a
// float for a row with terms (row r at values[r * n + b]), the constant of a
// row without.
py::list row_values(const LabelPlan& label, const std::vector<double>& values, std::size_t b, std::size_t n);

// Sample b's violation of `label`: summed natively as numpy's float64 scalar
// when every row has terms and the sum is finite, else by `numpy_route` on
// the row values, so that numpy reports an overflow (a warning, or an error
// under np.errstate) as it does. `rows` is scratch space.
py::object sample_violation(const LabelPlan& label, const std::vector<double>& values, std::size_t b, std::size_t n,
                            NonPositiveRows rule, py::handle float64, std::vector<double>& rows,
                            const std::function<py::object(py::handle row_values)>& numpy_route);

}  // namespace zt::decode
