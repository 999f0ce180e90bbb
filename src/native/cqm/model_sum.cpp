/*
 * Reproduces natively the models that dimod arithmetic builds from products of variables.
 * multiply_out multiplies a term's factors one at a time into a Product with one interaction at
 * most, and reports unknown indices and refused products. ModelSum accumulates scaled products or
 * other sums. It gives each variable a position in order of first appearance and keeps
 * interactions in parallel row, column and bias arrays, found through an open-addressing hash of
 * position pairs. clear resets only the positions it used, so one ModelSum serves many rows.
 */
#include "cqm/model_sum.hpp"

#include <algorithm>

namespace zt::cqm {

namespace {

// Appends `v` to the product's variables unless present; returns its slot.
int slot_of(Product& p, std::int64_t v) {
    // Slots follow first appearance, and that order decides the order in which the variables later
    // enter a ModelSum.
    for (int i = 0; i < p.nvars; ++i)
        if (p.var[i] == v) return i;
    p.var[p.nvars] = v;
    p.lin[p.nvars] = 0.0;
    return p.nvars++;
}

void add_pair(Product& p, std::int64_t u, std::int64_t v, double bias) {
    // A product of two models of at most one variable each has one variable pair at most, so a
    // second call is the same pair and its bias is summed.
    if (p.has_quad) {
        p.quad += bias;
        return;
    }
    p.has_quad = true;
    p.qu = u;
    p.qv = v;
    p.quad = bias;
}

// dimod's product `a * b` of two linear models of at most one variable each:
// the variables of `a`, then those of `b`; a binary variable times itself is
// itself, an integer one makes a self-interaction.
Product product_of(const Product& a, const Product& b, const std::vector<VarType>& types) {
    Product r;
    r.offset = 0.0;
    for (int i = 0; i < a.nvars; ++i) slot_of(r, a.var[i]);
    for (int j = 0; j < b.nvars; ++j) slot_of(r, b.var[j]);
    for (int i = 0; i < a.nvars; ++i) {
        const std::int64_t u = a.var[i];
        for (int j = 0; j < b.nvars; ++j) {
            const std::int64_t v = b.var[j];
            const double bias = a.lin[i] * b.lin[j];
            // Example: binary x times binary x gives linear bias 1 on x, while integer i times i
            // gives the interaction (i, i) with bias 1.
            if (u == v && types[u] == VarType::Binary) {
                r.lin[slot_of(r, u)] += bias;
            } else {
                add_pair(r, u, v, bias);
            }
        }
        // Cross terms with the other side's offset: a's linear biases times b.offset here, then
        // b's linear biases times a.offset below.
        r.lin[slot_of(r, u)] += a.lin[i] * b.offset;
    }
    for (int j = 0; j < b.nvars; ++j) r.lin[slot_of(r, b.var[j])] += b.lin[j] * a.offset;
    r.offset += a.offset * b.offset;
    return r;
}

// The two positions are put in order and packed into one key, 32 bits each, so (5, 3) and (3, 5)
// both give 3 << 32 | 5.
std::uint64_t pair_key(std::int64_t pu, std::int64_t pv) {
    if (pu > pv) std::swap(pu, pv);
    return (static_cast<std::uint64_t>(pu) << 32) | static_cast<std::uint64_t>(pv);
}

// Folds the high bits into the low ones, since the table index keeps only the low bits after
// masking.
std::size_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

}  // namespace

ProductStatus multiply_out(const std::int64_t* factors, std::size_t n, const std::vector<VarType>& types,
                           Product& out) {
    Product term;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = factors[i];
        // A negative, out-of-range or absent index is no variable of the model, so the caller
        // falls back to dimod's arithmetic.
        if (k < 0 || static_cast<std::size_t>(k) >= types.size() || types[k] == VarType::Absent) {
            return ProductStatus::UnknownIndex;
        }
        // A product that already has an interaction times another variable would go past
        // quadratic, so it is refused.
        if (term.has_quad) return ProductStatus::Refused;
        Product factor;
        factor.nvars = 1;
        factor.var[0] = k;
        factor.lin[0] = 1.0;
        factor.offset = 0.0;
        // A binary variable's model is not a QuadraticModel: the product runs
        // through its reflected multiplication, with the factor on the left.
        term = types[k] == VarType::Binary ? product_of(factor, term, types) : product_of(term, factor, types);
    }
    out = term;
    return ProductStatus::Ok;
}

