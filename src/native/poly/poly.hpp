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
//
// Assigning and clearing release the old coefficients only once the map is
// whole again: releasing an object may run Python code (its finalizer), and
// that code may read or change the map.
class TermMap {
public:
    static constexpr std::size_t kIndexFrom = 8;

    TermMap() = default;
    TermMap(const TermMap&) = default;
    TermMap(TermMap&&) noexcept = default;
    TermMap& operator=(const TermMap& other);
    TermMap& operator=(TermMap&& other) noexcept;
    ~TermMap() = default;
    void swap(TermMap& other) noexcept {
        terms_.swap(other.terms_);
        slots_.swap(other.slots_);
    }

    std::size_t size() const { return terms_.size(); }
    bool empty() const { return terms_.empty(); }
    const std::vector<Term>& terms() const { return terms_; }
    std::vector<Term>& terms() { return terms_; }
    void reserve(std::size_t n) { terms_.reserve(n); }
    void clear();

    // Adds `coeff` to the term of `key`, creating it (at the end) when new.
    void add(Monomial&& key, const Num& coeff);
    void add(const Monomial& key, const Num& coeff);
    // The same, unless it would run Python code (adding to or from an object
    // coefficient): then nothing changes and it returns false.
    bool add_natively(const Monomial& key, const Num& coeff);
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

    // In-place arithmetic; the argument is never changed. Arithmetic on object
    // coefficients runs Python code, which must not be able to reach either
    // operand: both belong to the caller (as the engine's values do). A
    // polynomial Python code can reach goes through `reachable` below.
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

// The same operations on a polynomial that Python code can reach while they
// run: the state of a SubstitutedExpression, whose `coeff` any code may
// reassign and whose methods it may call, from a coefficient's `__add__` or
// `__mul__`, from a signal handler, or from another thread while such code
// runs. While every value involved is a native number no Python code runs,
// and the work is done in place as Poly's own does; from the first step that
// could run Python code on, it goes on with owned copies of both operands as
// they are at that point, and the result replaces the target's terms and
// constant at the end (also when an error stops it, as far as it got, so an
// error leaves what the in-place operation would have left). Python code run
// meanwhile sees the operands unchanged, and what it writes into the target
// is replaced.
namespace reachable {
void add(Poly& target, const Poly& other);
void mul(Poly& target, const Poly& other);
void power(Poly& target, const Num& exponent);
}  // namespace reachable

}  // namespace zt
