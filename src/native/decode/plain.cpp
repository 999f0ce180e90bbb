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
    return read_plain_entries(dict, [&](Monomial::Index index, double v) {
        if (index >= 0 && static_cast<std::uint64_t>(index) < dense_limit) {
            if (static_cast<std::size_t>(index) >= dense_.size())
                dense_.resize(static_cast<std::size_t>(index) + 1, 0.0);
            dense_[static_cast<std::size_t>(index)] = v;
        } else {
            sparse_[index] = v;
        }
    });
}

namespace {

PyTypeObject* substituted_type() {
    PYBIND11_CONSTINIT static zt::GilCache<py::object> type;
    return reinterpret_cast<PyTypeObject*>(type.get([] { return py::object(py::type::of<SubstitutedExpr>()); }).ptr());
}

}  // namespace

void load_caches() { substituted_type(); }

const SubstitutedExpr* native_expr(py::handle obj) {
    if (Py_TYPE(obj.ptr()) != substituted_type()) return nullptr;
    return &obj.cast<const SubstitutedExpr&>();
}

bool has_terms(const SubstitutedExpr& expr) {
    return expr.coeff_dict ? PyDict_GET_SIZE(expr.coeff_dict.ptr()) > 0 : expr.poly.has_terms();
}

bool plain_constant(const SubstitutedExpr& expr, double& out) {
    const Num& c = expr.poly.constant;
    if (c.is_obj()) return false;
    out = c.is_int() ? static_cast<double>(c.as_int()) : c.as_float();
    return true;
}

namespace {

// The native terms, reached by position with the size read again: a signal
// handler may change the polynomial. The visitor runs no Python code, so the
// factors are handed over in place.
bool native_terms(const Poly& poly, TermVisitor visit, void* state) {
    std::size_t work = 0;
    for (std::size_t t = 0; t < poly.terms.size(); ++t) {
        const Term& term = poly.terms.terms()[t];
        if (term.coeff.is_obj()) return false;
        const double coeff = term.coeff.is_int() ? static_cast<double>(term.coeff.as_int()) : term.coeff.as_float();
        if (!visit(state, coeff, term.key.begin(), term.key.size())) return false;
        check_signals(work);
    }
    return true;
}

// The dict Python holds, in its order, each key's factors in the tuple's
// order, through the dict's own item iterator as Python's loop reads it: the
// iterator holds the dict (which may be replaced meanwhile), and each item
// holds its key and value while they are used.
bool dict_terms(py::handle coeff, TermVisitor visit, void* state) {
    py::object items = iterate(steal_or_throw(PyObject_CallMethodNoArgs(coeff.ptr(), intern("items"))));
    std::vector<Monomial::Index> factors;
    std::size_t work = 0;
    while (py::object item = next_item(items)) {
        PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
        double c;
        if (!PyTuple_CheckExact(key) || !plain_double(PyTuple_GET_ITEM(item.ptr(), 1), c)) return false;
        const Py_ssize_t n = PyTuple_GET_SIZE(key);
        factors.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* index = PyTuple_GET_ITEM(key, i);
            if (!PyLong_CheckExact(index)) return false;
            int overflow = 0;
            factors[static_cast<std::size_t>(i)] = PyLong_AsLongLongAndOverflow(index, &overflow);
            if (overflow != 0) return false;
        }
        if (!visit(state, c, factors.data(), static_cast<std::uint32_t>(n))) return false;
        check_signals(work);
    }
    return true;
}

}  // namespace

bool for_each_plain_term(const SubstitutedExpr& expr, TermVisitor visit, void* state) {
    if (expr.coeff_dict) {
        const py::object held = expr.coeff_dict;  // the walk keeps the dict it started on
        return dict_terms(held, visit, state);
    }
    return native_terms(expr.poly, visit, state);
}

namespace {

// The pairwise summation numpy's `add` reduction runs over a contiguous
// float64 array (what `np.sum` of such an array does): runs of fewer than 8
// are summed in order, runs up to 128 in eight interleaved partial sums,
// longer runs split in two at a multiple of 8. Checked bit for bit against
// numpy 2.4.6, the version pyproject.toml pins:
// tests/py/core/decode/test_native_evaluation.py compares the violations
// summed here with numpy's over up to 200 rows, so a numpy that sums
// otherwise fails there.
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

std::optional<double> plain_value(const SubstitutedExpr& expr, const PlainSample& sample) {
    double result;
    if (!plain_constant(expr, result)) return std::nullopt;
    const bool plain = for_each_plain_term(expr, [&](double coeff, const Monomial::Index* factors, std::uint32_t n) {
        double value = 1.0;
        for (std::uint32_t k = 0; k < n; ++k) value = value * sample.at(factors[k]);
        result = result + coeff * value;
        return true;
    });
    if (!plain) return std::nullopt;
    return result;
}

double numpy_sum(const double* values, std::size_t n) {
    // The reduction starts from the identity 0.0 and adds the pairwise sum.
    return 0.0 + pairwise(values, n);
}

}  // namespace zt::decode
