// Engine values (a constant, one term, or a polynomial) give exactly the
// polynomial arithmetic of Poly, whatever form each operand is held in; and
// the engine's view of a numpy placeholder, current only while its array is
// unchanged.
#include "engine/plan.hpp"
#include "engine/value.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <cstdint>
#include <random>
#include <vector>

using zt::Monomial;
using zt::Num;
using zt::Poly;
using zt::engine::Value;

namespace {

// Numbers where the rules differ: exact and float zeros, ints, floats.
Num pick_number(std::mt19937& rng) {
    // Six cases with equal chance. Case 2 gives an int from -3 to 3 and case 4 a float from 0.0 to
    // 0.4 in steps of 0.1. Case 3 is a float beyond 2**53, where doubles no longer hold every
    // integer.
    switch (rng() % 6) {
        case 0: return Num::of_int(0);
        case 1: return Num::of_float(0.0);
        case 2: return Num::of_int(static_cast<std::int64_t>(rng() % 7) - 3);
        case 3: return Num::of_float(1e16);
        case 4: return Num::of_float(0.1 * static_cast<double>(rng() % 5));
        default: return Num::of_int(1);
    }
}

// The key has 0 to 2 indices, each 0, 1 or 2, so keys often repeat between draws. With a size of 0
// the key is built from no indices at all.
Monomial pick_key(std::mt19937& rng) {
    std::vector<Monomial::Index> v(rng() % 3);
    for (auto& i : v) i = static_cast<Monomial::Index>(rng() % 3);
    return Monomial(v.data(), static_cast<std::uint32_t>(v.size()));
}

// The same polynomial as a Poly and as a Value, held as a constant, a single
// term or a whole polynomial (of 0 to 3 terms).
std::pair<Poly, Value> pick_pair(std::mt19937& rng) {
    // Every form starts from a random constant. Form 0 keeps only the constant. Form 1 adds one
    // term and builds the Value from the same key, coefficient and constant. Form 2 adds terms to
    // the Poly and gives the Value a copy, so the pair share no storage.
    Poly p(pick_number(rng));
    const unsigned form = rng() % 3;
    if (form == 0) return {p, Value(p.constant)};
    if (form == 1) {
        Monomial key = pick_key(rng);
        Num coeff = pick_number(rng);
        p.terms.add(key, coeff);
        return {p, Value::single(key, coeff, p.constant)};
    }
    // n counts down from a random 0 to 3, so the polynomial form may end up holding only its
    // constant.
    for (unsigned n = rng() % 4; n > 0; --n) p.terms.add(pick_key(rng), pick_number(rng));
    return {p, Value::of_poly(Poly(p))};
}

// Kinds must match, so int 0 and float 0.0 count as different. Ints compare by value and floats
// with ==. Any other kind counts as equal without being compared.
bool same_number(const Num& a, const Num& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_int()) return a.as_int() == b.as_int();
    return !a.is_float() || a.as_float() == b.as_float();
}

// Terms are compared in stored order, so the Value must produce the same order of terms as Poly,
// not only the same set. ASSERT_EQ returns early on a size mismatch, before any indexing.
void expect_same(const Poly& expected, Poly got) {
    ASSERT_EQ(got.terms.size(), expected.terms.size());
    for (std::size_t k = 0; k < got.terms.size(); ++k) {
        const zt::Term& a = got.terms.terms()[k];
        const zt::Term& b = expected.terms.terms()[k];
        EXPECT_EQ(a.key, b.key);
        EXPECT_TRUE(same_number(a.coeff, b.coeff));
    }
    EXPECT_TRUE(same_number(got.constant, expected.constant));
}

enum class Operation { Add, Subtract, Mul };

class ValueArithmetic : public ::testing::TestWithParam<Operation> {};

TEST_P(ValueArithmetic, MatchesPolyForEveryForm) {
    // The fixed seed makes the 3000 rounds the same on every run, so the round number printed on
    // failure can be replayed.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        auto [p, v] = pick_pair(rng);
        auto [q, w] = pick_pair(rng);
        switch (GetParam()) {
            case Operation::Add:
                p.add(q);
                // The Value takes its right operand by move while the Poly only reads q, so each
                // side uses its own half of the drawn pair.
                v.add(std::move(w));
                break;
            case Operation::Subtract:
                p.subtract(q);
                v.subtract(std::move(w));
                break;
            case Operation::Mul:
                p.mul(q);
                v.mul(std::move(w));
                break;
        }
        expect_same(p, std::move(v).into_poly());
        // This stops at the first failing round and names it, rather than repeating the failure
        // through every later round.
        if (HasFailure()) FAIL() << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, ValueArithmetic,
                         ::testing::Values(Operation::Add, Operation::Subtract, Operation::Mul));

