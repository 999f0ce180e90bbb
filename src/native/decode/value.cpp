#include "decode/value.hpp"

namespace zt::decode {

namespace {

// A number of the walk: a double while every step that made it was plain,
// else the object the interpreter's arithmetic gave. `original` keeps the
// object a plain number came from where the interpreter's arithmetic may
// still need it (an int must enter as an int, not as a float).
struct Number {
    double d = 0.0;
    py::object obj;
    py::object original;

    bool plain() const { return !obj; }
    py::object object() const {
        if (obj) return obj;
        return original ? original : py::float_(d);
    }
};

// An exact float result is a double again: the next float step is the same
// double operation.
void settle(Number& n) {
    if (n.obj && PyFloat_CheckExact(n.obj.ptr())) {
        n.d = PyFloat_AS_DOUBLE(n.obj.ptr());
        n.obj = py::object();
        n.original = py::object();
    }
}

Number number_of(py::object value) {
    Number n;
    if (!plain_double(value.ptr(), n.d)) {
        n.obj = std::move(value);
    } else {
        n.original = std::move(value);
    }
    return n;
}

Number number_of(const Num& value) {
    if (value.is_obj()) return Number{0.0, value.to_py(), py::object()};
    if (value.is_int()) return Number{static_cast<double>(value.as_int()), py::object(), value.to_py()};
    return Number{value.as_float(), py::object(), py::object()};
}

class Walk {
public:
    Walk(const SubstitutedExpr& expr, py::handle sample) : expr_(expr), sample_(sample) {
        constant_ = number_of(expr.poly.constant);
        result_ = constant_;
        zero_ = py::int_(0);
    }

    py::object run() {
        const std::size_t terms = expr_.coeff_dict ? static_cast<std::size_t>(PyDict_GET_SIZE(expr_.coeff_dict.ptr()))
                                                   : expr_.poly.terms.size();
        // Reading the sample runs no Python code; it pays off unless the
        // sample is much larger than the polynomial.
        if (static_cast<std::size_t>(PyDict_GET_SIZE(sample_.ptr())) <= 4 * terms)
            dense_ = dense_sample_.read(sample_.ptr());
        if (expr_.coeff_dict) {
            walk_dict(expr_.coeff_dict);
        } else {
            walk_native();
        }
        return started_ ? result_.object() : constant_.object();
    }

private:
    // From here on Python code may have run: the sample as read may be stale.
    void python_may_run() {
        python_ran_ = true;
        dense_ = false;
    }

    // `sample.get(key, 0)`, held.
    Number lookup(py::handle key) {
        python_may_run();  // a sample key's own comparison may run
        PyObject* value = PyDict_GetItemWithError(sample_.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return number_of(py::reinterpret_borrow<py::object>(value ? value : zero_.ptr()));
    }

    Number index_value(Monomial::Index index) {
        if (dense_) return Number{dense_sample_.at(index), py::object(), py::object()};
        return lookup(steal_or_throw(PyLong_FromLongLong(index)));
    }

    // term_value = term_value * value
    void multiply_factor(Number& term, const Number& value) {
        if (term.plain() && value.plain()) {
            term.d = term.d * value.d;
            return;
        }
        python_may_run();
        term.obj = steal_or_throw(PyNumber_Multiply(term.object().ptr(), value.object().ptr()));
        term.original = py::object();
        settle(term);
    }

    // result = result + coeff * term_value
    void add_term(const Number& coeff, const Number& term) {
        Number product;
        if (coeff.plain() && term.plain()) {
            product.d = coeff.d * term.d;
        } else {
            python_may_run();
            product.obj = steal_or_throw(PyNumber_Multiply(coeff.object().ptr(), term.object().ptr()));
            settle(product);
        }
        if (result_.plain() && product.plain()) {
            result_.d = result_.d + product.d;
            result_.original = py::object();
        } else {
            python_may_run();
            result_.obj = steal_or_throw(PyNumber_Add(result_.object().ptr(), product.object().ptr()));
            result_.original = py::object();
            settle(result_);
        }
        started_ = true;
    }

    void native_term(const Num& coeff_value, const Monomial::Index* factors, std::uint32_t n) {
        const Number coeff = number_of(coeff_value);
        Number term{1.0, py::object(), py::object()};
        for (std::uint32_t k = 0; k < n; ++k) multiply_factor(term, index_value(factors[k]));
        add_term(coeff, term);
    }

    void walk_native() {
        const Poly& poly = expr_.poly;
        std::size_t work = 0;
        std::size_t t = 0;
        // Plain terms on a sample read whole run no Python code: they are
        // read in place, by position (a signal handler may change them).
        for (; !python_ran_ && t < poly.terms.size(); ++t) {
            const Term& term = poly.terms.terms()[t];
            if (term.coeff.is_obj() || !result_.plain() || !dense_) break;
            double value = 1.0;
            for (Monomial::Index index : term.key) value = value * dense_sample_.at(index);
            const double coeff = term.coeff.is_int() ? static_cast<double>(term.coeff.as_int()) : term.coeff.as_float();
            result_.d = result_.d + coeff * value;
            result_.original = py::object();
            started_ = true;
            check_signals(work);
        }
        if (t >= poly.terms.size()) return;
        // The rest may run Python code: it is read from a copy.
        const std::vector<Term> rest(poly.terms.terms().begin() + static_cast<std::ptrdiff_t>(t),
                                     poly.terms.terms().end());
        for (const Term& term : rest) {
            native_term(term.coeff, term.key.begin(), term.key.size());
            check_signals(work);
        }
    }

    // One key of a held dict: the sample's values of its items, left to right.
    void dict_term(py::handle key, const Number& coeff) {
        Number term{1.0, py::object(), py::object()};
        if (PyTuple_CheckExact(key.ptr())) {
            const Py_ssize_t n = PyTuple_GET_SIZE(key.ptr());
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject* index = PyTuple_GET_ITEM(key.ptr(), k);  // held by the key
                int overflow = 0;
                const long long i = PyLong_CheckExact(index) ? PyLong_AsLongLongAndOverflow(index, &overflow) : 0;
                if (dense_ && PyLong_CheckExact(index) && overflow == 0) {
                    multiply_factor(term, Number{dense_sample_.at(i), py::object(), py::object()});
                } else {
                    multiply_factor(term, lookup(index));
                }
            }
        } else {
            python_may_run();  // iterating another object may run its code
            py::object factors = iterate(key);
            while (py::object index = next_item(factors)) multiply_factor(term, lookup(index));
        }
        add_term(coeff, term);
    }

    void walk_dict(py::object coeff) {
        py::object items = iterate(steal_or_throw(PyObject_CallMethodNoArgs(coeff.ptr(), intern("items"))));
        std::size_t work = 0;
        while (py::object item = next_item(items)) {
            // Items of a dict's own iterator are pairs; each holds its key and value.
            dict_term(PyTuple_GET_ITEM(item.ptr(), 0),
                      number_of(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))));
            check_signals(work);
        }
    }

    const SubstitutedExpr& expr_;
    py::handle sample_;
    py::object zero_;
    Number constant_;
    Number result_;
    bool started_ = false;
    bool python_ran_ = false;
    bool dense_ = false;
    PlainSample dense_sample_;
};

}  // namespace

py::object polynomial_value(const SubstitutedExpr& expr, py::handle sample) { return Walk(expr, sample).run(); }

}  // namespace zt::decode
