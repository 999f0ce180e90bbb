// Native evaluation of polynomials on samples of plain numbers.
//
// Python evaluates a polynomial term by term: each term's value starts at the
// float 1.0 and is multiplied by the sample's value of every factor from left
// to right (0 for a missing index), then the coefficient multiplies it as the
// left operand, and the sum runs from the constant in the map's order. When
// the constant (a native int or float), the coefficients and the sample's
// values are all exact ints or floats, every one of those operations is a
// double operation after converting the int exactly as the interpreter does,
// so the same steps in doubles give bit-identical results. Anything else is
// left to the interpreter's own arithmetic.
#pragma once

#include "poly/substituted.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zt::decode {

// The value of a sample entry as the interpreter's float arithmetic would use
// it: exact floats, ints and bools convert; anything else (numpy scalars,
// ints too large for a double, other objects) does not.
bool plain_double(PyObject* value, double& out);

// Reads a sample by the rules every native reading follows: an exact dict
// whose keys are exact ints or bools (a key of another type may compare equal
// to an index) and whose values are plain numbers. `store(index, value)` gets
// each entry in the dict's order; an index beyond int64 is skipped, since no
// polynomial index is that large. False at the first entry that breaks the
// rules (entries before it are stored). Runs no Python code, so the borrowed
// keys and values stay valid while they are read.
template <class Store>
bool read_plain_entries(PyObject* dict, Store&& store) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) && !PyBool_Check(key)) return false;
        double v;
        if (!plain_double(value, v)) return false;
        int overflow = 0;
        const long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow != 0) continue;
        if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
        store(static_cast<Monomial::Index>(index), v);
    }
    return true;
}

// A sample read once into native form. Indices up to a few times the number
// of entries are stored densely; others go to a side table. Reading runs no
// Python code, and the sample is a copy: later changes to the dict are not seen.
class PlainSample {
public:
    // Reads an exact dict. Returns false, leaving the sample unusable, when a
    // key is not an exact int or bool (another key type may compare equal to
    // an index) or a value is not a plain number.
    bool read(PyObject* dict);
    double at(Monomial::Index index) const {
        if (static_cast<std::uint64_t>(index) < dense_.size()) return dense_[static_cast<std::size_t>(index)];
        if (sparse_.empty()) return 0.0;
        auto it = sparse_.find(index);
        return it == sparse_.end() ? 0.0 : it->second;
    }

private:
    std::vector<double> dense_;
    std::unordered_map<Monomial::Index, double> sparse_;
};

// Loads the caches this reading uses. Loading one imports modules, which runs
// Python code (and lets another thread run): every module that reads
// polynomials calls this at import, and no loop meets a first use while it
// holds a borrowed pointer.
void load_caches();

// Our own SubstitutedExpression behind `obj` (exact type), or null.
const SubstitutedExpr* native_expr(py::handle obj);

// Whether the polynomial has terms as Python reads them: the `coeff` dict
// Python holds (which is the polynomial's own once handed out, and may have
// been changed in place), else the native terms.
bool has_terms(const SubstitutedExpr& expr);

// Calls `visit(coeff, factors, count)` for every term as Python reads it, in
// order, while every coefficient is a plain number and every key a tuple of
// exact ints; returns false at the first that is not (or when `visit` does).
// `visit` must run no Python code: the factors it is given may point into the
// polynomial, valid during the call only.
//
// Checks for signals every so many terms, so long loops answer Ctrl-C. A
// handler that returns may change the polynomial: a held dict is walked
// through its own iterator (which holds it, and raises as Python's loop does
// when its size changed), native terms are reached by position with the size
// read again.
using TermVisitor = bool (*)(void* state, double coeff, const Monomial::Index* factors, std::uint32_t count);
bool for_each_plain_term(const SubstitutedExpr& expr, TermVisitor visit, void* state);

template <class Visit>
bool for_each_plain_term(const SubstitutedExpr& expr, Visit&& visit) {
    return for_each_plain_term(
        expr,
        [](void* state, double coeff, const Monomial::Index* factors, std::uint32_t count) {
            return (*static_cast<Visit*>(state))(coeff, factors, count);
        },
        &visit);
}

// The constant as a double when it is a native int or float.
bool plain_constant(const SubstitutedExpr& expr, double& out);

// The value of a polynomial with terms on a sample read into native form;
// nothing when a number is not plain.
std::optional<double> plain_value(const SubstitutedExpr& expr, const PlainSample& sample);

// numpy's sum of a contiguous float64 array (pairwise summation), so that a
// native sum gives the same bits as `np.sum` of the same values.
double numpy_sum(const double* values, std::size_t n);

}  // namespace zt::decode
