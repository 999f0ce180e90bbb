/*
 * Tests the binary-variable helpers in zt::pubo. reduced drops repeated indices from a monomial,
 * and reduce_terms merges the terms whose reduced keys meet. square_reduced squares a polynomial
 * into reduced keys, and it is checked by evaluating both sides on every assignment of four bits.
 * OrderedTerms keeps keys as ordered tuples.
 */
#include "pubo/binary_terms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

using zt::Monomial;
using zt::Num;
using zt::TermMap;

namespace {

Monomial mono(std::vector<Monomial::Index> v) { return Monomial(v.data(), static_cast<std::uint32_t>(v.size())); }

// The value of a binary polynomial on the bits of `pattern` (bit i of the pattern is variable i).
double value(const TermMap& terms, double constant, unsigned pattern) {
    // A term counts only if every one of its indices has its bit set: pattern 0b101 turns on key
    // {0,2} but not key {1}. The empty key is always on.
    double total = constant;
    for (const zt::Term& t : terms.terms()) {
        bool on = true;
        for (Monomial::Index i : t.key) on = on && ((pattern >> i) & 1u);
        if (on) total += t.coeff.is_int() ? static_cast<double>(t.coeff.as_int()) : t.coeff.as_float();
    }
    return total;
}

TEST(BinaryTerms, ReducedKeepsEachIndexOnce) {
    EXPECT_EQ(zt::pubo::reduced(mono({2, 0, 2, 1, 1})), mono({0, 1, 2}));
    EXPECT_EQ(zt::pubo::reduced(mono({3})), mono({3}));
    EXPECT_EQ(zt::pubo::reduced(mono({})), mono({}));
}

// {1,1} reduces to {1} and comes first, so the later {1} merges into it, giving 2 + 0.5 = 2.5. {0}
// stays second.
TEST(BinaryTerms, ReduceTermsMergesInFirstOccurrenceOrder) {
    TermMap terms;
    terms.add(mono({1, 1}), Num::of_int(2));
    terms.add(mono({0}), Num::of_int(5));
    terms.add(mono({1}), Num::of_float(0.5));
    TermMap out = zt::pubo::reduce_terms(terms);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.terms()[0].key, mono({1}));
    EXPECT_DOUBLE_EQ(out.terms()[0].coeff.as_float(), 2.5);
    EXPECT_EQ(out.terms()[1].key, mono({0}));
}

struct SquareCase {
    std::vector<std::pair<std::vector<Monomial::Index>, double>> terms;
    double constant;
};

class SquareReduced : public ::testing::TestWithParam<SquareCase> {};

// Keys are sorted, so equal neighbours would mean a repeated index. The square of the constant is
// supplied separately when the squared map is evaluated.
TEST_P(SquareReduced, EqualsTheSquareOnEveryAssignment) {
    const SquareCase& c = GetParam();
    TermMap terms;
    for (const auto& [key, coeff] : c.terms) terms.add(mono(key), Num::of_float(coeff));
    TermMap squared = zt::pubo::square_reduced(terms, Num::of_float(c.constant));
    for (const zt::Term& t : squared.terms())
        for (std::uint32_t i = 1; i < t.key.size(); ++i) EXPECT_NE(t.key[i], t.key[i - 1]);
    for (unsigned pattern = 0; pattern < 16; ++pattern) {
        const double row = value(terms, c.constant, pattern);
        EXPECT_NEAR(value(squared, c.constant * c.constant, pattern), row * row, 1e-12) << pattern;
    }
}

// Cases: an empty polynomial, a linear one, merging keys, and {0,0}, which reduces to {0}.
INSTANTIATE_TEST_SUITE_P(Rows, SquareReduced,
                         ::testing::Values(SquareCase{{}, 3.0}, SquareCase{{{{0}, 1.0}, {{1}, 2.0}, {{2}, 3.0}}, 1.0},
                                           SquareCase{{{{0}, 1.0}, {{1}, -1.0}, {{0, 1}, 0.5}},
                                                      -0.25},  // keys that meet when reduced
                                           SquareCase{{{{0, 0}, 2.0}, {{3}, -1.5}, {{1, 2, 3}, 1.0}}, 0.0}));

// Unlike Monomial, {1,0} and {0,1} stay separate keys. {1,0} sums to 1 + 3 = 4, and to_dict keys
// each term by a tuple in factor order.
TEST(OrderedTerms, KeepsFactorOrderAndSumsEqualKeys) {
    zt::pubo::OrderedTerms terms;
    terms.add({1, 0}, Num::of_int(1));
    terms.add({0, 1}, Num::of_int(2));
    terms.add({1, 0}, Num::of_int(3));
    ASSERT_EQ(terms.size(), 2u);
    pybind11::dict out = terms.to_dict();
    EXPECT_EQ(out[pybind11::make_tuple(1, 0)].cast<int>(), 4);
    EXPECT_EQ(out[pybind11::make_tuple(0, 1)].cast<int>(), 2);
}

}  // namespace
