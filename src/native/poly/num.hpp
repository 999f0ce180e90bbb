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

    Num() : kind_(Kind::Int), i_(0) {}
    static Num of_int(std::int64_t v) {
        Num n;
        n.i_ = v;
        return n;
    }
    static Num of_float(double v) {
        Num n;
        n.kind_ = Kind::Float;
        n.f_ = v;
        return n;
    }
    // Exact int and float objects become native values; every other object
    // (numpy scalars, big ints, bools, arrays, ...) is kept as it is.
    static Num from_py(py::handle value);

    Num(const Num& other);
    Num(Num&& other) noexcept;
    Num& operator=(const Num& other);
    Num& operator=(Num&& other) noexcept;
    ~Num();

    Kind kind() const { return kind_; }
    bool is_int() const { return kind_ == Kind::Int; }
    bool is_float() const { return kind_ == Kind::Float; }
    bool is_obj() const { return kind_ == Kind::Obj; }
    std::int64_t as_int() const { return i_; }
    double as_float() const { return f_; }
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

    friend Num add(const Num& a, const Num& b);
    friend Num sub(const Num& a, const Num& b);
    friend Num mul(const Num& a, const Num& b);
    friend Num neg(const Num& a);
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
    static Num of_obj(py::object value);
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

}  // namespace zt
