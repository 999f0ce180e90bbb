/*
 * Tests multiply_out and ModelSum. multiply_out turns a list of variable indices into a Product of
 * ordered variables with linear, quadratic and offset parts. ModelSum accumulates such products,
 * each with a coefficient, into per-variable linear biases, per-pair biases and an offset.
 * Products are checked against kTypes, and ModelSum is sized by the number of types. As shown
 * here, a ModelSum keeps variables in the order they first appear, merges repeated pairs, adds
 * whole other sums and can be cleared to start over.
 */
#include "cqm/model_sum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using zt::cqm::ModelSum;
using zt::cqm::Product;
using zt::cqm::ProductStatus;
using zt::cqm::VarType;

namespace {

// 0, 1: binary; 2, 3: integer; 4: no variable.
const std::vector<VarType> kTypes = {VarType::Binary, VarType::Binary, VarType::Integer, VarType::Integer,
                                     VarType::Absent};

// The status is checked here, so a case only names the status it expects. p is returned whatever
// the status.
Product product(std::vector<std::int64_t> factors, ProductStatus expected = ProductStatus::Ok) {
    Product p;
    EXPECT_EQ(zt::cqm::multiply_out(factors.data(), factors.size(), kTypes, p), expected);
    return p;
}

std::vector<std::int64_t> vars(const Product& p) { return {p.var, p.var + p.nvars}; }

// Two binaries come out reversed. A repeated binary collapses, since a binary squared is itself,
// so {0, 0} is linear in 0 alone. A repeated integer stays quadratic as {2}. The empty product is
// the constant 1.
TEST(MultiplyOut, OrdersVariablesAsTheModelArithmeticDoes) {
    struct Case {
        std::vector<std::int64_t> factors;
        std::vector<std::int64_t> order;
        bool quad;
    };
    // A binary factor comes first, an integer factor last.
    const Case cases[] = {{{}, {}, false},        {{0}, {0}, false},      {{0, 1}, {1, 0}, true},
                          {{2, 3}, {2, 3}, true}, {{2, 0}, {0, 2}, true}, {{0, 2}, {0, 2}, true},
                          {{0, 0}, {0}, false},   {{2, 2}, {2}, true},    {{0, 0, 1}, {1, 0}, true}};
    for (const Case& c : cases) {
        Product p = product(c.factors);
        EXPECT_EQ(vars(p), c.order);
        EXPECT_EQ(p.has_quad, c.quad);
        EXPECT_EQ(p.offset, c.factors.empty() ? 1.0 : 0.0);
        if (c.quad) {
            EXPECT_EQ(p.quad, 1.0);
            for (int i = 0; i < p.nvars; ++i) EXPECT_EQ(p.lin[i], 0.0);
        } else {
            for (int i = 0; i < p.nvars; ++i) EXPECT_EQ(p.lin[i], 1.0);
        }
    }
}

// Three factors involving an integer, or an integer cubed, are refused. Index 4 has type Absent,
// and -1 and 7 lie outside kTypes, so all three give UnknownIndex.
TEST(MultiplyOut, RefusesWhatDimodRefuses) {
    product({0, 1, 2}, ProductStatus::Refused);
    product({2, 2, 2}, ProductStatus::Refused);
    product({0, 4}, ProductStatus::UnknownIndex);
    product({-1}, ProductStatus::UnknownIndex);
    product({7}, ProductStatus::UnknownIndex);
}

// 2.0 and 0.25 on the same pair merge into one bias of 2.25. The term in 3 puts -1.5 on 3's linear
// bias, while the pair's variables keep linear 0. The empty product adds 4 and add_offset adds 1,
// giving an offset of 5. In total, {2, 2} puts 2 first, and the two sums double everything: -3.0,
// 4.5 and an offset of 10.
TEST(ModelSum, AddsInTermOrderAndMergesPairs) {
    ModelSum sum(kTypes.size());
    sum.add_product(product({0, 1}), 2.0);   // variables 1, 0; pair (1, 0)
    sum.add_product(product({3}), -1.5);
    sum.add_product(product({1, 0}), 0.25);  // the same pair again
    sum.add_product(product({}), 4.0);
    sum.add_offset(1.0);
    EXPECT_EQ(sum.variables(), (std::vector<std::int64_t>{1, 0, 3}));
    EXPECT_EQ(sum.linear(), (std::vector<double>{0.0, 0.0, -1.5}));
    ASSERT_EQ(sum.quad_bias().size(), 1u);
    EXPECT_EQ(sum.quad_bias()[0], 2.25);
    EXPECT_EQ(sum.offset(), 5.0);

    ModelSum total(kTypes.size());
    total.add_product(product({2, 2}), 3.0);
    total.add_model(sum);
    total.add_model(sum);
    EXPECT_EQ(total.variables(), (std::vector<std::int64_t>{2, 1, 0, 3}));
    EXPECT_EQ(total.linear()[3], -3.0);
    ASSERT_EQ(total.quad_bias().size(), 2u);
    EXPECT_EQ(total.quad_bias()[1], 4.5);
    EXPECT_EQ(total.offset(), 10.0);

    // Once cleared, the next product sets the variable order anew, so 3 comes before 2.
    total.clear();
    EXPECT_TRUE(total.variables().empty() && total.quad_bias().empty() && total.offset() == 0.0);
    total.add_product(product({3, 2}), 1.0);
    EXPECT_EQ(total.variables(), (std::vector<std::int64_t>{3, 2}));
}

// 64 binaries, each paired with every 7th later index, are added twice. Every pair must keep its
// own bias of 2.0 while the set of indices grows.
TEST(ModelSum, KeepsManyPairsApartAcrossIndexGrowth) {
    std::vector<VarType> types(64, VarType::Binary);
    ModelSum sum(types.size());
    for (int round = 0; round < 2; ++round) {
        for (std::int64_t u = 0; u < 64; ++u) {
            for (std::int64_t v = u + 1; v < 64; v += 7) {
                Product p;
                const std::int64_t f[2] = {u, v};
                ASSERT_EQ(zt::cqm::multiply_out(f, 2, types, p), ProductStatus::Ok);
                sum.add_product(p, 1.0);
            }
        }
    }
    for (double bias : sum.quad_bias()) EXPECT_EQ(bias, 2.0);
    EXPECT_EQ(sum.variables().size(), 64u);
}

TEST(ModelSum, NonFiniteCoefficientsSpreadAsInFloatingPoint) {
    ModelSum sum(kTypes.size());
    // The pair's product has linear and offset parts of 0, and inf times 0 is NaN, so those become
    // NaN while the pair bias becomes inf.
    sum.add_product(product({0, 1}), INFINITY);
    EXPECT_TRUE(std::isnan(sum.linear()[0]) && std::isnan(sum.offset()));
    EXPECT_TRUE(std::isinf(sum.quad_bias()[0]));
}

}  // namespace
