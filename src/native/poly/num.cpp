/*
 * Implements the out-of-line parts of Num: conversion to and from Python objects, the number and
 * zero checks, and the arithmetic and comparisons. Each operation first tries a native int64 or
 * double path. When an int result overflows, or an operand is an object, it falls back to the
 * interpreter's number protocol and wraps the result with from_py. Object operands are held as
 * copies or new references before Python code runs. Non-numbers are refused with a
 * SubstituteError.
 */
#include "poly/num.hpp"

#include "interop/numpy_types.hpp"
#include "poly/errors.hpp"

#include <cmath>
#include <limits>

namespace zt {

Num Num::of_obj(py::object value) {
    Num n;
    n.kind_ = Kind::Obj;
    // The Num takes over the reference `value` owned, so its destructor is what releases it.
    n.obj_ = value.release().ptr();
    return n;
}

Num Num::from_py(py::handle value) {
    PyObject* v = value.ptr();
    // Only exact ints and floats go native, so a bool or an int subclass stays an object. Example:
    // 2**63 sets overflow to 1 and falls through to of_obj.
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0) {
            // -1 is also the error return, so a real -1 is told apart by whether an exception is
            // pending.
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            return of_int(x);
        }
    } else if (PyFloat_CheckExact(v)) {
        return of_float(PyFloat_AS_DOUBLE(v));
    }
    return of_obj(py::reinterpret_borrow<py::object>(value));
}

Num& Num::operator=(const Num& other) {
    if (this != &other) {
        // Copying first and then move-assigning releases the old object only after the new value
        // is in place.
        Num copy(other);
        *this = std::move(copy);
    }
    return *this;
}

py::object Num::to_py() const {
    switch (kind_) {
        // Native kinds build a fresh Python object on each call; the object kind gives a new
        // reference to the held one.
        case Kind::Int: return steal_or_throw(PyLong_FromLongLong(i_));
        case Kind::Float: return steal_or_throw(PyFloat_FromDouble(f_));
        case Kind::Obj: break;
    }
    return py::reinterpret_borrow<py::object>(obj_);
}

namespace {

bool is_array(PyObject* v) {
    // numpy arrays (and other array types) expose `ndim`; a 0-d array is a number.
    return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(numpy_types().ndarray));
}

}  // namespace

bool Num::object_is_number(py::handle value) {
    PyObject* v = value.ptr();
    // Builtin ints, floats and complexes, subclasses included, count as numbers without further
    // checks.
    if (PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v)) return true;
    if (is_array(v)) {
        py::object ndim = getattr(v, intern("ndim"));
        // Example: a 0-d array has ndim 0 and counts as a number; an array of shape (3,) has ndim
        // 1 and is refused.
        return ndim.cast<long>() == 0;
    }
    return PyNumber_Check(v) && !PySequence_Check(v);
}

bool Num::is_number() const {
    if (kind_ != Kind::Obj) return true;
    // An array subclass's `ndim` may be Python code that releases this value.
    py::object held = to_py();
    return object_is_number(held);
}

bool Num::object_is_zero() const {
    py::object held = to_py();  // both steps may run Python code that releases this value
    if (!object_is_number(held)) return false;
    PYBIND11_CONSTINIT static zt::GilCache<py::object> zero;
    // The zero int is built once and cached rather than made on every call.
    PyObject* z = zero.get([] { return steal_or_throw(PyLong_FromLong(0)); }).ptr();
    // Equality with int 0 uses the operand's own comparison, so a numpy 0.0 counts as zero.
    const int r = PyObject_RichCompareBool(held.ptr(), z, Py_EQ);
    // A comparison that raises propagates as a Python error instead of counting as nonzero.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void raise_not_a_number(const Num& value) {
    // Only reached with an object-kind Num, since as_obj reads the union's object member.
    std::string type_name = Py_TYPE(value.as_obj().ptr())->tp_name;
    raise_substitute_error("Cannot do arithmetic with a constant of type '" + type_name +
                           "': a whole array or list needs subscripts before it can be combined with numbers "
                           "or decision variables.");
}

namespace {

using Binary = PyObject* (*)(PyObject*, PyObject*);

// The checks and the operation run Python code, which may release what `a`
// and `b` refer to (a coefficient of a polynomial Python can change): the
// operands are held first.
Num object_path(const Num& a, const Num& b, Binary op) {
    const Num x = a, y = b;
    require_numbers(x, y);
    py::object lhs = x.to_py();
    py::object rhs = y.to_py();
    // The result passes through from_py, so an int result that fits becomes native again.
    return Num::from_py(steal_or_throw(op(lhs.ptr(), rhs.ptr())));
}

}  // namespace

Num add(const Num& a, const Num& b) {
    if (a.kind_ == Num::Kind::Int && b.kind_ == Num::Kind::Int) {
        std::int64_t r;
        // The builtin reports overflow instead of wrapping; then control falls to the object path.
        // Example: INT64_MAX + 1 becomes the Python int 2**63, kept as an object.
        if (!__builtin_add_overflow(a.i_, b.i_, &r)) return Num::of_int(r);
    } else if (a.kind_ != Num::Kind::Obj && b.kind_ != Num::Kind::Obj) {
        // An int with a float gives a double, the interpreter also converting the int to float
        // first.
        double x = a.is_int() ? static_cast<double>(a.i_) : a.f_;
        double y = b.is_int() ? static_cast<double>(b.i_) : b.f_;
        return Num::of_float(x + y);
    }
    return object_path(a, b, PyNumber_Add);
}

