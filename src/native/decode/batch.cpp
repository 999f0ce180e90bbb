#include "decode/batch.hpp"

#include <algorithm>
#include <limits>

namespace zt::decode {

void BatchPlan::clear() {
    terms_.clear();
    factors_.clear();
    width_ = 0;
}

bool BatchPlan::add(const SubstitutedExpr& expr, FlatPoly& out) {
    out = FlatPoly{};
    if (!plain_constant(expr, out.constant)) return false;
    out.has_terms = true;
    out.first = static_cast<std::uint32_t>(terms_.size());
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    const bool plain = for_each_plain_term(expr, [&](double coeff, const Monomial::Index* factors, std::uint32_t n) {
        const std::size_t start = factors_.size();
        if (terms_.size() + 1 >= kMax || start + n >= kMax) return false;
        for (std::uint32_t k = 0; k < n; ++k) {
            if (factors[k] < 0 || static_cast<std::uint64_t>(factors[k]) >= kMax) return false;
            factors_.push_back(static_cast<std::uint32_t>(factors[k]));
            width_ = std::max(width_, static_cast<std::size_t>(factors[k]) + 1);
        }
        terms_.push_back({coeff, static_cast<std::uint32_t>(start), n});
        return true;
    });
    out.last = static_cast<std::uint32_t>(terms_.size());
    return plain;
}

void BatchPlan::evaluate(const FlatPoly& poly, const double* table, std::size_t stride, std::size_t count,
                         double* out) const {
    std::fill(out, out + count, poly.constant);
    std::vector<double> value(count);
    std::size_t work = 0;
    for (std::uint32_t t = poly.first; t < poly.last; ++t) {
        check_signals(work, count);
        const TermRef& term = terms_[t];
        const std::uint32_t* f = factors_.data() + term.start;
        const double c = term.coeff;
        // The common shapes get loops the compiler can vectorise; every shape
        // multiplies in the same order: 1.0, the factors left to right, then
        // the coefficient on the left, then the addition.
        switch (term.size) {
            case 0:
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * 1.0;
                break;
            case 1: {
                const double* x = table + f[0] * stride;
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * (1.0 * x[b]);
                break;
            }
            case 2: {
                const double* x = table + f[0] * stride;
                const double* y = table + f[1] * stride;
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * ((1.0 * x[b]) * y[b]);
                break;
            }
            default: {
                std::fill(value.begin(), value.end(), 1.0);
                for (std::uint32_t k = 0; k < term.size; ++k) {
                    const double* x = table + f[k] * stride;
                    for (std::size_t b = 0; b < count; ++b) value[b] = value[b] * x[b];
                }
                for (std::size_t b = 0; b < count; ++b) out[b] = out[b] + c * value[b];
            }
        }
    }
}

void SampleBlock::reset(std::size_t width, std::size_t stride) {
    width_ = width;
    stride_ = stride;
    count_ = 0;
    table_.assign(width * stride, 0.0);
}

void SampleBlock::clear() {
    std::fill(table_.begin(), table_.end(), 0.0);
    count_ = 0;
}

bool SampleBlock::add(PyObject* dict) {
    const std::size_t column = count_;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    bool ok = true;
    while (ok && PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) && !PyBool_Check(key)) {
            ok = false;
            break;
        }
        double v;
        if (!plain_double(value, v)) {
            ok = false;
            break;
        }
        int overflow = 0;
        const long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || index < 0 || static_cast<std::uint64_t>(index) >= width_) continue;
        table_[static_cast<std::size_t>(index) * stride_ + column] = v;
    }
    if (!ok) {
        for (std::size_t i = 0; i < width_; ++i) table_[i * stride_ + column] = 0.0;
        return false;
    }
    ++count_;
    return true;
}

double builtin_float_sum(const double* values, std::size_t n) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += values[i];
    return total;
}

}  // namespace zt::decode
