/*
 * Converts Python coefficient dicts, keyed by tuples of variable indices, into native term maps
 * and back, and merges keys whose repeated indices collapse into one. parse_terms and
 * reduce_coeff_dict read a snapshot of the dict's items, so the walk never runs over a dict that
 * Python code changes. reduce_terms and square_reduced work on TermMaps alone. terms_dict then
 * writes a TermMap back as a dict, reusing the one-index key tuples that a SharedKeys holds.
 * OrderedTerms sums coefficients by Key and keeps each key where it first appeared.
 */
#include "pubo/binary_terms.hpp"
#include "interop/cpython_private.hpp"
#include "interop/numpy_types.hpp"
#include "poly/substituted.hpp"

#include <algorithm>

namespace zt::pubo {

// Allocates through the type's own tp_alloc and writes the double straight into the float layout,
// without calling the type's constructor. This is only valid for a type that
// float64_is_float_layout accepts.
py::object float64_scalar(PyTypeObject* type, double v) {
    // numpy makes its scalars the same way: float64 is a float subclass with
    // float's layout.
    PyObject* scalar = type->tp_alloc(type, 0);
    if (!scalar) throw py::error_already_set();
    reinterpret_cast<PyFloatObject*>(scalar)->ob_fval = v;
    return py::reinterpret_steal<py::object>(scalar);
}

bool float64_is_float_layout(PyTypeObject* type) {
    return type && PyType_IsSubtype(type, &PyFloat_Type) && type->tp_basicsize == sizeof(PyFloatObject) &&
           type->tp_itemsize == 0;
}

// Copies the items with owned references before any of them is used. Later steps that run Python
// code then cannot change what this walk sees.
std::vector<std::pair<py::object, py::object>> dict_items(py::handle dict) {
    std::vector<std::pair<py::object, py::object>> items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    return items;
}

// Only a value whose exact type is float64_type() takes the first branch. It is read as a native
// float from its stored double; every other value goes through Num::from_py.
Num read_coeff(py::handle value) {
    PyObject* v = value.ptr();
    if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v) && Py_TYPE(v) == float64_type()) {
        return Num::of_float(PyFloat_AS_DOUBLE(v));
    }
    return Num::from_py(value);
}

void read_key(py::handle key, Key& out) { read_index_tuple(key, out); }

TermMap parse_terms(py::handle coeff) {
    check_arg_type(coeff, &PyDict_Type, "coeff");
    TermMap terms;
    auto items = dict_items(coeff);
    terms.reserve(items.size());
    Key indices;
    for (auto& [k, v] : items) {
        read_key(k, indices);
        terms.add(Monomial(indices.data(), static_cast<std::uint32_t>(indices.size())), read_coeff(v));
    }
    return terms;
}

// Compares only neighbouring indices. For example, (1, 1, 3) becomes (1, 3), and a key with no
// equal neighbours is returned as it is.
Monomial reduced(const Monomial& key) {
    bool repeated = false;
    for (std::uint32_t i = 1; i < key.size(); ++i) repeated |= key[i] == key[i - 1];
    if (!repeated) return key;
    Key unique(key.begin(), key.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    return Monomial(unique.data(), static_cast<std::uint32_t>(unique.size()));
}

namespace {

TermMap reduce_owned(const TermMap& terms) {
    TermMap out;
    out.reserve(terms.size());
    // Keys that reduce to the same monomial merge through TermMap::add at the position of the
    // first one. For example, (2, 2) with coefficient 1 and (2) with 4 become (2) with 5.
    for (const Term& t : terms.terms()) out.add(reduced(t.key), t.coeff);
    return out;
}

}  // namespace

TermMap reduce_terms(const TermMap& terms) {
    // Keys that become one add their coefficients, which for objects runs
    // Python code; that code may change `terms` when they are a polynomial
    // Python can reach, so such terms are read from a copy.
    for (const Term& t : terms.terms())
        if (t.coeff.is_obj()) return reduce_owned(TermMap(terms));
    return reduce_owned(terms);
}

// For example, 3*(1) + 2*(2) with k = 1 gives (1): 9 + 2*1*3 = 15, (2): 4 + 2*1*2 = 8, and (1, 2):
// 2*3*2 = 12. The constant's own square k^2 is not part of the result.
TermMap square_reduced(const TermMap& terms, const Num& constant) {
    const auto& ts = terms.terms();
    const std::size_t n = ts.size();
    TermMap out;
    // Keys may merge, and a dense row's square can be far larger than is
    // worth reserving up front.
    out.reserve(std::min<std::size_t>(n * (n + 1) / 2, std::size_t{1} << 22));
    // (sum c_i m_i + k)^2 with m_i * m_i = m_i: own terms c_i^2 + 2 k c_i, and
    // cross terms 2 c_i c_j under the reduced product of the two keys.
    const Num two = Num::of_int(2);
    const Num twice_k = mul(two, constant);
    const bool has_k = !constant.is_exact_zero();
    std::size_t work = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A dense row squares for long: let Ctrl-C through.
        check_signals(work, n - i);
        const Num& ci = ts[i].coeff;
        Num own = mul(ci, ci);
        if (has_k) own = add(own, mul(twice_k, ci));
        out.add(reduced(ts[i].key), own);
        const Num twice_ci = mul(two, ci);
        for (std::size_t j = i + 1; j < n; ++j) {
            // Both factors of a product are earlier keys of the same map, so a product key that
            // equals an own key adds into that term.
            out.add(reduced(ts[i].key * ts[j].key), mul(twice_ci, ts[j].coeff));
        }
    }
    return out;
}

