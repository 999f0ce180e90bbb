// Native evaluation of polynomials on samples of plain numbers.
//
// Python evaluates a polynomial term by term: each term's value starts at the
// float 1.0 and is multiplied by the sample's value of every factor from left
// to right (0 for a missing index), then the coefficient multiplies it as the
// left operand, and the sum runs from the constant in the map's order. When
// the constant, the coefficients and the sample's values are all exact ints
// (within int64 for coefficients) or floats, every one of those operations is
// a double operation after converting the int exactly as the interpreter does,
// so the same steps in doubles give bit-identical results. Anything else is
// left to the interpreter's own arithmetic.
#pragma once

#include "poly/substituted.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zt::decode {

// The value of a sample entry as the interpreter's float arithmetic would use
// it: exact floats, ints and bools convert; anything else (numpy scalars,
// ints too large for a double, other objects) does not.
bool plain_double(PyObject* value, double& out);

// A sample read once into native form. Indices up to a few times the number
// of entries are stored densely; others go to a side table.
class PlainSample {
public:
    // Reads an exact dict. Returns false, leaving the sample unusable, when a
    // key is not an exact int or bool (another key type may compare equal to
    // an index) or a value is not a plain number.
    bool read(PyObject* dict);
    double at(Monomial::Index index) const {
        if (static_cast<std::uint64_t>(index) < dense_.size()) return dense_[static_cast<std::size_t>(index)];
        if (sparse_.empty()) return 0.0;
        auto it = sparse_.find(index);
        return it == sparse_.end() ? 0.0 : it->second;
    }

private:
    std::vector<double> dense_;
    std::unordered_map<Monomial::Index, double> sparse_;
};

// The polynomial behind `obj` when it is exactly the native
// SubstitutedExpression and no Python-held `coeff` dict can differ from the
// native terms; null otherwise.
const Poly* native_poly(py::handle obj);

// True when every number of `poly` is a native int or float.
bool plain_numbers(const Poly& poly);

// The value of a polynomial with at least one term and a plain constant on a
// sample read into native form; nothing when a coefficient is not plain (a
// signal handler run meanwhile may have changed the terms).
std::optional<double> plain_value(const Poly& poly, const PlainSample& sample);
// The same on an exact dict, looking each factor up as `dict.get(i, 0)` does;
// nothing when a value used is not a plain number.
std::optional<double> plain_value(const Poly& poly, PyObject* dict);

// numpy's sum of a contiguous float64 array (pairwise summation), so that a
// native sum gives the same bits as `np.sum` of the same values.
double numpy_sum(const double* values, std::size_t n);

}  // namespace zt::decode
