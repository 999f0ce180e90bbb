// The expansion of integer variable instances into bits, shared by
// IntegerEncoder.encode and the native route of subs_ir_to_binary. The state
// (tables, cache, counter) lives on the Python IntegerEncoder object; this code
// reads and advances it exactly as the Python-visible methods do.
#pragma once

#include "pubo/binary_terms.hpp"

namespace zt::pubo {

// Makes `expansion` run LogEncoder's own `encode` natively (same weights, same
// offset object) while an encoder is exactly of class `cls` and neither the
// class nor the instance has replaced `encode`. Called once per module that
// expands integers.
void register_log_encoder(py::handle cls);

// The cached (coeff_dict, offset) pair of the instance `index`, numbering its
// bits from the encoder's counter on the first request.
py::object expansion(py::handle encoder, py::handle index);

// An expansion read natively: its terms (keys as written) and its offset.
struct Expansion {
    std::vector<std::pair<Key, Num>> terms;
    Num offset;
};

// Integer instances of one encoder, looked up once per index per call.
class ExpansionTable {
public:
    explicit ExpansionTable(py::handle encoder);
    bool is_integer(Index i);
    const Expansion& expand(Index i);

private:
    py::handle encoder_;
    py::object bound_;
    std::vector<std::int8_t> flat_;  // -1 unknown, 0 binary, 1 integer
    std::unordered_map<Index, bool> integer_;
    std::unordered_map<Index, Expansion> known_;
};

// One term expanded: its binary factors with its coefficient (or the
// coefficient alone as a constant) times the expansion of each integer factor,
// in order; the terms land in `product`, the constant part in `term_constant`.
void expand_term(ExpansionTable& table, const Key& binary, const std::vector<Index>& ints, const Num& coeff,
                 std::vector<std::pair<Key, Num>>& product, Num& term_constant);

// The polynomial (terms + constant) with every integer factor expanded, all
// keys reduced for binary variables (x*x is x) and merged: what
// binary_multiply_reduction(encode(...)) gives, built in one pass.
TermMap encode_reduced(py::handle encoder, const TermMap& terms, Num& constant);

}  // namespace zt::pubo
