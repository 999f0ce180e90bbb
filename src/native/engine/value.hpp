// The result of substituting one node while a substitution runs: a constant,
// a constant plus exactly one term, or a whole polynomial. Most nodes give a
// number or a single product of variables (a coefficient times x[i, t] times
// x[j, t + 1]), and keeping those without a term map spares an allocation per
// node; the arithmetic is exactly that of `Poly`, of which a value is only a
// more compact form.
#pragma once

#include "poly/poly.hpp"

#include <memory>

namespace zt::engine {

class Value {
public:
    enum class Form : std::uint8_t { Const, Single, Full };

    Value() = default;
    explicit Value(Num constant) : constant_(std::move(constant)) {}
    // Moves carry only what the form uses.
    Value(Value&& o) noexcept : form_(o.form_) { take(o); }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            form_ = o.form_;
            take(o);
        }
        return *this;
    }

    // Makes this value the constant `c` (a polynomial held is dropped).
    void set(const Num& c) {
        form_ = Form::Const;
        constant_ = c;
    }
    void set(Num&& c) {
        form_ = Form::Const;
        constant_ = std::move(c);
    }
    // Makes this value 1 * key + 0, for the key of one variable.
    void set_variable(const Monomial& key);
    // The polynomial of one registered variable: 1 * x[index] + 0.
    static Value variable(Monomial::Index index);
    static Value of_poly(Poly&& poly);
    // coeff * key + constant, held as one term.
    static Value single(Monomial key, Num coeff, Num constant);

    Form form() const { return form_; }
    bool is_const() const { return form_ == Form::Const; }
    bool has_terms() const { return form_ == Form::Single || (form_ == Form::Full && poly_->has_terms()); }
    const Num& constant() const { return form_ == Form::Full ? poly_->constant : constant_; }
    // True when a term has a coefficient other than zero.
    bool has_nonzero_term() const;

    Poly into_poly() &&;
    // The term of a Single value, and the polynomial of a Full one (made
    // Full from any form).
    Monomial& key() { return key_; }
    const Num& coeff() const { return coeff_; }
    Poly& full() { return make_full(); }

    // In-place arithmetic with the results of Poly::add, subtract and mul.
    void add(Value&& other);
    void subtract(Value&& other);
    void mul(Value&& other);

private:
    Poly& make_full();
    void take(Value& o) noexcept {
        const Form form = form_;
        o.form_ = Form::Const;  // what is left of `o` is a constant (its Num moved out, so 0)
        if (form == Form::Full) {
            poly_.swap(o.poly_);  // `o` keeps this one's allocation for reuse
            return;
        }
        constant_ = std::move(o.constant_);
        if (form == Form::Single) {
            key_ = std::move(o.key_);
            coeff_ = std::move(o.coeff_);
        }
    }

    Form form_ = Form::Const;
    Num constant_;  // Const and Single
    Monomial key_;  // Single
    Num coeff_;     // Single
    std::unique_ptr<Poly> poly_;  // Full
};

}  // namespace zt::engine
