// Num: native int64 and double values, any other Python object held by
// reference; copies, moves and destruction keep the reference counts exact.
#include "poly/num.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace py = pybind11;
using zt::Num;

namespace {

// Copies and moves read only the member the tag names: reading another member
// of the union is undefined, which constant evaluation refuses to compile.
constexpr double copied_float() {
    const Num a = Num::of_float(2.5);
    Num b(a);
    Num c(std::move(b));
    Num d;
    d = std::move(c);
    return d.as_float();
}
static_assert(copied_float() == 2.5);

// Moving an int onto a Num that held a float must switch the member the tag names; a misread would
// fail the static_assert at compile time.
constexpr std::int64_t copied_int() {
    Num a = Num::of_int(-7);
    Num b = Num::of_float(1.0);
    b = std::move(a);
    return Num(b).as_int();
}
static_assert(copied_int() == -7);

Py_ssize_t refs(py::handle o) { return Py_REFCNT(o.ptr()); }

// The count above base is the number of Nums holding big. Self-assignment and reassigning the same
// object keep the count. A move onto a holder of the same object drops one, because the two
// references become one.
TEST(NumReferences, CopiesMovesAndDestructionBalance) {
    py::object big = py::eval("2 ** 100");  // no int64: held as an object
    const Py_ssize_t base = refs(big);
    {
        Num a = Num::from_py(big);
        ASSERT_TRUE(a.is_obj());
        EXPECT_EQ(refs(big), base + 1);
        Num b(a);
        EXPECT_EQ(refs(big), base + 2);
        Num c(std::move(b));
        EXPECT_EQ(refs(big), base + 2);
        EXPECT_TRUE(b.is_int());  // a moved-from Num holds nothing
        c = a;                   // the same object again
        EXPECT_EQ(refs(big), base + 2);
        c = c;
        EXPECT_EQ(refs(big), base + 2);
        c = Num::of_float(1.5);  // replacing the object releases it
        EXPECT_EQ(refs(big), base + 1);
        c = a;
        EXPECT_EQ(refs(big), base + 2);
        c = std::move(a);  // a move onto a holder of the same object
        EXPECT_EQ(refs(big), base + 1);
        EXPECT_TRUE(c.as_obj().is(big));
    }
    // Leaving the scope destroys a, b and c, so every reference taken is returned.
    EXPECT_EQ(refs(big), base);
}

// The finalizer reads slot through to_py while the old object is released, and it sees the new
// value. So the slot is updated before the old reference is dropped, both for move assignment from
// a temporary and for copy assignment from a const Num.
TEST(NumReferences, AReleasedObjectsFinalizerSeesTheNewValue) {
    std::string seen;
    Num slot;
    py::dict ns;
    ns["look"] = py::cpp_function([&] { seen = py::repr(slot.to_py()).cast<std::string>(); });
    py::exec("class Dying:\n    def __del__(self): look()\n", ns);
    slot = Num::from_py(ns["Dying"]());
    slot = Num::of_int(5);
    EXPECT_EQ(seen, "5");
    slot = Num::from_py(ns["Dying"]());
    const Num half = Num::of_float(0.5);
    slot = half;
    EXPECT_EQ(seen, "0.5");
}

// Fraction results stay objects through add and mul. After 100 rounds only x's own reference
// remains, so every temporary released its reference.
TEST(NumReferences, ArithmeticOnObjectsLeaksNothing) {
    py::object third = py::eval("__import__('fractions').Fraction(1, 3)");
    const Py_ssize_t base = refs(third);
    {
        const Num x = Num::from_py(third);
        for (int i = 0; i < 100; ++i) {
            Num sum = zt::add(x, Num::of_int(i));
            Num product = zt::mul(sum, x);
            EXPECT_TRUE(product.is_obj());
            EXPECT_TRUE(zt::compare(zt::sub(product, product), Num::of_int(0), Py_EQ));
        }
        EXPECT_EQ(refs(third), base + 1);
    }
    EXPECT_EQ(refs(third), base);
}

// Floats are compared by their bits, so -0.0 keeps its sign and NaN, which never equals itself,
// still matches. The int is the int64 minimum, and objects must be the very same object.
TEST(NumCopies, KeepKindAndExactValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Num& n : {Num::of_int(std::numeric_limits<std::int64_t>::min()), Num::of_float(-0.0), Num::of_float(nan),
                         Num::from_py(py::str("text"))}) {
        Num copy(n);
        Num assigned;
        assigned = n;
        for (const Num* c : {&copy, &assigned}) {
            ASSERT_EQ(c->kind(), n.kind());
            if (n.is_int()) {
                EXPECT_EQ(c->as_int(), n.as_int());
            } else if (n.is_float()) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(c->as_float()), std::bit_cast<std::uint64_t>(n.as_float()));
            } else {
                EXPECT_TRUE(c->as_obj().is(n.as_obj()));
            }
        }
    }
}

