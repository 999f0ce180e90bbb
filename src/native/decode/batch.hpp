// Evaluation of many polynomials on blocks of samples of plain numbers.
//
// The polynomials are flattened once into compact arrays and a block of
// samples is stored variable-major (all samples' values of the first variable
// used, then of the second, ...), so each term is read once per block and its
// inner loop runs over consecutive samples. Variables are numbered by
// position in order of first use, so the table's size depends on how many
// variables the polynomials use, never on the values of their indices. Per
// sample the arithmetic is exactly the sequence `plain_value` performs, so the
// results are the same bits.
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

// Variable index -> position, an open-addressing table sized by the number of
// indices it holds.
class IndexPositions {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    void clear();
    std::size_t size() const { return count_; }
    // The position of `index`, added as the next one when new.
    std::uint32_t insert(Monomial::Index index);
    std::uint32_t find(Monomial::Index index) const;

private:
    struct Slot {
        Monomial::Index index;
        std::uint32_t position;  // kNone: empty
    };
    void grow();
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

class BatchPlan {
public:
    void clear();
    // Flattens a polynomial with terms, read as Python reads them; false when
    // a number is not plain or the plan would outgrow its 32-bit positions.
    bool add(const SubstitutedExpr& expr, FlatPoly& out);
    // The number of distinct variables used: the rows of the sample table.
    std::size_t width() const { return positions_.size(); }
    // The row of variable `index` in the sample table, or IndexPositions::kNone
    // when no polynomial of the plan reads it.
    std::uint32_t position(Monomial::Index index) const { return positions_.find(index); }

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
    std::vector<std::uint32_t> factors_;  // positions
    IndexPositions positions_;
};

// A block of samples stored variable-major by the positions of a plan; values
// of variables the plan does not use are not stored.
class SampleBlock {
public:
    // The number of samples a block holds so that its table (`width` values a
    // sample) and the `rows` values computed for each sample stay within a
    // few megabytes: between 1 and 64, also when both counts are zero.
    static std::size_t stride_for(std::size_t width, std::size_t rows);
    void reset(std::size_t width, std::size_t stride);
    std::size_t size() const { return count_; }
    std::size_t stride() const { return stride_; }
    bool full() const { return count_ == stride_; }
    const double* table() const { return table_.data(); }
    // Reads an exact dict as the next sample; false (and nothing added) when a
    // key is not an exact int or bool or a value is not a plain number. Runs
    // no Python code.
    bool add(PyObject* dict, const BatchPlan& plan);
    // Writes one value of the next sample (row `position` of the plan); the
    // sample counts once `commit` is called, `discard` forgets its values.
    void put(std::uint32_t position, double value) { table_[position * stride_ + count_] = value; }
    void commit() { ++count_; }
    void discard();
    void clear();

private:
    std::vector<double> table_;
    std::size_t width_ = 0;
    std::size_t stride_ = 0;
    std::size_t count_ = 0;
};

// The sum `sum(values, 0)` of the interpreter for floats: 0.0 plus each value
// in order, as Python 3.11 adds them (3.12 compensates; the package requires
// a Python below 3.12).
double builtin_float_sum(const double* values, std::size_t n);

}  // namespace zt::decode
