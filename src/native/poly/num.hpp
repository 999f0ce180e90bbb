// A coefficient or constant of a polynomial: a native int64 or double where the
// value fits, any other Python object otherwise. Arithmetic follows the
// interpreter exactly: int stays int (overflowing into a Python int, never
// wrapping), int with float gives float, and anything else goes through the
// interpreter's own number protocol.
#pragma once

#include "interop/py.hpp"

#include <cstdint>

namespace zt {

class Num {
public:
    enum class Kind : std::uint8_t { Int, Float, Obj };

    constexpr Num() : kind_(Kind::Int), i_(0) {}
    static constexpr Num of_int(std::int64_t v) {
        Num n;
        n.i_ = v;
        return n;
    }
    static constexpr Num of_float(double v) {
        Num n;
        n.kind_ = Kind::Float;
        n.f_ = v;
        return n;
    }
    // Exact int and float objects become native values; every other object
    // (numpy scalars, big ints, bools, arrays, ...) is kept as it is.
    static Num from_py(py::handle value);

    // Copies and moves read only the member the tag names (reading another
    // member of the union is undefined). A copy holds a reference of its own.
    constexpr Num(const Num& other) : kind_(other.kind_), i_(0) {
        take_value(other);
        if (kind_ == Kind::Obj) Py_INCREF(obj_);
    }
    constexpr Num(Num&& other) noexcept : kind_(other.kind_), i_(0) {
        take_value(other);
        other.kind_ = Kind::Int;
        other.i_ = 0;
    }
    // Assignments release the old object only once the new value is in place:
    // releasing it may run Python code (its finalizer) that reads this value.
    Num& operator=(const Num& other);
    // Inlined: the native loops assign a coefficient per term.
    [[gnu::always_inline]] constexpr Num& operator=(Num&& other) noexcept {
        if (this != &other) {
            PyObject* old = kind_ == Kind::Obj ? obj_ : nullptr;
            kind_ = other.kind_;
            take_value(other);
            other.kind_ = Kind::Int;
            other.i_ = 0;
            if (old) Py_DECREF(old);
        }
        return *this;
    }
    constexpr ~Num() {
        if (kind_ == Kind::Obj) Py_DECREF(obj_);
    }

    constexpr Kind kind() const { return kind_; }
    constexpr bool is_int() const { return kind_ == Kind::Int; }
    constexpr bool is_float() const { return kind_ == Kind::Float; }
    constexpr bool is_obj() const { return kind_ == Kind::Obj; }
    constexpr std::int64_t as_int() const { return i_; }
    constexpr double as_float() const { return f_; }
    py::handle as_obj() const { return obj_; }

    // True for a number equal to 0 (an int, a float, a numpy scalar, ...):
    // multiplying by it adds no terms, whatever the number's type, so a zero
    // read from a numpy array acts as a plain 0 does.
    bool is_exact_zero() const {
        if (kind_ == Kind::Int) return i_ == 0;
        if (kind_ == Kind::Float) return f_ == 0.0;
        return object_is_zero();
    }
    // False for a value that arithmetic must refuse (a list or an array of one
    // or more dimensions, a text, ...).
    bool is_number() const;

    py::object to_py() const;

    // The arithmetic holds its own references to object operands before it
    // runs any Python code, so that code may release what `a` and `b` refer to.
    friend Num add(const Num& a, const Num& b);
    friend Num sub(const Num& a, const Num& b);
    friend Num mul(const Num& a, const Num& b);
    friend Num neg(const Num& a);
    // `a * b` into `out` when that stays native (two ints whose product fits,
    // or a double): the value `mul` gives, computed inline, with no Python
    // code run. False, with `out` unchanged, otherwise.
    friend bool mul_natively(const Num& a, const Num& b, Num& out) {
        if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) {
            std::int64_t r;
            if (__builtin_mul_overflow(a.i_, b.i_, &r)) return false;
            out = of_int(r);
            return true;
        }
        if (a.kind_ == Kind::Obj || b.kind_ == Kind::Obj) return false;
        const double x = a.kind_ == Kind::Int ? static_cast<double>(a.i_) : a.f_;
        const double y = b.kind_ == Kind::Int ? static_cast<double>(b.i_) : b.f_;
        out = of_float(x * y);
        return true;
    }
    friend Num power(const Num& a, const Num& b);
    friend Num remainder(const Num& a, const Num& b);
    // Rich comparison (Py_LT, Py_LE, Py_EQ, ...) with the interpreter's meaning.
    friend bool compare(const Num& a, const Num& b, int op);

    // `int(value)` truncating toward zero, as a native int64.
    std::int64_t to_index() const;
    // The value as a double, as the interpreter's float() gives it.
    double to_double() const;

private:
    Kind kind_;
    union {
        std::int64_t i_;
        double f_;
        PyObject* obj_;  // owned reference when kind_ == Obj
    };
    // Sets the member `kind_` names from the same member of `other`.
    constexpr void take_value(const Num& other) {
        switch (kind_) {
            case Kind::Int: i_ = other.i_; break;
            case Kind::Float: f_ = other.f_; break;
            case Kind::Obj: obj_ = other.obj_; break;
        }
    }
    static Num of_obj(py::object value);
    static bool object_is_number(py::handle value);
    bool object_is_zero() const;
};

Num add(const Num& a, const Num& b);
Num sub(const Num& a, const Num& b);
Num mul(const Num& a, const Num& b);
Num neg(const Num& a);
Num power(const Num& a, const Num& b);
Num remainder(const Num& a, const Num& b);
bool compare(const Num& a, const Num& b, int op);

// Raised when a non-numeric constant would be combined with something else.
[[noreturn]] void raise_not_a_number(const Num& value);

// Refuses to combine two constants unless both are numbers (a whole array or
// list is not). Native ints and floats are numbers without asking.
inline void require_numbers(const Num& a, const Num& b) {
    if (a.is_obj() && !a.is_number()) raise_not_a_number(a);
    if (b.is_obj() && !b.is_number()) raise_not_a_number(b);
}

}  // namespace zt
