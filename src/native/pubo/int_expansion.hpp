// The expansion of integer variable instances into bits, shared by
// IntegerEncoder.encode and the native route of subs_ir_to_binary. The state
// (tables, cache, counter) lives on the Python IntegerEncoder object; this code
// reads and advances it exactly as the Python-visible methods do.
#pragma once

#include "pubo/binary_terms.hpp"

namespace zt::pubo {

// Makes `expansion` run LogEncoder's own `encode` natively (same weights, same
// offset object) while an encoder is exactly of class `cls` and neither the
// class nor the instance has replaced `encode`. Called by each module that
// expands integers; a later call replaces the class held before.
void register_log_encoder(py::handle cls);

// The cached (coeff_dict, offset) pair of the instance `index`, numbering its
// bits from the encoder's counter on the first request.
py::object expansion(py::handle encoder, py::handle index);

// An expansion read natively: its terms, kept by the table that read it, and
// its offset.
struct Expansion {
    std::size_t first = 0, count = 0;  // the table's terms [first, first + count)
    Num offset;
};

// One term of an expansion: its bits (as written) in the table's arena, and
// its weight.
struct BitTerm {
    std::size_t first, size;
    Num weight;
};

// Integer instances of one encoder, looked up once per index per call. Every
// expansion's terms live in flat arrays: a call meets thousands of instances.
class ExpansionTable {
public:
    explicit ExpansionTable(py::handle encoder);
    bool is_integer(Index i);
    Expansion expand(Index i);
    const BitTerm& term(std::size_t j) const { return terms_[j]; }
    const Index* bits(const BitTerm& t) const { return arena_.data() + t.first; }
    // Appends a term of the expansion being read.
    void append_term(const Index* bits, std::size_t n, Num weight);
    // The key tuples of single bits met so far, for the results to share.
    SharedKeys& shared_keys() { return shared_; }

private:
    py::object encoder_;
    py::object bound_;
    std::vector<std::int8_t> flat_;  // -1 unknown, 0 binary, 1 integer
    std::unordered_map<Index, bool> integer_;
    std::vector<std::uint32_t> flat_known_;  // position in expansions_ + 1, 0 unknown
    std::unordered_map<Index, std::size_t> known_;
    std::vector<Expansion> expansions_;
    std::vector<BitTerm> terms_;
    std::vector<Index> arena_;
    SharedKeys shared_;
};

// One term expanded: its binary factors with its coefficient (or the
// coefficient alone as a constant) times the expansion of each integer factor,
// in order; the terms land in `product`, the constant part in `term_constant`.
void expand_term(ExpansionTable& table, const Key& binary, const std::vector<Index>& ints, const Num& coeff,
                 std::vector<std::pair<Key, Num>>& product, Num& term_constant);

// The polynomial (terms + constant) with every integer factor expanded, all
// keys reduced for binary variables (x*x is x) and merged: what
// binary_multiply_reduction(encode(...)) gives, built in one pass.
// The coefficient dict of the result is made with `terms_dict`, sharing the
// cached bits' key tuples. The encoder runs Python code while `terms` and
// `constant` are read: they must be the caller's own (a copy of a
// polynomial's terms, not the terms themselves).
py::dict encode_reduced(py::handle encoder, const TermMap& terms, Num& constant);

}  // namespace zt::pubo
