/*
 * Tests the native polynomial core: Monomial as an unordered multiset of variable indices, TermMap
 * as an insertion-ordered map from monomials to Num coefficients, Num arithmetic that moves
 * between int64, float and Python objects, and Poly's in-place add, mul and power. The later tests
 * define a Python class whose arithmetic and finalizer call back into C++ through on_arithmetic
 * and on_release. Code run partway through an operation can therefore read or replace the very
 * containers being worked on. The tests check that such readers see a whole map, and that
 * add_natively refuses work that would run Python code. They also check that the zt::reachable
 * operations give the result of their operands as they were at the start of the call.
 */
#include "poly/poly.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using zt::Monomial;
using zt::Num;
using zt::Poly;

namespace {

// The constructor takes a pointer and a 32-bit count, so the vector only has to live for the call.
Monomial mono(std::vector<Monomial::Index> v) { return Monomial(v.data(), static_cast<std::uint32_t>(v.size())); }

// Index order never affects equality or hash, but multiplicity does. A product joins both factor
// lists and sorts them: {3,1} * {2,1,0,5} gives {0,1,1,2,3,5}.
TEST(Monomial, IsASortedMultiset) {
    EXPECT_EQ(mono({2, 0, 1}), mono({0, 1, 2}));
    EXPECT_EQ(mono({2, 0, 1}).hash(), mono({0, 1, 2}).hash());
    EXPECT_FALSE(mono({0, 0}) == mono({0}));
    EXPECT_EQ(Monomial(), mono({}));
    Monomial product = mono({3, 1}) * mono({2, 1, 0, 5});
    std::vector<Monomial::Index> got(product.begin(), product.end());
    EXPECT_EQ(got, (std::vector<Monomial::Index>{0, 1, 1, 2, 3, 5}));  // more factors than fit inline
    // Copying and then moving a six-factor monomial must keep its contents equal to the source.
    Monomial copy = product;
    Monomial moved = std::move(copy);
    EXPECT_EQ(moved, product);
}

// Keys 40 down to 1 are added twice. The second round merges into the existing terms, leaving 40
// terms with coefficient 2 each, and key 40 stays first because it was inserted first.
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

// INT64_MAX + 1 becomes a Python integer. Subtracting 1 returns it to int64. Remainder takes the
// divisor's sign: -7 % 3 is 2 and 7 % -3 is -2. A negative integer exponent gives a float.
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

// Key {0,1} gathers both x0 x1 and x1 x0, so its coefficient is 2.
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

// The float exponent 2.0 counts as whole, so (x3 + 1)^2 gives x3^2 + 2 x3 + 1. A power of 0 leaves
// no terms and a constant of 1.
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

// Python code inside the polynomial's loops: numbers whose `+` and `*` call
// `on_arithmetic` first, and whose finalizer calls `on_release`.
std::function<void()> on_arithmetic, on_release;

py::object hooked_class() {
    py::dict ns;
    // Each callback calls its C++ hook only if one is set, so Hooked objects are harmless while a
    // hook is empty.
    ns["arithmetic"] = py::cpp_function([] {
        if (on_arithmetic) on_arithmetic();
    });
    ns["release"] = py::cpp_function([] {
        if (on_release) on_release();
    });
    // The class body runs in ns, so its methods find arithmetic and release there as globals.
    // Setting __hash__ to None makes the instances unhashable.
    py::exec(R"py(
class Hooked:
    def __init__(self, v): self.v = v
    def __float__(self): return float(self.v)
    def _of(self, o): return o.v if isinstance(o, Hooked) else o
    def __add__(self, o):
        arithmetic()
        return Hooked(self.v + self._of(o))
    __radd__ = __add__
    def __mul__(self, o):
        arithmetic()
        return Hooked(self.v * self._of(o))
    __rmul__ = __mul__
    def __eq__(self, o): return self.v == self._of(o)
    __hash__ = None
    def __repr__(self): return f"H({self.v})"
    def __del__(self): release()
)py",
             ns);
    return ns["Hooked"];
}

// Keys and values as text, in term order, then the constant.
std::string text(const Poly& p) {
    std::string out;
    for (const zt::Term& t : p.terms.terms()) {
        out += "(";
        for (Monomial::Index i : t.key) out += std::to_string(i) + ",";
        // Each index is followed by a comma: key {0,1} with coefficient 2 gives "(0,1,):2 ".
        out += "):" + py::repr(t.coeff.to_py()).cast<std::string>() + " ";
    }
    return out + "| " + py::repr(p.constant.to_py()).cast<std::string>();
}

// Every term read twice: in order, and looked up by its key.
std::string read_all(const zt::TermMap& map) {
    // Only keys 0 to 29 are probed through find, so the result shows what lookups see right now,
    // along with the reported size.
    Poly p;
    for (Monomial::Index k = 0; k < 30; ++k)
        if (const Num* c = map.find(Monomial::single(k))) p.terms.add(Monomial::single(k), *c);
    return text(p) + " / " + std::to_string(map.size());
}