Num sub(const Num& a, const Num& b) {
    if (a.kind_ == Num::Kind::Int && b.kind_ == Num::Kind::Int) {
        std::int64_t r;
        // On overflow control falls to the object path, as in add.
        if (!__builtin_sub_overflow(a.i_, b.i_, &r)) return Num::of_int(r);
    } else if (a.kind_ != Num::Kind::Obj && b.kind_ != Num::Kind::Obj) {
        double x = a.is_int() ? static_cast<double>(a.i_) : a.f_;
        double y = b.is_int() ? static_cast<double>(b.i_) : b.f_;
        return Num::of_float(x - y);
    }
    return object_path(a, b, PyNumber_Subtract);
}

Num mul(const Num& a, const Num& b) {
    Num r;
    if (mul_natively(a, b, r)) return r;
    return object_path(a, b, PyNumber_Multiply);
}

Num neg(const Num& a) {
    // Negating INT64_MIN does not fit, so that one value goes through the interpreter and becomes
    // a Python int.
    if (a.kind_ == Num::Kind::Int && a.i_ != std::numeric_limits<std::int64_t>::min()) return Num::of_int(-a.i_);
    if (a.kind_ == Num::Kind::Float) return Num::of_float(-a.f_);
    // Held as a copy because is_number may run Python code.
    const Num held = a;
    if (!held.is_number()) raise_not_a_number(held);
    py::object x = held.to_py();
    return Num::from_py(steal_or_throw(PyNumber_Negative(x.ptr())));
}

Num power(const Num& a, const Num& b) {
    // Small non-negative exponents are multiplied out natively; a negative exponent goes to the
    // interpreter, which gives a float.
    if (a.kind_ == Num::Kind::Int && b.kind_ == Num::Kind::Int && b.i_ >= 0 && b.i_ < 64) {
        std::int64_t result = 1, base = a.i_;
        bool overflow = false;
        // Stops at the first overflowing step, and the interpreter then recomputes. Example: 3**4
        // gives 81 after four multiplications; 2**63 overflows at the last one.
        for (std::int64_t e = b.i_; e > 0 && !overflow; --e) overflow = __builtin_mul_overflow(result, base, &result);
        if (!overflow) return Num::of_int(result);
    }
    const Num x = a, y = b;
    require_numbers(x, y);
    py::object lhs = x.to_py();
    py::object rhs = y.to_py();
    // Py_None as the third argument means no modulus, the two-argument pow.
    return Num::from_py(steal_or_throw(PyNumber_Power(lhs.ptr(), rhs.ptr(), Py_None)));
}

Num remainder(const Num& a, const Num& b) {
    // A zero divisor is left to the interpreter to raise ZeroDivisionError, and INT64_MIN % -1 is
    // left out because it overflows in C++.
    if (a.kind_ == Num::Kind::Int && b.kind_ == Num::Kind::Int && b.i_ != 0 &&
        !(a.i_ == std::numeric_limits<std::int64_t>::min() && b.i_ == -1)) {
        std::int64_t r = a.i_ % b.i_;
        // The interpreter's remainder takes the sign of the divisor.
        if (r != 0 && ((r < 0) != (b.i_ < 0))) r += b.i_;
        return Num::of_int(r);
    }
    py::object x = a.to_py();
    py::object y = b.to_py();
    return Num::from_py(steal_or_throw(PyNumber_Remainder(x.ptr(), y.ptr())));
}

bool compare(const Num& a, const Num& b, int op) {
    // Only two ints or two floats compare natively; a NaN makes every ordering and == false and !=
    // true, as in the interpreter.
    if (a.kind_ != Num::Kind::Obj && b.kind_ != Num::Kind::Obj && a.kind_ == b.kind_) {
        if (a.is_int()) {
            switch (op) {
                case Py_LT: return a.i_ < b.i_;
                case Py_LE: return a.i_ <= b.i_;
                case Py_EQ: return a.i_ == b.i_;
                case Py_NE: return a.i_ != b.i_;
                case Py_GT: return a.i_ > b.i_;
                case Py_GE: return a.i_ >= b.i_;
            }
        } else {
            switch (op) {
                case Py_LT: return a.f_ < b.f_;
                case Py_LE: return a.f_ <= b.f_;
                case Py_EQ: return a.f_ == b.f_;
                case Py_NE: return a.f_ != b.f_;
                case Py_GT: return a.f_ > b.f_;
                case Py_GE: return a.f_ >= b.f_;
            }
        }
    }
    // Mixed int and float comparisons are exact in the interpreter, so they go
    // through it rather than through a lossy conversion.
    py::object x = a.to_py();
    py::object y = b.to_py();
    // A rich comparison can return a non-bool object, so its truth value is taken.
    return truth(steal_or_throw(PyObject_RichCompare(x.ptr(), y.ptr(), op)));
}

std::int64_t Num::to_index() const {
    if (kind_ == Kind::Int) return i_;
    py::object value = to_py();
    // Other kinds go through int(), which truncates a float toward zero: 2.7 gives 2, -2.7 gives
    // -2.
    py::object as_int = steal_or_throw(PyNumber_Long(value.ptr()));
    long long r = PyLong_AsLongLong(as_int.ptr());
    // A value beyond the int64 range leaves OverflowError pending, which is raised here.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

double Num::to_double() const {
    if (kind_ == Kind::Float) return f_;
    if (kind_ == Kind::Int) return static_cast<double>(i_);
    py::object held = to_py();  // `__float__` may release this value
    double r = PyFloat_AsDouble(held.ptr());
    // -1.0 is also the error return, so a pending exception decides whether it is real.
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

}  // namespace zt