TEST(Value, MovesLeaveAConstant) {
    // A constant plus a variable gives a Value with terms. Moving it out leaves the source in
    // constant form, and set then works on it as on any constant.
    Value full = Value::of_poly(Poly(Num::of_int(2)));
    full.add(Value::variable(4));
    Value moved = std::move(full);
    EXPECT_TRUE(moved.has_terms());
    EXPECT_FALSE(full.has_terms());
    EXPECT_TRUE(full.is_const());
    full.set(Num::of_int(5));
    expect_same(Poly(Num::of_int(5)), std::move(full).into_poly());
}

// ---------------------------------------------------------------------------
// The view of a numpy placeholder
// ---------------------------------------------------------------------------

struct ViewChange {
    const char* code;  // run on `a`, a 3 x 4 array of float64, after the view was made
    bool current;      // the view still describes `a`
};

class ArrayViewChange : public ::testing::TestWithParam<ViewChange> {};

// Each change runs after the view was taken. Writing an element, or setting shape or size back to
// 3 x 4, keeps the view current. Any other shape, size or dtype makes it stale.
TEST_P(ArrayViewChange, IsCurrentOnlyWhileTheArrayKeepsItsLayout) {
    namespace py = pybind11;
    py::dict ns;
    // .copy() makes `a` own its data, which numpy's resize needs.
    py::exec("import numpy as np\na = np.arange(12.0).reshape(3, 4).copy()", ns);
    zt::engine::ArrayView view;
    view.reset(ns["a"]);
    ASSERT_TRUE(view.plain);
    EXPECT_TRUE(view.current());
    py::exec(GetParam().code, ns);
    EXPECT_EQ(view.current(), GetParam().current) << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(Engine, ArrayViewChange,
                         ::testing::Values(ViewChange{"a[1, 2] = -1.0", true}, ViewChange{"a.shape = (3, 4)", true},
                                           ViewChange{"a.resize((3, 4), refcheck=False)", true},
                                           ViewChange{"a.resize((100, 100), refcheck=False)", false},
                                           ViewChange{"a.resize((2, 4), refcheck=False)", false},
                                           ViewChange{"a.shape = (4, 3)", false}, ViewChange{"a.shape = (12,)", false},
                                           ViewChange{"a.dtype = np.int64", false},
                                           ViewChange{"a.dtype = np.float32", false}));

struct ViewOf {
    const char* value;
    bool plain;  // read from memory by the engine
};

class ArrayViewOf : public ::testing::TestWithParam<ViewOf> {};

TEST_P(ArrayViewOf, IsPlainForArraysOfNativeNumbersOnly) {
    namespace py = pybind11;
    py::dict ns;
    py::exec(std::string("import numpy as np\nvalue = ") + GetParam().value, ns);
    zt::engine::ArrayView view;
    view.reset(ns["value"]);
    EXPECT_EQ(view.plain, GetParam().plain) << GetParam().value;
    // Whatever plain is, the view keeps the very object it was reset with.
    EXPECT_TRUE(view.value.is(ns["value"]));
}

// Plain: 1 to 4 dimensions of float64 or int32, strided slices included. Not plain: a fifth
// dimension, a 0-d array, an explicitly big-endian dtype, float16, uint8, object dtype, a list and
// a Python float.
INSTANTIATE_TEST_SUITE_P(
    Engine, ArrayViewOf,
    ::testing::Values(ViewOf{"np.zeros(3)", true}, ViewOf{"np.zeros((2, 2), dtype=np.int32)", true},
                      ViewOf{"np.zeros((2, 3))[:, ::2]", true}, ViewOf{"np.zeros((1, 1, 1, 1))", true},
                      ViewOf{"np.zeros((1, 1, 1, 1, 1))", false}, ViewOf{"np.array(1.0)", false},
                      ViewOf{"np.zeros(3, dtype='>f8')", false}, ViewOf{"np.zeros(3, dtype=np.float16)", false},
                      ViewOf{"np.zeros(3, dtype=np.uint8)", false}, ViewOf{"np.zeros(3, dtype=object)", false},
                      ViewOf{"[1.0, 2.0]", false}, ViewOf{"2.5", false}));

}  // namespace