struct ArithmeticCase {
    Num (*op)(const Num&, const Num&);
    const char* a;  // Python expressions
    const char* b;
    Num::Kind kind;
    const char* result;  // repr of the result
};

class NumArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(NumArithmetic, FollowsTheInterpreter) {
    const ArithmeticCase c = GetParam();
    Num r = c.op(Num::from_py(py::eval(c.a)), Num::from_py(py::eval(c.b)));
    EXPECT_EQ(r.kind(), c.kind) << c.a << ", " << c.b;
    EXPECT_EQ(py::repr(r.to_py()).cast<std::string>(), c.result) << c.a << ", " << c.b;
}

// Both kind and repr are checked. Results that fit int64 come back as Int even from objects: 2**64
// + -2**64 is Int 0, and 2**62 * -2 is exactly the int64 minimum. -2**63 - 1 overflows into Obj.
// True + True is Int 2, and -7.5 % 2 gives 0.5, as in Python.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NumArithmetic,
    ::testing::Values(ArithmeticCase{zt::add, "2", "3", Num::Kind::Int, "5"},
                      ArithmeticCase{zt::add, "2", "0.5", Num::Kind::Float, "2.5"},
                      ArithmeticCase{zt::mul, "0.1", "3", Num::Kind::Float, "0.30000000000000004"},
                      ArithmeticCase{zt::sub, "-2**63", "1", Num::Kind::Obj, "-9223372036854775809"},
                      ArithmeticCase{zt::mul, "2**62", "-2", Num::Kind::Int, "-9223372036854775808"},
                      ArithmeticCase{zt::add, "2**64", "-2**64", Num::Kind::Int, "0"},
                      ArithmeticCase{zt::mul, "__import__('fractions').Fraction(1, 3)", "3", Num::Kind::Obj,
                                     "Fraction(1, 1)"},
                      ArithmeticCase{zt::add, "True", "True", Num::Kind::Int, "2"},
                      ArithmeticCase{zt::power, "2", "0.5", Num::Kind::Float, "1.4142135623730951"},
                      ArithmeticCase{zt::remainder, "-7.5", "2", Num::Kind::Float, "0.5"}));

TEST(NumCompare, MixedIntAndFloatIsExact) {
    // 2**53 + 1 is no double: a lossy conversion would call them equal.
    const Num i = Num::of_int((std::int64_t{1} << 53) + 1);
    const Num f = Num::of_float(static_cast<double>(std::int64_t{1} << 53));
    EXPECT_FALSE(zt::compare(i, f, Py_EQ));
    EXPECT_TRUE(zt::compare(i, f, Py_GT));
    // NaN never equals itself, while Fraction(1, 2) equals the float 0.5 exactly.
    EXPECT_FALSE(zt::compare(Num::of_float(std::nan("")), Num::of_float(std::nan("")), Py_EQ));
    EXPECT_TRUE(
        zt::compare(Num::from_py(py::eval("__import__('fractions').Fraction(1, 2)")), Num::of_float(0.5), Py_EQ));
}

TEST(NumNegation, OfTheSmallestIntLeavesTheNativeRange) {
    // -(-2**63) is 2**63, one past the int64 maximum of 2**63 - 1, so the result is held as an
    // object.
    Num r = zt::neg(Num::of_int(std::numeric_limits<std::int64_t>::min()));
    ASSERT_TRUE(r.is_obj());
    EXPECT_EQ(py::repr(r.to_py()).cast<std::string>(), "9223372036854775808");
}

}  // namespace
