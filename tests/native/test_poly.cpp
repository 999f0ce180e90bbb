#include "poly/poly.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace py = pybind11;
using zt::Monomial;
using zt::Num;
using zt::Poly;

namespace {

Monomial mono(std::vector<Monomial::Index> v) { return Monomial(v.data(), static_cast<std::uint32_t>(v.size())); }

TEST(Monomial, IsASortedMultiset) {
    EXPECT_EQ(mono({2, 0, 1}), mono({0, 1, 2}));
    EXPECT_EQ(mono({2, 0, 1}).hash(), mono({0, 1, 2}).hash());
    EXPECT_FALSE(mono({0, 0}) == mono({0}));
    EXPECT_EQ(Monomial(), mono({}));
    Monomial product = mono({3, 1}) * mono({2, 1, 0, 5});
    std::vector<Monomial::Index> got(product.begin(), product.end());
    EXPECT_EQ(got, (std::vector<Monomial::Index>{0, 1, 1, 2, 3, 5}));  // more factors than fit inline
    Monomial copy = product;
    Monomial moved = std::move(copy);
    EXPECT_EQ(moved, product);
}

TEST(TermMap, KeepsInsertionOrderAndMergesAcrossTheIndexThreshold) {
    zt::TermMap map;
    for (int round = 0; round < 2; ++round)
        for (Monomial::Index i = 40; i > 0; --i) map.add(Monomial::single(i), Num::of_int(1));
    ASSERT_EQ(map.size(), 40u);
    EXPECT_EQ(map.terms().front().key, Monomial::single(40));
    EXPECT_EQ(map.terms().back().key, Monomial::single(1));
    for (const zt::Term& t : map.terms()) EXPECT_EQ(t.coeff.as_int(), 2);
    EXPECT_EQ(map.find(Monomial::single(41)), nullptr);
}

TEST(Num, IntArithmeticPromotesInsteadOfWrapping) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    Num sum = zt::add(Num::of_int(big), Num::of_int(1));
    ASSERT_TRUE(sum.is_obj());
    EXPECT_EQ(zt::str_text(sum.to_py()), "9223372036854775808");
    Num back = zt::sub(sum, Num::of_int(1));
    EXPECT_TRUE(back.is_int());  // results that fit come back to the native form
    EXPECT_EQ(back.as_int(), big);
    EXPECT_TRUE(zt::mul(Num::of_int(3), Num::of_float(0.5)).is_float());
    EXPECT_EQ(zt::remainder(Num::of_int(-7), Num::of_int(3)).as_int(), 2);
    EXPECT_EQ(zt::remainder(Num::of_int(7), Num::of_int(-3)).as_int(), -2);
    EXPECT_EQ(zt::power(Num::of_int(2), Num::of_int(10)).as_int(), 1024);
    EXPECT_TRUE(zt::power(Num::of_int(2), Num::of_int(-1)).is_float());
}

TEST(Poly, MultiplicationMergesEqualMonomials) {
    // (x0 + x1)(x0 + x1) = x0^2 + 2 x0 x1 + x1^2
    Poly p = Poly::variable(0);
    p.add(Poly::variable(1));
    Poly q = p;
    p.mul(q);
    ASSERT_EQ(p.terms.size(), 3u);
    EXPECT_EQ(p.terms.find(mono({0, 1}))->as_int(), 2);
    EXPECT_EQ(p.terms.find(mono({0, 0}))->as_int(), 1);
    EXPECT_EQ(q.terms.size(), 2u);  // the argument is unchanged
}

TEST(Poly, PowerOfPolynomialNeedsWholeExponent) {
    Poly p = Poly::variable(3);
    p.constant = Num::of_int(1);
    p.power(Num::of_float(2.0));
    EXPECT_EQ(p.terms.find(mono({3, 3}))->as_int(), 1);
    EXPECT_EQ(p.terms.find(mono({3}))->as_int(), 2);
    EXPECT_EQ(p.constant.as_int(), 1);
    Poly zero = Poly::variable(1);
    zero.power(Num::of_int(0));
    EXPECT_FALSE(zero.has_terms());
    EXPECT_EQ(zero.constant.as_int(), 1);
}

}  // namespace
