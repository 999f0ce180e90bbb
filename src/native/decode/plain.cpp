#include "decode/plain.hpp"

#include <algorithm>

namespace zt::decode {

bool plain_double(PyObject* value, double& out) {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value) || PyBool_Check(value)) {
        // The interpreter's own int-to-float conversion (correctly rounded);
        // an int beyond the double range raises there, so it is not plain.
        out = PyLong_AsDouble(value);
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

bool PlainSample::read(PyObject* dict) {
    dense_.clear();
    sparse_.clear();
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    // Indices beyond this bound are kept aside, so a stray huge index cannot
    // make the dense table huge.
    const std::uint64_t dense_limit = 4 * static_cast<std::uint64_t>(n) + 64;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) && !PyBool_Check(key)) return false;
        double v;
        if (!plain_double(value, v)) return false;
        int overflow = 0;
        const long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow != 0) continue;  // no polynomial index is that large
        if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (index >= 0 && static_cast<std::uint64_t>(index) < dense_limit) {
            if (static_cast<std::size_t>(index) >= dense_.size()) dense_.resize(static_cast<std::size_t>(index) + 1, 0.0);
            dense_[static_cast<std::size_t>(index)] = v;
        } else {
            sparse_[index] = v;
        }
    }
    return true;
}

const Poly* native_poly(py::handle obj) {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(py::type::of<SubstitutedExpr>().ptr());
    if (Py_TYPE(obj.ptr()) != type) return nullptr;
    const SubstitutedExpr& expr = obj.cast<const SubstitutedExpr&>();
    return expr.coeff_dict ? nullptr : &expr.poly;
}

bool plain_numbers(const Poly& poly) {
    if (poly.constant.is_obj()) return false;
    return std::none_of(poly.terms.terms().begin(), poly.terms.terms().end(),
                        [](const Term& t) { return t.coeff.is_obj(); });
}

namespace {

// Both readings of the sample share these steps. `get(index, out)` returns
// false for a value that is not a plain number. Signals are checked every so
// many terms, so long loops answer Ctrl-C; a handler may change the
// polynomial, so terms are reached by position and the size is read again.
template <class Get>
std::optional<double> plain_value_with(const Poly& poly, Get&& get) {
    const Num& constant = poly.constant;
    double result = constant.is_int() ? static_cast<double>(constant.as_int()) : constant.as_float();
    const std::vector<Term>& terms = poly.terms.terms();
    std::size_t countdown = std::size_t{1} << 16;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const Term& term = terms[t];
        if (term.coeff.is_obj()) return std::nullopt;
        double value = 1.0;
        for (Monomial::Index index : term.key) {
            double factor;
            if (!get(index, factor)) return std::nullopt;
            value = value * factor;
        }
        const double coeff = term.coeff.is_int() ? static_cast<double>(term.coeff.as_int()) : term.coeff.as_float();
        result = result + coeff * value;
        if (--countdown == 0) {
            countdown = std::size_t{1} << 16;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
    return result;
}

// numpy's pairwise summation: runs of fewer than 8 are summed in order, runs
// up to 128 in eight interleaved partial sums, longer runs split in two at a
// multiple of 8.
double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

}  // namespace

std::optional<double> plain_value(const Poly& poly, const PlainSample& sample) {
    return plain_value_with(poly, [&](Monomial::Index index, double& out) {
        out = sample.at(index);
        return true;
    });
}

std::optional<double> plain_value(const Poly& poly, PyObject* dict) {
    // A dict lookup may run a key's own comparison, which may change the
    // polynomial: the terms are read from a copy.
    const Poly copy = poly;
    return plain_value_with(copy, [&](Monomial::Index index, double& out) {
        py::object key = steal_or_throw(PyLong_FromLongLong(index));
        PyObject* value = PyDict_GetItemWithError(dict, key.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            out = 0.0;
            return true;
        }
        return plain_double(value, out);
    });
}

double numpy_sum(const double* values, std::size_t n) {
    // The reduction starts from the identity 0.0 and adds the pairwise sum.
    return 0.0 + pairwise(values, n);
}

}  // namespace zt::decode
