#include "poly/poly.hpp"

#include "poly/errors.hpp"

#include <cmath>

namespace zt {

std::ptrdiff_t TermMap::locate(const Monomial& key) const {
    if (slots_.empty()) {
        for (std::size_t i = 0; i < terms_.size(); ++i)
            if (terms_[i].key == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = key.hash() & mask;; s = (s + 1) & mask) {
        std::uint32_t slot = slots_[s];
        if (slot == 0) return -1;
        if (terms_[slot - 1].key == key) return slot - 1;
    }
}

void TermMap::rebuild_index(std::size_t capacity) {
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < terms_.size(); ++i) {
        std::size_t s = terms_[i].key.hash() & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
}

void TermMap::index_new_term() {
    const std::size_t n = terms_.size();
    if (slots_.empty()) {
        if (n >= kIndexFrom) rebuild_index(32);
        return;
    }
    if (n * 2 > slots_.size()) {
        rebuild_index(slots_.size() * 2);
        return;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = terms_.back().key.hash() & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(n);
}

void TermMap::add(Monomial&& key, const Num& coeff) {
    std::ptrdiff_t at = locate(key);
    if (at >= 0) {
        terms_[at].coeff = zt::add(terms_[at].coeff, coeff);
        return;
    }
    terms_.push_back(Term{std::move(key), coeff});
    index_new_term();
}

void TermMap::add(const Monomial& key, const Num& coeff) { add(Monomial(key), coeff); }

std::size_t TermMap::place(Monomial&& key, const Num& coeff, bool& added) {
    std::ptrdiff_t at = locate(key);
    added = at < 0;
    if (at >= 0) return static_cast<std::size_t>(at);
    terms_.push_back(Term{std::move(key), coeff});
    index_new_term();
    return terms_.size() - 1;
}

void TermMap::set(Monomial&& key, Num&& coeff) {
    std::ptrdiff_t at = locate(key);
    if (at >= 0) {
        terms_[at].coeff = std::move(coeff);
        return;
    }
    terms_.push_back(Term{std::move(key), std::move(coeff)});
    index_new_term();
}

const Num* TermMap::find(const Monomial& key) const {
    std::ptrdiff_t at = locate(key);
    return at >= 0 ? &terms_[at].coeff : nullptr;
}

namespace {
void require_numbers(const Poly& a, const Poly& b) {
    if (!a.constant.is_number()) raise_not_a_number(a.constant);
    if (!b.constant.is_number()) raise_not_a_number(b.constant);
}
}  // namespace

void Poly::add(const Poly& other) {
    require_numbers(*this, other);
    for (const Term& t : other.terms.terms()) terms.add(t.key, t.coeff);
    constant = zt::add(constant, other.constant);
}

void Poly::subtract(const Poly& other) {
    require_numbers(*this, other);
    for (const Term& t : other.terms.terms()) terms.add(t.key, neg(t.coeff));
    constant = zt::sub(constant, other.constant);
}

void Poly::scale(const Num& factor) {
    if (!constant.is_number()) raise_not_a_number(constant);
    if (!factor.is_number()) raise_not_a_number(factor);
    for (Term& t : terms.terms()) t.coeff = zt::mul(t.coeff, factor);
    constant = zt::mul(constant, factor);
}

void Poly::mul(const Poly& other) {
    require_numbers(*this, other);
    if (!other.has_terms()) {
        // A constant factor scales in place; a zero constant leaves no terms.
        if (other.constant.is_exact_zero() && has_terms()) {
            terms.clear();
            constant = zt::mul(constant, other.constant);
            return;
        }
        scale(other.constant);
        return;
    }
    if (!has_terms()) {
        // A constant times a polynomial: the other's terms, scaled.
        if (!constant.is_exact_zero()) {
            terms = other.terms;
            for (Term& t : terms.terms()) t.coeff = zt::mul(constant, t.coeff);
        }
        constant = zt::mul(constant, other.constant);
        return;
    }
    TermMap product;
    product.reserve(terms.size() * other.terms.size() + terms.size() + other.terms.size());
    // (sum a + c1)(sum b + c2): a*b and a*c2 in the order of this polynomial's
    // terms, then c1*b; a zero constant contributes no terms.
    const bool keep_c2 = !other.constant.is_exact_zero();
    for (const Term& a : terms.terms()) {
        for (const Term& b : other.terms.terms()) product.add(a.key * b.key, zt::mul(a.coeff, b.coeff));
        if (keep_c2) product.add(a.key, zt::mul(a.coeff, other.constant));
    }
    if (!constant.is_exact_zero()) {
        for (const Term& b : other.terms.terms()) product.add(b.key, zt::mul(constant, b.coeff));
    }
    terms = std::move(product);
    constant = zt::mul(constant, other.constant);
}

namespace {

// The exponent as a whole number of 0 or more, or -1 when it is not one.
std::int64_t whole_exponent(const Num& e) {
    if (e.is_int()) return e.as_int() >= 0 ? e.as_int() : -1;
    if (e.is_float()) {
        double v = e.as_float();
        if (std::isfinite(v) && v >= 0 && v == std::floor(v) && v < 9.2e18) return static_cast<std::int64_t>(v);
        return -1;
    }
    if (!e.is_number()) return -1;
    PyObject* o = e.as_obj().ptr();
    if (PyIndex_Check(o)) {
        py::object idx = steal_or_throw(PyNumber_Index(o));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (overflow == 0 && v >= 0) return v;
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return whole_exponent(Num::of_float(v));
}

}  // namespace

void Poly::power(const Num& exponent) {
    if (!has_terms()) {
        constant = zt::power(constant, exponent);
        return;
    }
    std::int64_t n = whole_exponent(exponent);
    if (n < 0) {
        raise_substitute_error("Cannot raise a polynomial with decision-variable terms to the power " +
                               str_text(py::repr(exponent.to_py())) +
                               ": the exponent must be a whole number of 0 or more.");
    }
    if (!constant.is_number()) raise_not_a_number(constant);
    if (n == 0) {
        terms.clear();
        constant = Num::of_int(1);
        return;
    }
    Poly base = *this;
    for (std::int64_t i = 1; i < n; ++i) mul(base);
}

}  // namespace zt
