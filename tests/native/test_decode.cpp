#include "decode/batch.hpp"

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

namespace {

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
    for (const Poly& p : polys) exprs.push_back({p, py::int_(1), py::object()});
    zt::decode::BatchPlan plan;
    std::vector<zt::decode::FlatPoly> flat(polys.size());
    for (std::size_t p = 0; p < polys.size(); ++p) ASSERT_TRUE(plan.add(exprs[p], flat[p]));
    zt::decode::SampleBlock block;
    block.reset(plan.width(), 32);
    for (const py::dict& s : samples) ASSERT_TRUE(block.add(s.ptr()));

    for (std::size_t p = 0; p < polys.size(); ++p) {
        std::vector<double> batch(samples.size());
        plan.evaluate(flat[p], block.table(), block.stride(), samples.size(), batch.data());
        for (std::size_t s = 0; s < samples.size(); ++s) {
            zt::decode::PlainSample dense;
            ASSERT_TRUE(dense.read(samples[s].ptr()));
            const double one = *zt::decode::plain_value(exprs[p], dense);
            const std::optional<double> looked_up = zt::decode::plain_value(exprs[p], samples[s].ptr());
            ASSERT_TRUE(looked_up.has_value());
            EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(*looked_up));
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
    float_key[py::float_(1.0)] = py::int_(1);  // equal to the index 1
    EXPECT_FALSE(dense.read(float_key.ptr()));
    zt::decode::SampleBlock block;
    block.reset(4, 2);
    EXPECT_FALSE(block.add(float_key.ptr()));
    EXPECT_EQ(block.size(), 0u);

    zt::SubstitutedExpr big{Poly(Num::of_int(1)), py::int_(1), py::object()};
    big.poly.terms.add(Monomial::single(0), Num::from_py(py::int_(1) << py::int_(70)));
    zt::decode::BatchPlan plan;
    zt::decode::FlatPoly flat;
    EXPECT_FALSE(plan.add(big, flat));
    py::dict one;
    one[py::int_(0)] = py::int_(1);
    EXPECT_FALSE(zt::decode::plain_value(big, one.ptr()).has_value());

    // The dict Python holds is read as it stands: a key that is not a tuple of
    // ints is not plain.
    zt::SubstitutedExpr held{Poly(Num::of_int(0)), py::int_(1), py::dict()};
    held.coeff_dict[py::make_tuple(py::float_(0.0))] = py::int_(1);
    EXPECT_FALSE(plan.add(held, flat));

    py::dict huge;
    huge[py::int_(0)] = py::int_(10).attr("__pow__")(400);  // beyond the double range
    EXPECT_FALSE(dense.read(huge.ptr()));
}

TEST(NumpySum, SmallRunsInOrderLongRunsPairwise) {
    const double small[] = {1e16, 1.0, -1e16};
    EXPECT_EQ(zt::decode::numpy_sum(small, 3), 0.0);  // added left to right: the 1.0 is lost
    EXPECT_EQ(zt::decode::numpy_sum(small, 0), 0.0);
    EXPECT_FALSE(std::signbit(zt::decode::numpy_sum(small, 0)));
    std::vector<double> many(1000, 0.1);
    double sequential = 0.0;
    for (double v : many) sequential += v;
    EXPECT_NE(zt::decode::numpy_sum(many.data(), many.size()), sequential);
    EXPECT_NEAR(zt::decode::numpy_sum(many.data(), many.size()), 100.0, 1e-12);
}

}  // namespace
