// Powers of polynomials: the same terms, in the same order, with the same
// values as multiplying the polynomial by itself again and again.
#include "poly/poly.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace py = pybind11;
using zt::Monomial;
using zt::Num;
using zt::Poly;

namespace {

Poly repeated(const Poly& p, int n) {
    Poly r = p;
    for (int i = 1; i < n; ++i) r.mul(p);
    return r;
}

// Keys and values as text, in term order, then the constant.
std::string text(const Poly& p) {
    std::string out;
    for (const zt::Term& t : p.terms.terms()) {
        out += "(";
        for (Monomial::Index i : t.key) out += std::to_string(i) + ",";
        out += "):" + py::repr(t.coeff.to_py()).cast<std::string>() + (t.coeff.is_obj() ? "o " : " ");
    }
    return out + "| " + py::repr(p.constant.to_py()).cast<std::string>();
}

// A polynomial with `terms` terms over a few variables: repeated indices, the
// empty key, zero coefficients, coefficients that overflow int64 when
// multiplied, a constant drawn from `constants`.
Poly random_poly(std::mt19937_64& rng, int terms, const std::vector<Num>& constants) {
    std::uniform_int_distribution<int> arity(0, 3), index(0, 4), pick(0, 9);
    std::uniform_int_distribution<std::size_t> which(0, constants.size() - 1);
    Poly p(constants[which(rng)]);
    for (int t = 0; t < terms; ++t) {
        std::vector<Monomial::Index> key(static_cast<std::size_t>(arity(rng)));
        for (auto& i : key) i = index(rng);
        const int k = pick(rng);
        const Num coeff = k == 0 ? Num::of_int(0) : k == 1 ? Num::of_int(std::int64_t{3} << 60) : Num::of_int(k - 5);
        p.terms.add(Monomial(key.data(), static_cast<std::uint32_t>(key.size())), coeff);
    }
    return p;
}

TEST(PolyPower, MatchesRepeatedMultiplicationInOrderAndValue) {
    std::mt19937_64 rng(7);
    const std::vector<std::vector<Num>> constant_sets = {
        {Num::of_int(0), Num::of_int(1), Num::of_int(-3)},  // exact ints: multiplied by squaring
        {Num::of_float(0.1), Num::of_float(0.0), Num::of_float(-1.7)},  // floats: in the same order
        {Num::from_py(py::eval("__import__('fractions').Fraction(1, 3)"))},
    };
    for (const auto& constants : constant_sets) {
        for (int trial = 0; trial < 12; ++trial) {
            const Poly p = random_poly(rng, 1 + trial % 6, constants);
            for (int n = 1; n <= 9; ++n) {
                Poly powered = p;
                powered.power(Num::of_int(n));
                EXPECT_EQ(text(powered), text(repeated(p, n))) << "trial " << trial << ", n = " << n;
            }
        }
    }
}

TEST(PolyPower, OfAMonomialTooLargeToStoreIsAMemoryErrorSayingWhy) {
    Poly x = Poly::variable(0);
    x.add(Poly::variable(1));
    x.mul(Poly::variable(2));  // x0 x2 + x1 x2: degree 2, 2 terms
    const std::string before = text(x);
    try {
        x.power(Num::of_int(std::int64_t{1} << 40));
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_MemoryError));
        EXPECT_EQ(py::str(e.value()).cast<std::string>(),
                  "Cannot raise a polynomial of degree 2 with 2 terms to the power 1099511627776: a term of the "
                  "result would have 2199023255552 factors, more than the 4294967295 a term can hold.");
    }
    EXPECT_EQ(text(x), before);  // unchanged
}

}  // namespace