std::int64_t ModelSum::position(std::int64_t index) {
    // -1 marks a variable not yet in the sum; the first request gives it the next position and a
    // zero linear bias, so indices 7 then 3 get positions 0 then 1.
    std::int32_t& pos = position_[static_cast<std::size_t>(index)];
    if (pos < 0) {
        pos = static_cast<std::int32_t>(vars_.size());
        vars_.push_back(index);
        lin_.push_back(0.0);
    }
    return pos;
}

void ModelSum::grow_pair_index() {
    std::size_t capacity = 16;
    while (capacity < 4 * (qrow_.size() + 1)) capacity *= 2;
    pair_slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t q = 0; q < qrow_.size(); ++q) {
        std::size_t s = mix(pair_key(qrow_[q], qcol_[q])) & mask;
        while (pair_slots_[s] != 0) s = (s + 1) & mask;
        pair_slots_[s] = static_cast<std::uint32_t>(q + 1);
    }
}

void ModelSum::add_quadratic(std::int64_t pu, std::int64_t pv, double bias) {
    // Rebuilding before the table passes half full keeps probes short and always leaves an empty
    // slot, so the probe loop below ends.
    if (pair_slots_.size() < 2 * (qrow_.size() + 1)) grow_pair_index();
    const std::uint64_t key = pair_key(pu, pv);
    const std::size_t mask = pair_slots_.size() - 1;
    std::size_t s = mix(key) & mask;
    while (pair_slots_[s] != 0) {
        const std::size_t q = pair_slots_[s] - 1;
        if (pair_key(qrow_[q], qcol_[q]) == key) {
            qbias_[q] += bias;
            return;
        }
        s = (s + 1) & mask;
    }
    // Slots hold the interaction index plus one, so that 0 marks an empty slot.
    pair_slots_[s] = static_cast<std::uint32_t>(qrow_.size() + 1);
    qrow_.push_back(pu);
    qcol_.push_back(pv);
    qbias_.push_back(bias);
}

void ModelSum::add_product(const Product& p, double coeff) {
    // `model += product * coeff`: the scaled copy's variables enter first, then
    // its linear biases, its interaction and its offset are added.
    std::int64_t pos[2] = {0, 0};
    // All positions are assigned before any bias is added, so the variables enter in the product's
    // order.
    for (int i = 0; i < p.nvars; ++i) pos[i] = position(p.var[i]);
    for (int i = 0; i < p.nvars; ++i) lin_[pos[i]] += p.lin[i] * coeff;
    if (p.has_quad) add_quadratic(position(p.qu), position(p.qv), p.quad * coeff);
    offset_ += p.offset * coeff;
}

void ModelSum::add_model(const ModelSum& other) {
    // The other sum's variables get positions first, in its order, before any of its biases are
    // added.
    for (std::int64_t v : other.vars_) position(v);
    for (std::size_t i = 0; i < other.vars_.size(); ++i) lin_[position(other.vars_[i])] += other.lin_[i];
    for (std::size_t q = 0; q < other.qrow_.size(); ++q) {
        // The other sum's interactions store positions within it, so they are mapped back through
        // its vars_ to indices and then to positions here.
        add_quadratic(position(other.vars_[other.qrow_[q]]), position(other.vars_[other.qcol_[q]]), other.qbias_[q]);
    }
    offset_ += other.offset_;
}

void ModelSum::clear() {
    // Only the positions that were used are reset to -1, so clearing costs the size of the sum,
    // not the number of model variables; the emptied pair index is rebuilt at the next
    // interaction.
    for (std::int64_t v : vars_) position_[static_cast<std::size_t>(v)] = -1;
    vars_.clear();
    lin_.clear();
    qrow_.clear();
    qcol_.clear();
    qbias_.clear();
    pair_slots_.clear();
    offset_ = 0.0;
}

}  // namespace zt::cqm
