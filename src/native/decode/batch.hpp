// Evaluation of many polynomials on blocks of samples of plain numbers.
//
// The polynomials are flattened once into compact arrays and a block of
// samples is stored variable-major (all samples' values of variable 0, then of
// variable 1, ...), so each term is read once per block and its inner loop
// runs over consecutive samples. Per sample the arithmetic is exactly the
// sequence `plain_value` performs, so the results are the same bits.
#pragma once

#include "decode/plain.hpp"

#include <cstdint>
#include <vector>

namespace zt::decode {

// One polynomial of a plan: its terms are [first, last) of the plan's terms.
// A polynomial without terms has no float value: its value is its constant.
struct FlatPoly {
    bool has_terms = false;
    double constant = 0.0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

class BatchPlan {
public:
    void clear();
    // Flattens a polynomial with terms, read as Python reads them; false when
    // a number is not plain or an index does not fit the dense sample table
    // (negative or too large).
    bool add(const SubstitutedExpr& expr, FlatPoly& out);
    // One more than the largest index used: the rows of the sample table.
    std::size_t width() const { return width_; }

    // Values of `poly` for the first `count` samples of a block of `stride`
    // samples stored variable-major in `table` (width() rows of `stride`).
    void evaluate(const FlatPoly& poly, const double* table, std::size_t stride, std::size_t count, double* out) const;

private:
    struct TermRef {
        double coeff;
        std::uint32_t start;
        std::uint32_t size;
    };
    std::vector<TermRef> terms_;
    std::vector<std::uint32_t> factors_;
    std::size_t width_ = 0;
};

// A block of samples stored variable-major; values of indices beyond the
// plan's width are ignored since no polynomial reads them.
class SampleBlock {
public:
    void reset(std::size_t width, std::size_t stride);
    std::size_t size() const { return count_; }
    std::size_t stride() const { return stride_; }
    bool full() const { return count_ == stride_; }
    const double* table() const { return table_.data(); }
    // Reads an exact dict as the next sample; false (and nothing added) when a
    // key is not an exact int or bool or a value is not a plain number.
    bool add(PyObject* dict);
    void clear();

private:
    std::vector<double> table_;
    std::size_t width_ = 0;
    std::size_t stride_ = 0;
    std::size_t count_ = 0;
};

// The sum `sum(values, 0)` of the interpreter for floats: 0.0 plus each value
// in order.
double builtin_float_sum(const double* values, std::size_t n);

}  // namespace zt::decode
