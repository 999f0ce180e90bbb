#include "poly/poly.hpp"

#include "poly/errors.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

TermMap& TermMap::operator=(const TermMap& other) {
    if (this != &other) {
        TermMap copy(other);
        swap(copy);
    }  // `copy` releases the old terms
    return *this;
}

TermMap& TermMap::operator=(TermMap&& other) noexcept {
    if (this != &other) {
        TermMap old(std::move(*this));  // leaves this map empty
        swap(other);
    }
    return *this;
}

void TermMap::clear() {
    // Object coefficients are moved out first and released once the map is
    // empty; the room is counted first, so a failure changes nothing.
    std::size_t objects = 0;
    for (const Term& t : terms_) objects += t.coeff.is_obj();
    std::vector<Num> released;
    released.reserve(objects);
    for (Term& t : terms_)
        if (t.coeff.is_obj()) released.push_back(std::move(t.coeff));
    terms_.clear();
    slots_.clear();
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

bool TermMap::add_natively(const Monomial& key, const Num& coeff) {
    std::ptrdiff_t at = locate(key);
    if (at < 0) {
        terms_.push_back(Term{key, coeff});  // made before the vector grows: `key` may be one of its keys
        index_new_term();
        return true;
    }
    Num& c = terms_[at].coeff;
    if (c.is_obj() || coeff.is_obj()) return false;
    // Native values; an int sum that overflows becomes a Python int, which
    // runs no Python code.
    c = zt::add(c, coeff);
    return true;
}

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

void Poly::add(const Poly& other) {
    require_numbers(constant, other.constant);
    for (const Term& t : other.terms.terms()) terms.add(t.key, t.coeff);
    constant = zt::add(constant, other.constant);
}

void Poly::subtract(const Poly& other) {
    require_numbers(constant, other.constant);
    for (const Term& t : other.terms.terms()) terms.add(t.key, neg(t.coeff));
    constant = zt::sub(constant, other.constant);
}

void Poly::scale(const Num& factor) {
    require_numbers(constant, factor);
    for (Term& t : terms.terms()) t.coeff = zt::mul(t.coeff, factor);
    constant = zt::mul(constant, factor);
}

void Poly::mul(const Poly& other) {
    require_numbers(constant, other.constant);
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
    // The product is built aside, so an error or Ctrl-C leaves this
    // polynomial as it was. `other` may be this polynomial itself.
    const bool keep_c2 = !other.constant.is_exact_zero();
    std::size_t work = 0;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const Term a = terms.terms()[i];
        for (std::size_t j = 0; j < other.terms.size(); ++j) {
            const Term& b = other.terms.terms()[j];
            Monomial key = a.key * b.key;
            product.add(std::move(key), zt::mul(a.coeff, b.coeff));
        }
        if (keep_c2) product.add(a.key, zt::mul(a.coeff, other.constant));
        check_signals(work, other.terms.size() + 1);
    }
    if (!constant.is_exact_zero()) {
        for (std::size_t j = 0; j < other.terms.size(); ++j) {
            const Term& b = other.terms.terms()[j];
            product.add(b.key, zt::mul(constant, b.coeff));
        }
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

// Decimal digits of a count that may not fit 64 bits.
std::string decimal(unsigned __int128 v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

[[noreturn]] void raise_too_many_factors(const Poly& p, std::uint32_t degree, std::int64_t n) {
    const std::size_t count = p.terms.size();
    const auto factors = static_cast<unsigned __int128>(degree) * static_cast<std::uint64_t>(n);
    raise(PyExc_MemoryError, "Cannot raise a polynomial of degree " + std::to_string(degree) + " with " +
                                 std::to_string(count) + (count == 1 ? " term" : " terms") + " to the power " +
                                 std::to_string(n) + ": a term of the result would have " + decimal(factors) +
                                 " factors, more than the " + std::to_string(UINT32_MAX) + " a term can hold.");
}

// True when every coefficient and the constant is a native int: their sums
// and products are exact, so the order of the operations cannot change a value.
bool exact_ints(const Poly& p) {
    if (!p.constant.is_int()) return false;
    for (const Term& t : p.terms.terms())
        if (!t.coeff.is_int()) return false;
    return true;
}

// p * p * ... * p, multiplied left to right.
Poly power_by_repetition(const Poly& p, std::int64_t n) {
    Poly result = p;
    for (std::int64_t i = 1; i < n; ++i) result.mul(p);
    return result;
}

// The same power with fewer products where that saves work. A product keeps
// the terms in the order in which their keys first appear when the left
// factor's terms are walked in the outer loop (the constant last); for powers
// of one polynomial that is the order of the lexicographically first choice of
// factors giving each key, whatever the grouping, so any grouping gives the
// terms of repeated multiplication in the same order. With exact coefficients
// the values agree too.
//
// Squaring pays while terms rarely merge (a monomial's n-th power: O(log n)
// products instead of n). When they merge a lot (a sum of few variables), the
// square of p^k can cost far more than multiplying by p k more times, so
// p^(2^j) is squared, and used as a factor, only while it has no more terms
// than the 2^j factors p it stands for have together.
Poly power_by_squaring(const Poly& p, std::int64_t n) {
    const std::size_t m = p.terms.size() + 1;
    auto cheap = [m](const Poly& q, std::int64_t factors) {
        return q.terms.size() + 1 <= static_cast<std::size_t>(factors) * m;
    };
    std::vector<Poly> ladder{p};  // p^(2^j)
    std::int64_t top = 1;
    while (top <= n / 2 && cheap(ladder.back(), top)) {
        Poly square = ladder.back();
        square.mul(ladder.back());
        ladder.push_back(std::move(square));
        top *= 2;
    }
    Poly result = std::move(ladder.back());
    ladder.pop_back();
    std::int64_t rest = n - top;
    for (std::size_t j = ladder.size(); j-- > 0;) {
        const std::int64_t factors = std::int64_t{1} << j;
        if (!cheap(ladder[j], factors)) continue;
        for (; rest >= factors; rest -= factors) result.mul(ladder[j]);
    }
    return result;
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
    // A factor count a monomial cannot store fails now, not after hours of work.
    std::uint32_t degree = 0;
    for (const Term& t : terms.terms()) degree = std::max(degree, t.key.size());
    if (degree > 0 && static_cast<std::uint64_t>(n) > UINT32_MAX / degree) raise_too_many_factors(*this, degree, n);
    // The result is built aside, so an error or Ctrl-C leaves this
    // polynomial as it was.
    *this = exact_ints(*this) ? power_by_squaring(*this, n) : power_by_repetition(*this, n);
}

namespace reachable {

namespace {

// Runs `op` on a copy of `target`, then puts the copy in its place, also when
// `op` fails. The swap runs no Python code; the old terms are released after
// it, with the target whole.
template <class Op>
void on_copy(Poly& target, Op&& op) {
    Poly work = target;
    try {
        op(work);
    } catch (...) {
        std::swap(target, work);
        throw;
    }
    std::swap(target, work);
}

// `target` times a native number, as Poly::mul gives it: in place up to the
// first coefficient whose product is no native one (an object's runs Python
// code).
void scale_natively(Poly& target, const Poly& other) {
    require_numbers(target.constant, other.constant);
    const Num factor = other.constant;
    if (factor.is_exact_zero() && target.has_terms()) {
        target.terms.clear();
        target.constant = zt::mul(target.constant, factor);
        return;
    }
    if (!target.constant.is_number()) raise_not_a_number(target.constant);
    // No Python code runs in this loop, so the terms stay where they are.
    Term* const first = target.terms.terms().data();
    Term* const last = first + target.terms.size();
    Term* t = first;
    while (t != last && mul_natively(t->coeff, factor, t->coeff)) ++t;
    const auto i = static_cast<std::size_t>(t - first);
    if (t == last) {
        target.constant = zt::mul(target.constant, factor);
        return;
    }
    on_copy(target, [&](Poly& work) {
        std::vector<Term>& ws = work.terms.terms();
        for (std::size_t k = i; k < ws.size(); ++k) ws[k].coeff = zt::mul(ws[k].coeff, factor);
        work.constant = zt::mul(work.constant, factor);
    });
}

}  // namespace

void add(Poly& target, const Poly& other) {
    require_numbers(target.constant, other.constant);
    const Num other_constant = other.constant;
    const std::vector<Term>& from = other.terms.terms();
    std::size_t j = 0;
    while (j < from.size() && target.terms.add_natively(from[j].key, from[j].coeff)) ++j;
    if (j == from.size()) {
        target.constant = zt::add(target.constant, other_constant);
        return;
    }
    // The terms left are copied before the target is: the two may be one
    // polynomial, whose first j terms have been added to already.
    const std::vector<Term> rest(from.begin() + static_cast<std::ptrdiff_t>(j), from.end());
    on_copy(target, [&](Poly& work) {
        for (const Term& t : rest) work.terms.add(t.key, t.coeff);
        work.constant = zt::add(work.constant, other_constant);
    });
}

void mul(Poly& target, const Poly& other) {
    if (!other.has_terms() && !other.constant.is_obj()) {
        scale_natively(target, other);
        return;
    }
    // A product checks for signals, whose handlers run Python code, and
    // multiplies every pair of coefficients: it always works on copies.
    const Poly factor = other;
    on_copy(target, [&](Poly& work) { work.mul(factor); });
}

void power(Poly& target, const Num& exponent) {
    const Num e = exponent;
    on_copy(target, [&](Poly& work) { work.power(e); });
}

}  // namespace reachable

}  // namespace zt