py::object key_tuple(const Index* first, std::size_t n) {
    py::object key = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyLong_FromLongLong(first[i]);
        if (!v) throw py::error_already_set();
        PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i), v);
    }
    // A tuple that holds only ints cannot be part of a reference cycle, so the collector is spared
    // from scanning it.
    PyObject_GC_UnTrack(key.ptr());
    return key;
}

// The first key stored for an index stays. In the flat range the vector grows to at*2+16, so index
// 5 on an empty vector gives 26 slots. Any other index goes to far_, and try_emplace keeps an
// existing entry there too.
void SharedKeys::put(Index i, py::handle key) {
    if (i >= 0 && i < kFlatIndexLimit) {
        const auto at = static_cast<std::size_t>(i);
        if (at >= flat_.size()) flat_.resize(at * 2 + 16);
        if (!flat_[at]) flat_[at] = py::reinterpret_borrow<py::object>(key);
        return;
    }
    far_.try_emplace(i, py::reinterpret_borrow<py::object>(key));
}

// Returns a borrowed pointer, or null when no key is stored for i.
PyObject* SharedKeys::get(Index i) const {
    if (i >= 0 && i < kFlatIndexLimit) {
        const auto at = static_cast<std::size_t>(i);
        return at < flat_.size() ? flat_[at].ptr() : nullptr;
    }
    auto it = far_.find(i);
    return it == far_.end() ? nullptr : it->second.ptr();
}

py::dict terms_dict(const TermMap& terms, const SharedKeys* shared) {
    // Nothing here runs Python code but the collector: `terms` may be a
    // polynomial Python code can reach.
    const CollectorPause pause;
    py::dict out = py::reinterpret_steal<py::dict>(
        steal_or_throw(cpython::dict_new_presized(static_cast<Py_ssize_t>(terms.size()))).release());
    for (const Term& t : terms.terms()) {
        py::object key;
        // Only single-index keys can be shared. Reusing the stored tuple makes equal keys across
        // dicts one object, and any other key gets a fresh tuple.
        if (shared && t.key.size() == 1)
            if (PyObject* known = shared->get(t.key[0])) key = py::reinterpret_borrow<py::object>(known);
        if (!key) key = key_tuple(t.key.begin(), t.key.size());
        py::object value = t.coeff.to_py();
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// Groups keys by their sorted set of distinct indices. For example, (1, 2): 1 and (2, 1, 1): 2
// give one entry under the first key, (1, 2), with value 3. The entries come out in the order
// their sets first appear.
py::dict reduce_coeff_dict(py::handle coeff) {
    check_arg_type(coeff, &PyDict_Type, "coeff");
    auto items = dict_items(coeff);
    // One entry per set of indices: the key written first, the summed value.
    struct Entry {
        py::object key;
        Num value;
    };
    std::vector<Entry> entries;
    std::unordered_map<Key, std::size_t, KeyHash> by_set;
    by_set.reserve(items.size());
    Key indices, unique, set;
    for (auto& [k, v] : items) {
        read_key(k, indices);
        unique.clear();
        for (Index i : indices)
            if (std::find(unique.begin(), unique.end(), i) == unique.end()) unique.push_back(i);
        set = unique;
        std::sort(set.begin(), set.end());
        auto [it, fresh] = by_set.try_emplace(set, entries.size());
        if (fresh) {
            // A key with no repeated index is written as the original tuple object. Otherwise a
            // new tuple is built from the distinct indices in their first order.
            py::object out_key = unique.size() == indices.size() ? py::reinterpret_borrow<py::object>(k)
                                                                 : key_tuple(unique.data(), unique.size());
            entries.push_back(Entry{std::move(out_key), Num::from_py(v)});
        } else {
            Entry& e = entries[it->second];
            e.value = add(e.value, Num::from_py(v));
        }
    }
    py::dict out;
    for (const Entry& e : entries) {
        py::object value = e.value.to_py();
        if (PyDict_SetItem(out.ptr(), e.key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// A new key is appended at the end. A key seen before adds into its existing coefficient, so each
// key holds one position.
void OrderedTerms::add(const Key& key, const Num& coeff) {
    auto [it, fresh] = index_.try_emplace(key, terms_.size());
    if (fresh) {
        terms_.emplace_back(key, coeff);
    } else {
        Num& slot = terms_[it->second].second;
        slot = zt::add(slot, coeff);
    }
}

py::dict OrderedTerms::to_dict() const {
    py::dict out;
    for (const auto& [key, coeff] : terms_) {
        py::object k = key_tuple(key.data(), key.size());
        py::object v = coeff.to_py();
        if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

}  // namespace zt::pubo
