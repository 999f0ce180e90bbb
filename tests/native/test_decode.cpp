/*
 * Checks that the decode readers agree and that the fast ones refuse what they cannot read
 * exactly. The dense single-sample read (plain_value), the per-factor walk (polynomial_value) and
 * a BatchPlan evaluated over a SampleBlock must give the same bits. Big integer coefficients,
 * float keys and values past the double range make the plain paths refuse. The tests also pin the
 * violation rules and the numpy-style summation order, and seeded generators give every run the
 * same data.
 */
#include "decode/batch.hpp"
#include "decode/value.hpp"
#include "decode/violation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace py = pybind11;
using zt::Monomial;
using zt::Num;
using zt::Poly;
using zt::decode::NonPositiveRows;

namespace {

// Builds a random constant plus `terms` monomials of 0 to 4 indices drawn from [0, width), with
// repeats allowed. Every third term takes an integer coefficient (t = 0 gives -7, t = 3 gives -4)
// and the rest take floats, so int and float arithmetic are mixed.
Poly random_poly(std::mt19937_64& rng, std::size_t terms, Monomial::Index width) {
    std::uniform_int_distribution<int> arity(0, 4);
    std::uniform_int_distribution<Monomial::Index> index(0, width - 1);
    std::normal_distribution<double> value(0.0, 3.0);
    Poly p(Num::of_float(value(rng)));
    for (std::size_t t = 0; t < terms; ++t) {
        std::vector<Monomial::Index> key(static_cast<std::size_t>(arity(rng)));
        for (auto& i : key) i = index(rng);
        const Num coeff = t % 3 == 0 ? Num::of_int(static_cast<std::int64_t>(t) - 7) : Num::of_float(value(rng));
        p.terms.add(Monomial(key.data(), static_cast<std::uint32_t>(key.size())), coeff);
    }
    return p;
}

// Fills indices 0 to width - 1 except every fourth one (3, 7, ...), which stays out and so counts
// as 0. Even indices get the int i - 5 (index 0 gets -5) and odd ones a float.
py::dict random_sample(std::mt19937_64& rng, Monomial::Index width) {
    std::normal_distribution<double> value(0.0, 2.0);
    py::dict sample;
    for (Monomial::Index i = 0; i < width; ++i) {
        if (i % 4 == 3) continue;  // missing: counts 0
        if (i % 2 == 0) {
            sample[py::int_(i)] = py::int_(static_cast<long long>(i) - 5);
        } else {
            sample[py::int_(i)] = py::float_(value(rng));
        }
    }
    // -3 and 2^30 lie outside [0, width), so every reader must skip keys that no polynomial uses.
    sample[py::int_(-3)] = py::float_(1.0);      // no polynomial uses these
    sample[py::int_(1 << 30)] = py::float_(2.0);
    return sample;
}

// Every reading of a sample gives the same bits: the dense table, the
// per-factor lookup and a block of samples evaluated together.
TEST(PlainValue, BlockAndSingleSampleReadingsAgreeBitForBit) {
    std::mt19937_64 rng(11);
    const Monomial::Index width = 40;
    std::vector<Poly> polys;
    for (std::size_t terms : {1, 5, 200}) polys.push_back(random_poly(rng, terms, width));
    std::vector<py::dict> samples;
    for (int s = 0; s < 19; ++s) samples.push_back(random_sample(rng, width));

    std::vector<zt::SubstitutedExpr> exprs;
    // Each expression has order 1 and no held dict, so the readers work from `poly` alone.
    for (const Poly& p : polys) exprs.push_back({p, py::int_(1), py::object()});
    zt::decode::BatchPlan plan;
    std::vector<zt::decode::FlatPoly> flat(polys.size());
    for (std::size_t p = 0; p < polys.size(); ++p) ASSERT_TRUE(plan.add(exprs[p], flat[p]));
    zt::decode::SampleBlock block;
    block.reset(plan.width(), 32);
    for (const py::dict& s : samples) ASSERT_TRUE(block.add(s.ptr(), plan));

    for (std::size_t p = 0; p < polys.size(); ++p) {
        std::vector<double> batch(samples.size());
        plan.evaluate(flat[p], block.table(), block.stride(), samples.size(), batch.data());
        for (std::size_t s = 0; s < samples.size(); ++s) {
            zt::decode::PlainSample dense;
            ASSERT_TRUE(dense.read(samples[s].ptr()));
            const double one = *zt::decode::plain_value(exprs[p], dense);
            const double walked = zt::decode::polynomial_value(exprs[p], samples[s]).cast<double>();
            // Comparing bit patterns is stricter than ==: a sum grouped differently in its last
            // bit fails, and so does -0.0 against 0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(walked));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(batch[s]));
        }
    }
}

TEST(PlainValue, RefusesWhatIsNotPlain) {
    py::dict numpy_like;
    numpy_like[py::int_(0)] = py::str("x");
    zt::decode::PlainSample dense;
    EXPECT_FALSE(dense.read(numpy_like.ptr()));
    py::dict float_key;
    // The float key 1.0 hashes and compares equal to 1, yet the plain read refuses it rather than
    // taking it as index 1.
    float_key[py::float_(1.0)] = py::int_(1);  // equal to the index 1
    EXPECT_FALSE(dense.read(float_key.ptr()));
    zt::decode::BatchPlan empty;
    zt::decode::SampleBlock block;
    block.reset(4, 2);
    EXPECT_FALSE(block.add(float_key.ptr(), empty));
    EXPECT_EQ(block.size(), 0u);

    zt::SubstitutedExpr big{Poly(Num::of_int(1)), py::int_(1), py::object()};
    // 2^70 does not fit in 64 bits, so the plan and plain_value refuse this polynomial, while the
    // walk below still evaluates it.
    big.poly.terms.add(Monomial::single(0), Num::from_py(py::int_(1) << py::int_(70)));
    zt::decode::BatchPlan plan;
    zt::decode::FlatPoly flat;
    EXPECT_FALSE(plan.add(big, flat));
    zt::decode::PlainSample one;
    py::dict one_dict;
    one_dict[py::int_(0)] = py::int_(1);
    ASSERT_TRUE(one.read(one_dict.ptr()));
    EXPECT_FALSE(zt::decode::plain_value(big, one).has_value());
    // The walk takes the interpreter's arithmetic for the big coefficient.
    EXPECT_TRUE(zt::decode::polynomial_value(big, one_dict)
                    .equal(py::int_(1) + (py::int_(1) << py::int_(70)) * py::float_(1.0)));

    // The dict Python holds is read as it stands: a key that is not a tuple of
    // ints is not plain.
    zt::SubstitutedExpr held{Poly(Num::of_int(0)), py::int_(1), py::dict()};
    // The key (0.0,) is not a tuple of ints, so the plan refuses an expression holding this dict.
    held.coeff_dict[py::make_tuple(py::float_(0.0))] = py::int_(1);
    EXPECT_FALSE(plan.add(held, flat));

    py::dict huge;
    // 10**400 is beyond the largest double, about 1.8e308, so it cannot be converted.
    huge[py::int_(0)] = py::int_(10).attr("__pow__")(400);  // beyond the double range
    EXPECT_FALSE(dense.read(huge.ptr()));
}

// The sample table has one row per variable used, whatever the indices are.
TEST(BatchPlan, TableRowsCountVariablesNotIndices) {
    // Indices near 2^40 and a negative one show that rows follow the distinct variables base + 7,
    // -5 and base * 3, so the width is 3 however large the indices are.
    const Monomial::Index base = Monomial::Index{1} << 40;
    Poly p(Num::of_int(0));
    const Monomial::Index pair[] = {base + 7, -5};
    p.terms.add(Monomial(pair, 2), Num::of_float(2.0));
    p.terms.add(Monomial::single(base + 7), Num::of_float(0.5));
    p.terms.add(Monomial::single(base * 3), Num::of_int(3));
    zt::SubstitutedExpr expr{p, py::int_(1), py::object()};
    zt::decode::BatchPlan plan;
    zt::decode::FlatPoly flat;
    ASSERT_TRUE(plan.add(expr, flat));
    EXPECT_EQ(plan.width(), 3u);
    EXPECT_EQ(plan.position(base + 1), zt::decode::IndexPositions::kNone);

    py::dict sample;
    sample[py::int_(base + 7)] = py::float_(1.5);
    sample[py::int_(-5)] = py::int_(2);
    sample[py::int_(base * 3)] = py::int_(-1);
    sample[py::int_(12)] = py::float_(9.0);  // used by no polynomial
    zt::decode::SampleBlock block;
    block.reset(plan.width(), 4);
    ASSERT_TRUE(block.add(sample.ptr(), plan));
    double value = 0.0;
    plan.evaluate(flat, block.table(), block.stride(), 1, &value);
    // With base + 7 = 1.5, -5 = 2 and base * 3 = -1, the terms give 6.0, 0.75 and -3.0 on a 0.0
    // constant, 3.75 in all. The parenthesised form pins the order in which the terms are added.
    EXPECT_EQ(value, ((0.0 + 2.0 * ((1.0 * 1.5) * 2.0)) + 0.5 * (1.0 * 1.5)) + 3.0 * (1.0 * -1.0));
}

TEST(IndexPositions, ManyScatteredIndices) {
    zt::decode::IndexPositions positions;
    std::mt19937_64 rng(3);
    std::vector<Monomial::Index> indices;
    for (int i = 0; i < 5000; ++i) indices.push_back(static_cast<Monomial::Index>(rng()));
    // Positions follow insertion order, and inserting an index again returns its first position
    // without growing the table.
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(positions.insert(indices[i]), i);
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(positions.insert(indices[i]), i);
    EXPECT_EQ(positions.size(), indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(positions.find(indices[i]), i);
    EXPECT_EQ(positions.find(12345), zt::decode::IndexPositions::kNone);
}

TEST(Violations, EvaluationAndDecodingRules) {
    const double nan = std::nan("");
    struct Case {
        std::vector<double> rows;
        bool equal;
        double evaluation, decoding;
    };
    // Equality rows add their magnitudes ({-1.5, 2.0} gives 3.5), while the others add only the
    // positive parts (2.0). NaN survives SetToZero, since NaN <= 0 is false, but LeftOut drops it
    // and gives 1.0; -0.0 ends as +0.0.
    const Case cases[] = {
        {{-1.5, 2.0}, true, 3.5, 3.5},
        {{-1.5, 2.0}, false, 2.0, 2.0},
        {{-2.0, 1.0, 0.5}, false, 1.5, 1.5},
        {{}, false, 0.0, 0.0},
        {{nan, 1.0}, false, nan, 1.0},  // evaluation keeps NaN; decoding sums the rows >
                                                                       // 0
        {{-0.0}, true, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<double> a = c.rows, b = c.rows;
        const double e = zt::decode::label_violation(a, c.equal, NonPositiveRows::SetToZero);
        const double d = zt::decode::label_violation(b, c.equal, NonPositiveRows::LeftOut);
        if (std::isnan(c.evaluation)) {
            EXPECT_TRUE(std::isnan(e));
        } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(e), std::bit_cast<std::uint64_t>(c.evaluation));
        }
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(c.decoding));
    }
    // Leaving the rows <= 0 out regroups numpy's pairwise sum: the two rules
    // may differ in the last bits, and each follows its own Python reading.
    std::vector<double> mixed;
    // Every third row (100 of 300, from i = 0) is -1.0. LeftOut must match numpy_sum over the 200
    // positive rows, and SetToZero must match it over all 300 rows with zeros in place of the -1.0
    // rows.
    for (int i = 0; i < 300; ++i) mixed.push_back(i % 3 == 0 ? -1.0 : 0.1 * i);
    std::vector<double> a = mixed, b = mixed, positive;
    for (double v : mixed)
        if (v > 0) positive.push_back(v);
    EXPECT_EQ(zt::decode::label_violation(b, false, NonPositiveRows::LeftOut),
              zt::decode::numpy_sum(positive.data(), positive.size()));
    for (double& v : mixed) v = v <= 0 ? 0.0 : v;
    EXPECT_EQ(zt::decode::label_violation(a, false, NonPositiveRows::SetToZero),
              zt::decode::numpy_sum(mixed.data(), mixed.size()));
}

TEST(NumpySum, SmallRunsInOrderLongRunsPairwise) {
    const double small[] = {1e16, 1.0, -1e16};
    // Left to right, 1e16 + 1.0 rounds back to 1e16, and subtracting 1e16 gives 0.0. An empty
    // range must give +0.0, not -0.0.
    EXPECT_EQ(zt::decode::numpy_sum(small, 3), 0.0);  // added left to right: the 1.0 is lost
    EXPECT_EQ(zt::decode::numpy_sum(small, 0), 0.0);
    EXPECT_FALSE(std::signbit(zt::decode::numpy_sum(small, 0)));
    std::vector<double> many(1000, 0.1);
    double sequential = 0.0;
    for (double v : many) sequential += v;
    // For 1000 copies of 0.1, the pairwise sum differs from the plain loop yet stays within 1e-12
    // of 100.
    EXPECT_NE(zt::decode::numpy_sum(many.data(), many.size()), sequential);
    EXPECT_NEAR(zt::decode::numpy_sum(many.data(), many.size()), 100.0, 1e-12);
}

}  // namespace
