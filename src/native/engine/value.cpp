/*
 * Implements `Value`'s factories and in-place arithmetic. Each operation stays in the compact
 * Const or Single form while the result still fits one term, and falls back to `Poly` arithmetic
 * through `make_full`. `make_full` reuses a `Poly` allocation the value already holds, such as one
 * left behind by a move's swap.
 */
#include "engine/value.hpp"

namespace zt::engine {

Value Value::variable(Monomial::Index index) {
    Value v;
    v.form_ = Form::Single;
    v.key_ = Monomial::single(index);
    v.coeff_ = Num::of_int(1);
    return v;
}

// The constant is reset to zero, and any held `poly_` is kept for later reuse.
void Value::set_variable(const Monomial& key) {
    form_ = Form::Single;
    key_ = key;
    coeff_ = Num::of_int(1);
    constant_ = Num::of_int(0);
}

Value Value::single(Monomial key, Num coeff, Num constant) {
    Value v(std::move(constant));
    v.form_ = Form::Single;
    v.key_ = std::move(key);
    v.coeff_ = std::move(coeff);
    return v;
}

Value Value::of_poly(Poly&& poly) {
    Value v;
    v.form_ = Form::Full;
    v.poly_ = std::make_unique<Poly>(std::move(poly));
    return v;
}

// A Full polynomial may hold terms whose coefficient is exactly zero, so its terms are scanned
// rather than trusting `has_terms`.
bool Value::has_nonzero_term() const {
    if (form_ == Form::Single) return !coeff_.is_exact_zero();
    if (form_ == Form::Full) {
        for (const Term& t : poly_->terms.terms())
            if (!t.coeff.is_exact_zero()) return true;
    }
    return false;
}

// A stale polynomial left from an earlier Full form is cleared and reused, so no new allocation is
// made.
Poly& Value::make_full() {
    if (form_ == Form::Full) return *poly_;
    if (!poly_) {
        poly_ = std::make_unique<Poly>();
    } else {
        poly_->terms.clear();
    }
    poly_->constant = std::move(constant_);
    if (form_ == Form::Single) poly_->terms.add(std::move(key_), coeff_);
    form_ = Form::Full;
    return *poly_;
}

// The value is left a Const holding a default `Num`.
Poly Value::into_poly() && {
    Poly out = std::move(make_full());
    form_ = Form::Const;
    constant_ = Num();
    return out;
}

void Value::add(Value&& other) {
    if (other.form_ == Form::Full) {
        if (form_ == Form::Const) {
            // A constant plus a polynomial: its terms as they are, taken over.
            Poly& p = *other.poly_;
            require_numbers(constant_, p.constant);
            p.constant = zt::add(constant_, p.constant);
            // The other value's polynomial is taken over whole, and the other is left a Const.
            poly_ = std::move(other.poly_);
            form_ = Form::Full;
            other.form_ = Form::Const;
            return;
        }
        make_full().add(*other.poly_);
        return;
    }
    require_numbers(constant(), other.constant_);
    if (other.form_ == Form::Single) {
        if (form_ == Form::Const) {
            form_ = Form::Single;
            key_ = std::move(other.key_);
            coeff_ = std::move(other.coeff_);
        } else if (form_ == Form::Single && key_ == other.key_) {
            coeff_ = zt::add(coeff_, other.coeff_);
        } else {
            // Different keys need a term map: 2x + 3y becomes Full.
            make_full().terms.add(std::move(other.key_), other.coeff_);
        }
    }
    Num& c = form_ == Form::Full ? poly_->constant : constant_;
    c = zt::add(c, other.constant_);
}

void Value::subtract(Value&& other) {
    // Any term on the right goes through `Poly::subtract`; only a constant is handled without it.
    if (other.form_ != Form::Const) {
        make_full().subtract(other.make_full());
        return;
    }
    require_numbers(constant(), other.constant_);
    Num& c = form_ == Form::Full ? poly_->constant : constant_;
    c = zt::sub(c, other.constant_);
}

void Value::mul(Value&& other) {
    if (form_ == Form::Full || other.form_ == Form::Full) {
        make_full().mul(other.make_full());
        return;
    }
    require_numbers(constant_, other.constant_);
    if (other.form_ == Form::Const) {
        // A zero factor leaves no terms; any other scales the term.
        if (form_ == Form::Single) {
            // (3x + 2) * 0 becomes the Const 0, and the stale key and coefficient go unused.
            if (other.constant_.is_exact_zero()) {
                form_ = Form::Const;
            } else {
                coeff_ = zt::mul(coeff_, other.constant_);
            }
        }
        constant_ = zt::mul(constant_, other.constant_);
        return;
    }
    // 2 * (3x + 1) gives the Single 6x + 2, while 0 * (3x + 1) stays the Const 0.
    if (form_ == Form::Const) {
        // A zero constant times a polynomial keeps none of its terms.
        if (!constant_.is_exact_zero()) {
            form_ = Form::Single;
            key_ = std::move(other.key_);
            coeff_ = zt::mul(constant_, other.coeff_);
        }
        constant_ = zt::mul(constant_, other.constant_);
        return;
    }
    // Two single terms: with both constants zero the product is one term.
    if (constant_.is_exact_zero() && other.constant_.is_exact_zero()) {
        key_ = key_ * other.key_;
        coeff_ = zt::mul(coeff_, other.coeff_);
        constant_ = zt::mul(constant_, other.constant_);
        return;
    }
    // (x + 1) * (y + 2) has several terms, so it is computed as Full.
    make_full().mul(other.make_full());
}

}  // namespace zt::engine
