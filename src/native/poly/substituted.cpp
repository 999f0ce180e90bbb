#include "poly/substituted.hpp"

#include <charconv>

namespace zt {

void read_index_tuple(py::handle key, std::vector<Monomial::Index>& out) {
    if (!PyTuple_Check(key.ptr())) {
        raise_format(PyExc_TypeError, "monomial keys must be tuples of variable indices, got %.200s",
                     Py_TYPE(key.ptr())->tp_name);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(key.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* idx = PyTuple_GET_ITEM(key.ptr(), i);
        if (!PyIndex_Check(idx)) {
            raise_format(PyExc_TypeError, "variable indices must be integers, got %.200s", Py_TYPE(idx)->tp_name);
        }
        Py_ssize_t v = PyNumber_AsSsize_t(idx, PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out[static_cast<std::size_t>(i)] = v;
    }
}

TermMap parse_coeff(py::handle mapping) {
    TermMap terms;
    py::object items = getattr(mapping, intern("items"))();
    std::vector<Monomial::Index> indices;
    for (py::handle item : items) {
        auto [key, value] = unpack_pair(item);
        read_index_tuple(key, indices);
        terms.add(Monomial(indices.data(), static_cast<std::uint32_t>(indices.size())), Num::from_py(value));
    }
    return terms;
}

py::dict build_coeff(const TermMap& terms) {
    // Ints, floats, tuples and dict insertion run no Python code of their own;
    // the collector could.
    const CollectorPause pause;
    py::dict out;
    for (const Term& t : terms.terms()) {
        py::object key = steal_or_throw(PyTuple_New(t.key.size()));
        for (std::uint32_t i = 0; i < t.key.size(); ++i) {
            PyObject* v = PyLong_FromLongLong(t.key[i]);
            if (!v) throw py::error_already_set();
            PyTuple_SET_ITEM(key.ptr(), i, v);
        }
        py::object value = t.coeff.to_py();
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

void SubstitutedExpr::sync() {
    if (coeff_dict) poly.terms = parse_coeff(coeff_dict);
}

void SubstitutedExpr::publish() {
    if (!coeff_dict) return;
    // Built before the dict is emptied, so a failure leaves the dict whole.
    // Emptying it releases values, whose finalizers may assign another dict:
    // this one is held until it is filled.
    py::dict fresh = build_coeff(poly.terms);
    py::object dict = coeff_dict;
    PyDict_Clear(dict.ptr());
    if (PyDict_Update(dict.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
}

py::object SubstitutedExpr::coeff() {
    if (!coeff_dict) coeff_dict = build_coeff(poly.terms);
    return coeff_dict;
}

void SubstitutedExpr::set_coeff(py::handle mapping) {
    poly.terms = parse_coeff(mapping);
    // An assigned dict is the polynomial's own, as an attribute would be. Any
    // other mapping (a dict subclass included) is only read here: readers rely
    // on `coeff` being exactly a dict after the in-place operations.
    coeff_dict = PyDict_CheckExact(mapping.ptr()) ? py::reinterpret_borrow<py::object>(mapping) : py::object();
}

namespace {

// `x == y` between two coefficients as a dict comparison makes it: the same
// object is equal to itself, anything else compares with its own `==`.
bool same_value(const Num& x, const Num& y) {
    if (x.is_obj() && y.is_obj() && x.as_obj().ptr() == y.as_obj().ptr()) return true;
    return compare(x, y, Py_EQ);
}

void append_repr(std::string& out, const Num& value) {
    if (value.is_int()) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.as_int());
        out.append(buf, end);
    } else if (value.is_float()) {
        // The text `repr(float)` gives: shortest round trip, ".0" on whole numbers.
        char* text = PyOS_double_to_string(value.as_float(), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw py::error_already_set();
        out += text;
        PyMem_Free(text);
    } else {
        py::object held = value.to_py();
        out += str_text(steal_or_throw(PyObject_Repr(held.ptr())));
    }
}

void append_key_repr(std::string& out, const Monomial& key) {
    out += '(';
    for (std::uint32_t i = 0; i < key.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(key[i]);
    }
    if (key.size() == 1) out += ',';
    out += ')';
}

}  // namespace

bool same_coeff(const SubstitutedExpr& a, const SubstitutedExpr& b) {
    // One polynomial's coeff is one dict, equal to itself whatever it holds.
    if (&a == &b) return true;
    if (a.coeff_dict || b.coeff_dict) {
        py::object x = a.coeff_dict;
        if (!x) x = build_coeff(a.poly.terms);
        py::object y = b.coeff_dict;
        if (!y) y = build_coeff(b.poly.terms);
        return x.equal(y);
    }
    // Sizes first, then a's terms in order, as dicts compare.
    if (a.poly.terms.size() != b.poly.terms.size()) return false;
    // A coefficient's `==` or a signal handler may run Python code that changes
    // either polynomial (as it may change dicts being compared): both values
    // are held while they are compared, and the next term is found by
    // position in the terms as they are then.
    std::size_t work = 0;
    for (std::size_t i = 0; i < a.poly.terms.size(); ++i) {
        const Term& t = a.poly.terms.terms()[i];
        const Num* found = b.poly.terms.find(t.key);
        if (!found) return false;
        if (t.coeff.is_obj() || found->is_obj()) {
            const Num x = t.coeff, y = *found;
            if (!same_value(x, y)) return false;
        } else if (!compare(t.coeff, *found, Py_EQ)) {  // native values: no Python code
            return false;
        }
        check_signals(work);
    }
    return true;
}

std::string coeff_repr(const SubstitutedExpr& self) {
    // The dict's own repr keeps it alive while the values' reprs run.
    if (self.coeff_dict) return str_text(py::repr(self.coeff_dict));
    std::string out = "{";
    std::size_t work = 0;
    bool first = true;
    // An object's repr or a signal handler may run Python code that changes
    // the polynomial (as it may change a dict being shown): the value is held
    // while its repr runs, and the next term is found by position in the
    // terms as they are then.
    for (std::size_t i = 0; i < self.poly.terms.size(); ++i) {
        if (!first) out += ", ";
        first = false;
        const Term& t = self.poly.terms.terms()[i];
        append_key_repr(out, t.key);
        out += ": ";
        if (t.coeff.is_obj()) {
            const Num value = t.coeff;
            append_repr(out, value);
        } else {
            append_repr(out, t.coeff);  // no Python code
        }
        check_signals(work);
    }
    out += '}';
    return out;
}

}  // namespace zt
