#include "engine/operations.hpp"

#include "engine/types.hpp"
#include "engine/variables.hpp"
#include "poly/errors.hpp"

#include <cmath>
#include <complex>

namespace zt::engine {

// ---------------------------------------------------------------------------
// Operands
// ---------------------------------------------------------------------------

[[noreturn]] void needs_constant(const char* what, py::handle node) {
    raise_substitute_error(std::string(what) + " works on constants, but `" + str_text(node) +
                           "` holds decision variables.");
}

// The constant of an operand that must be a number: an operation with no
// polynomial form (a unary function, a remainder, an exponent, a subscript, a
// bound) cannot take decision variables, and reading only the constant part
// would silently drop them. Terms whose coefficient is zero carry no variable.
const Num& constant_operand(const Value& v, const char* what, py::handle node) {
    if (v.has_nonzero_term()) needs_constant(what, node);
    return v.constant();
}

// A subscript or a range bound as an integer. Texts are refused rather than
// parsed: "3" is no number in a model.
std::int64_t index_operand(const Value& v, const std::string& what, py::handle node) {
    const Num& value = constant_operand(v, what.c_str(), node);
    if (!value.is_number()) {
        raise_substitute_error(what + " (`" + str_text(node) + "`) is " + str_text(py::repr(value.to_py())) + " (" +
                               Py_TYPE(value.as_obj().ptr())->tp_name + "), not a number.");
    }
    return value.to_index();
}

Value eval_unary(Step* s, const Value& operand, Ctx& ctx) {
    const Num& constant = constant_operand(operand, "A unary function", s->kids[0]->node);
    py::handle kind = s->as<UnaryStep>().kind;
    py::object value;
    if (s->exact && Py_TYPE(kind.ptr()) == Py_TYPE(types().member(Kind::Ceil))) {
        value = unary_operation(kind, constant.to_double());
    } else {
        PythonCall call(ctx);
        value = s->exact ? unary_operation(kind, constant.to_double())
                         : getattr(s->node, intern("operation"))(constant.to_py());
    }
    return Value(Num::from_py(value));
}

// `left` op `right`, into `right`.
void eval_binary(Step* s, Value&& left, Value& right) {
    const Kind kind = s->as<KindStep>().kind;
    if (kind == Kind::Pow) {
        Poly p = std::move(left).into_poly();
        p.power(constant_operand(right, "An exponent", s->kids[1]->node));
        right = Value::of_poly(std::move(p));
        return;
    }
    if (kind == Kind::Mod) {
        const Num& dividend = constant_operand(left, "A remainder", s->kids[0]->node);
        const Num& divisor = constant_operand(right, "A remainder", s->kids[1]->node);
        right.set(remainder(dividend, divisor));
        return;
    }
    raise_substitute_error("Unknown BinaryOpeKind");
}

bool compare_sides(Step* s, const Value& left, const Value& right) {
    if (left.has_terms()) needs_constant("A condition", s->kids[0]->node);
    if (right.has_terms()) needs_constant("A condition", s->kids[1]->node);
    const CompareStep& c = s->as<CompareStep>();
    switch (c.kind) {
        case Kind::Eq: return compare(left.constant(), right.constant(), Py_EQ);
        case Kind::Le: return compare(left.constant(), right.constant(), Py_LE);
        case Kind::Ge: return compare(left.constant(), right.constant(), Py_GE);
        case Kind::Ne: return compare(left.constant(), right.constant(), Py_NE);
        case Kind::Lt: return compare(left.constant(), right.constant(), Py_LT);
        default: break;
    }
    raise_substitute_error(c.constraint ? "Unknown ConstraintKind" : "Unknown OtherConstraintKind");
}

namespace {
[[noreturn]] void integer_of_special(double v) {
    if (std::isnan(v)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    raise(PyExc_OverflowError, "cannot convert float infinity to integer");
}
py::object to_int(double v) {
    if (!std::isfinite(v)) integer_of_special(v);
    return steal_or_throw(PyLong_FromDouble(v));
}
py::object logarithm(double v, double (*fn)(double)) {
    if (std::isnan(v) || (std::isinf(v) && v > 0)) return py::float_(v);
    if (!(v > 0)) raise(PyExc_ValueError, "math domain error");
    return py::float_(fn(v));
}
}  // namespace

py::object unary_operation(py::handle kind, double value) {
    switch (resolve_kind(kind, NodeKind::Unary)) {
        case Kind::Ceil: return to_int(std::isfinite(value) ? std::ceil(value) : value);
        case Kind::Floor: return to_int(std::isfinite(value) ? std::floor(value) : value);
        case Kind::Round: return to_int(std::isfinite(value) ? std::nearbyint(value) : value);
        case Kind::Abs: return py::float_(std::fabs(value));
        case Kind::Ln: return logarithm(value, [](double x) { return std::log(x); });
        case Kind::Log10: return logarithm(value, [](double x) { return std::log10(x); });
        case Kind::Log2: return logarithm(value, [](double x) { return std::log2(x); });
        default: break;
    }
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object binary_operation(py::handle kind, double left, double right) {
    const Kind k = resolve_kind(kind, NodeKind::Binary);
    if (k == Kind::Pow) {
        // In complex numbers on purpose: a negative base to a fractional power is its principal root
        // ((-8) ** (1/3) is 1+1.732j), not an error or NaN; a result with no imaginary part is a float.
        std::complex<double> r = std::pow(std::complex<double>(left, 0.0), std::complex<double>(right, 0.0));
        if (r.imag() == 0.0) return py::float_(r.real());
        return steal_or_throw(PyComplex_FromDoubles(r.real(), r.imag()));
    }
    if (k == Kind::Mod) return py::float_(std::fmod(left, right));
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

}  // namespace zt::engine
