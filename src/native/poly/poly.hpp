// The polynomial that every substitution returns: a constant plus a map from
// monomial keys to coefficients, kept in insertion order so that every later
// stage sees a deterministic order.
#pragma once

#include "poly/monomial.hpp"
#include "poly/num.hpp"

#include <cstdint>
#include <vector>

namespace zt {

struct Term {
    Monomial key;
    Num coeff;
};

// Insertion-ordered hash map from monomial to coefficient. Small maps are
// searched linearly; from kIndexFrom terms on, an open-addressing index of
// positions is kept.
class TermMap {
public:
    static constexpr std::size_t kIndexFrom = 8;

    std::size_t size() const { return terms_.size(); }
    bool empty() const { return terms_.empty(); }
    const std::vector<Term>& terms() const { return terms_; }
    std::vector<Term>& terms() { return terms_; }
    void reserve(std::size_t n) { terms_.reserve(n); }
    void clear() {
        terms_.clear();
        slots_.clear();
    }

    // Adds `coeff` to the term of `key`, creating it (at the end) when new.
    void add(Monomial&& key, const Num& coeff);
    void add(const Monomial& key, const Num& coeff);
    // The position of `key`; when new, it is added at the end with `coeff`
    // and `added` is set.
    std::size_t place(Monomial&& key, const Num& coeff, bool& added);
    // Sets the coefficient of `key`, keeping its position when present.
    void set(Monomial&& key, Num&& coeff);
    const Num* find(const Monomial& key) const;

private:
    std::ptrdiff_t locate(const Monomial& key) const;
    void index_new_term();
    void rebuild_index(std::size_t capacity);

    std::vector<Term> terms_;
    std::vector<std::uint32_t> slots_;  // position + 1, 0 for an empty slot
};

class Poly {
public:
    Poly() = default;
    explicit Poly(Num constant) : constant(std::move(constant)) {}
    static Poly variable(Monomial::Index index) {
        Poly p;
        p.terms.add(Monomial::single(index), Num::of_int(1));
        return p;
    }

    bool has_terms() const { return !terms.empty(); }

    // In-place arithmetic; the argument is never changed.
    void add(const Poly& other);
    void subtract(const Poly& other);
    void mul(const Poly& other);
    void scale(const Num& factor);
    // Raises to `exponent`: any exponent for a constant (the interpreter's
    // `**`), a whole number of 0 or more when there are terms.
    void power(const Num& exponent);

    TermMap terms;
    Num constant;
};

}  // namespace zt