// The map is filled with 20 Hooked coefficients and then replaced or cleared. Each finalizer
// records read_all, and every record must equal the map's final state, so no finalizer may observe
// a half-replaced map.
TEST(TermMap, ReleasesCoefficientsOnlyOnceTheMapIsWhole) {
    py::object hooked = hooked_class();
    zt::TermMap map, other;
    other.add(Monomial::single(3), Num::of_int(7));
    auto fill = [&] {
        for (Monomial::Index k = 0; k < 20; ++k) map.add(Monomial::single(k), Num::from_py(hooked(k)));
    };
    std::vector<std::string> seen;
    on_release = [&] { seen.push_back(read_all(map)); };
    const std::vector<std::pair<const char*, std::function<void()>>> releases = {
        {"move", [&] { map = zt::TermMap(other); }},
        {"copy", [&] { map = other; }},
        {"clear", [&] { map.clear(); }},
    };
    for (const auto& [name, release] : releases) {
        fill();
        seen.clear();
        release();
        // One release is expected for each of the 20 filled coefficients.
        ASSERT_EQ(seen.size(), 20u) << name;
        for (const std::string& s : seen) EXPECT_EQ(s, read_all(map)) << name;
    }
    // The hook captures this test's locals, so it has to be cleared before they go away.
    on_release = nullptr;
}

// add_natively returns true if it can finish without Python arithmetic: adding a float to an int
// term, or storing a new key that holds an object. It returns false if the existing coefficient or
// the added value is an object that would need merging. The rejected calls leave the map
// unchanged: key 0 holds 1.5 and key 1 still holds H(1).
TEST(TermMap, AddsNativelyOnlyWhatRunsNoPythonCode) {
    py::object hooked = hooked_class();
    zt::TermMap map;
    map.add(Monomial::single(0), Num::of_int(1));
    map.add(Monomial::single(1), Num::from_py(hooked(1)));
    EXPECT_TRUE(map.add_natively(Monomial::single(0), Num::of_float(0.5)));
    EXPECT_TRUE(map.add_natively(Monomial::single(2), Num::from_py(hooked(2))));  // a new term: only held
    EXPECT_FALSE(map.add_natively(Monomial::single(1), Num::of_int(1)));
    EXPECT_FALSE(map.add_natively(Monomial::single(0), Num::from_py(hooked(3))));
    Poly p;
    p.terms = map;
    EXPECT_EQ(text(p), "(0,):1.5 (1,):H(1) (2,):H(2) | 0");
}

// Each operation first runs without a hook to get the expected text. It then runs again while
// every Hooked addition or multiplication replaces both operands with a 2000-term map and a
// constant of 7, and the result must still match.
TEST(ReachablePoly, GivesTheResultOfItsOperandsAsTheyWere) {
    py::object hooked = hooked_class();
    Poly p, q;
    auto operands = [&] {
        p = Poly(Num::of_int(1));
        q = Poly(Num::from_py(hooked(2)));
        for (Monomial::Index k = 0; k < 30; ++k)
            p.terms.add(Monomial::single(k), k % 3 == 0 ? Num::from_py(hooked(k)) : Num::of_int(k));
        for (Monomial::Index k = 20; k < 40; k += 2)
            q.terms.add(Monomial::single(k), k % 4 == 0 ? Num::from_py(hooked(k)) : Num::of_float(0.5));
    };
    zt::TermMap big;
    // The keys 5000 to 6999 never meet the operands' keys, which run from 0 to 38.
    for (Monomial::Index k = 0; k < 2000; ++k) big.add(Monomial::single(5000 + k), Num::of_int(1));
    const Poly constant_factor(Num::from_py(hooked(3)));
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"add", [&] { zt::reachable::add(p, q); }},
        {"add itself", [&] { zt::reachable::add(p, p); }},
        {"mul", [&] { zt::reachable::mul(p, q); }},
        {"mul itself", [&] { zt::reachable::mul(p, p); }},
        {"mul by a constant", [&] { zt::reachable::mul(p, constant_factor); }},
        {"mul by a native constant", [&] { zt::reachable::mul(p, Poly(Num::of_int(3))); }},
        {"power", [&] { zt::reachable::power(p, Num::of_int(2)); }},
    };
    for (const auto& [name, operation] : operations) {
        // Operations change p, so both operands are rebuilt before each run.
        operands();
        operation();
        const std::string expected = text(p);
        operands();
        // The code a coefficient runs replaces both operands, growing them.
        on_arithmetic = [&] {
            p.terms = big;
            q.terms = big;
            p.constant = Num::of_int(7);
        };
        operation();
        on_arithmetic = nullptr;
        EXPECT_EQ(text(p), expected) << name;
    }
}

// Keys 1 to 4 hold Python lists, and adding the int 1 to a list raises an error.
TEST(ReachablePoly, AnErrorLeavesWhatTheInPlaceOperationWould) {
    // An object that cannot be added stops the sum at its term: the terms
    // before it are added, as Poly::add leaves them.
    Poly p, in_place;
    for (Monomial::Index k = 0; k < 5; ++k) p.terms.add(Monomial::single(k), Num::from_py(py::eval("[]")));
    // Only the first term can be added, so both sums fail at the second term after adding the
    // first.
    p.terms.terms()[0].coeff = Num::of_int(1);
    Poly q;
    for (Monomial::Index k = 0; k < 5; ++k) q.terms.add(Monomial::single(k), Num::of_int(1));
    in_place = p;
    EXPECT_THROW(in_place.add(q), py::error_already_set);
    EXPECT_THROW(zt::reachable::add(p, q), py::error_already_set);
    EXPECT_EQ(text(p), text(in_place));
}

}  // namespace
