/*
 * Flattens polynomials into a BatchPlan, whose terms point at variable positions handed out by
 * IndexPositions, and evaluates them over the variable-major tables of a SampleBlock. A block's
 * rows are a plan's positions, so the block is sized with the plan's width() once every polynomial
 * is added; a position added later would fall outside the table. Samples enter a block through put
 * and commit, or through add, until it is full. Then evaluate reads the first size() columns for
 * each FlatPoly.
 */
#include "decode/batch.hpp"

#include <algorithm>
#include <limits>

namespace zt::decode {

void IndexPositions::clear() {
    slots_.clear();
    count_ = 0;
}

void IndexPositions::grow() {
    // Sizes are 16 times a power of two, so `& mask` is the remainder, and every old entry is
    // probed into the new table again.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{0, kNone});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.position == kNone) continue;
        std::size_t at = mix_bits(static_cast<std::uint64_t>(s.index)) & mask;
        while (slots_[at].position != kNone) at = (at + 1) & mask;
        slots_[at] = s;
    }
}

std::uint32_t IndexPositions::insert(Monomial::Index index) {
    // Growing before the load passes one half keeps an empty slot in every probe chain, so the
    // probe loops here and in find always end.
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = mix_bits(static_cast<std::uint64_t>(index)) & mask;
    while (slots_[at].position != kNone) {
        // A duplicate index keeps its first position; new ones get 0, 1, 2, ... in order of first
        // insert.
        if (slots_[at].index == index) return slots_[at].position;
        at = (at + 1) & mask;
    }
    slots_[at] = Slot{index, static_cast<std::uint32_t>(count_++)};
    return slots_[at].position;
}

std::uint32_t IndexPositions::find(Monomial::Index index) const {
    // An empty table has no mask to take: nothing is found.
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = mix_bits(static_cast<std::uint64_t>(index)) & mask;
    while (slots_[at].position != kNone) {
        if (slots_[at].index == index) return slots_[at].position;
        at = (at + 1) & mask;
    }
    return kNone;
}

void BatchPlan::clear() {
    terms_.clear();
    factors_.clear();
    positions_.clear();
}

bool BatchPlan::add(const SubstitutedExpr& expr, FlatPoly& out) {
    // On a false return `out` is still reset, or filled only in part.
    out = FlatPoly{};
    if (!plain_constant(expr, out.constant)) return false;
    out.has_terms = true;
    out.first = static_cast<std::uint32_t>(terms_.size());
    // Keeping every count below UINT32_MAX - 1 means no position or offset can equal kNone.
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
    const bool plain = for_each_plain_term(expr, [&](double coeff, const Monomial::Index* factors, std::uint32_t n) {
        const std::size_t start = factors_.size();
        if (terms_.size() + 1 >= kMax || start + n >= kMax || positions_.size() + n >= kMax) return false;
        for (std::uint32_t k = 0; k < n; ++k) factors_.push_back(positions_.insert(factors[k]));
        terms_.push_back({coeff, static_cast<std::uint32_t>(start), n});
        return true;
    });
    out.last = static_cast<std::uint32_t>(terms_.size());
    return plain;
}

void BatchPlan::evaluate(const FlatPoly& poly, const double* table, std::size_t stride, std::size_t count,
                         double* out) const {
    // A polynomial with no terms in [first, last) yields its constant for every sample.
    std::fill(out, out + count, poly.constant);
    // Scratch row for terms of three or more factors.
    std::vector<double> value(count);
    std::size_t work = 0;
    for (std::uint32_t t = poly.first; t < poly.last; ++t) {
        // The plan and the table are this evaluation's own: a signal handler
        // that returns cannot change them.
        check_signals(work, count);
        const TermRef& term = terms_[t];
        const std::uint32_t* f = factors_.data() + term.start;
        const double c = term.coeff;
        // The common shapes get loops the compiler can vectorise; every shape
        // multiplies in the same order: 1.0, the factors left to right, then
        // the coefficient on the left, then the addition.
        switch (term.size) {
            case 0:
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * 1.0;
                break;
            case 1: {
                // Factor position p is row p of the table, starting at table + p * stride; e.g.
                // position 3 with stride 64 starts at offset 192.
                const double* x = table + f[0] * stride;
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * (1.0 * x[b]);
                break;
            }
            case 2: {
                const double* x = table + f[0] * stride;
                const double* y = table + f[1] * stride;
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * ((1.0 * x[b]) * y[b]);
                break;
            }
            default: {
                std::fill(value.begin(), value.end(), 1.0);
                for (std::uint32_t k = 0; k < term.size; ++k) {
                    const double* x = table + f[k] * stride;
                    for (std::size_t b = 0; b < count; ++b) value[b] = value[b] * x[b];
                }
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * value[b];
            }
        }
    }
}

std::size_t SampleBlock::stride_for(std::size_t width, std::size_t rows) {
    // A model without rows or variables still takes samples (each costs
    // bookkeeping): count it as one value a sample.
    const std::size_t per_sample = std::max<std::size_t>(width + rows, 1) * sizeof(double);
    return std::clamp<std::size_t>((std::size_t{8} << 20) / per_sample, 1, 64);
}

void SampleBlock::reset(std::size_t width, std::size_t stride) {
    width_ = width;
    stride_ = stride;
    count_ = 0;
    // All values start as 0.0, and a variable that a sample never puts keeps that value.
    table_.assign(width * stride, 0.0);
}

void SampleBlock::clear() {
    std::fill(table_.begin(), table_.end(), 0.0);
    count_ = 0;
}

void SampleBlock::discard() {
    // Zeroes column count_ of every row, undoing the puts of the sample not yet committed; the
    // block must not be full.
    for (std::size_t i = 0; i < width_; ++i) table_[i * stride_ + count_] = 0.0;
}

bool SampleBlock::add(PyObject* dict, const BatchPlan& plan) {
    const bool plain = read_plain_entries(dict, [&](Monomial::Index index, double v) {
        const std::uint32_t position = plan.position(index);
        // Variables that no polynomial of the plan reads are skipped.
        if (position != IndexPositions::kNone) put(position, v);
    });
    if (!plain) {
        discard();
        return false;
    }
    commit();
    return true;
}

double builtin_float_sum(const double* values, std::size_t n) {
    double total = 0.0;
    // Plain left-to-right addition with no compensation; n of 0 gives 0.0.
    for (std::size_t i = 0; i < n; ++i) total += values[i];
    return total;
}

}  // namespace zt::decode
