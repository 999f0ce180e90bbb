#include "pubo/int_expansion.hpp"

#include "interop/cpython_private.hpp"

#include <algorithm>

namespace zt::pubo {

namespace {

// The attribute names read per integer instance, interned once.
struct Names {
    PyObject *encoded_int, *bound, *encoder_decoder, *lower, *upper, *encode, *var_num;
};
const Names& names() {
    PYBIND11_CONSTINIT static zt::GilCache<Names> n;
    return n.get([] {
        return Names{intern("encoded_int"), intern("bound"),  intern("encoder_decoder"), intern("lower"),
                     intern("upper"),       intern("encode"), intern("var_num")};
    });
}

// Held for the life of the process: the class and its `encode` as created.
PyTypeObject* log_cls = nullptr;
PyObject* log_encode_attr = nullptr;

// LogEncoder's weights for lower..upper when the encoder is a plain
// LogEncoder and the range fits native integers; false otherwise.
bool native_log_weights(py::handle coder, py::handle lower, py::handle upper, std::vector<std::int64_t>& weights) {
    if (!log_cls || Py_TYPE(coder.ptr()) != log_cls) return false;
    if (cpython::type_lookup(log_cls, names().encode) != log_encode_attr) return false;
    PyObject** slot = cpython::object_dict_ptr(coder.ptr());
    if (slot && *slot) {
        // A key of the instance's own that collides with "encode" runs its
        // `==`, which may replace the instance's dict: the dict is held.
        py::object dict = py::reinterpret_borrow<py::object>(*slot);
        if (PyDict_GetItemWithError(dict.ptr(), names().encode)) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    int overflow = 0;
    const long long lo = PyLong_AsLongLongAndOverflow(lower.ptr(), &overflow);
    if (overflow || (lo == -1 && PyErr_Occurred())) return false;
    const long long hi = PyLong_AsLongLongAndOverflow(upper.ptr(), &overflow);
    if (overflow || (hi == -1 && PyErr_Occurred())) return false;
    long long d;
    if (__builtin_sub_overflow(hi, lo, &d)) return false;
    const unsigned long long m = d > 1 ? static_cast<unsigned long long>(d) : 1;
    const int bit = 63 - __builtin_clzll(m);
    weights.clear();
    for (int i = 0; i < bit; ++i) weights.push_back(std::int64_t{1} << i);
    // The remainder d - (2^bit - 1), grouped so that no step overflows at the
    // ends of the 64-bit range (d is negative when the bounds are reversed).
    weights.push_back(d - ((std::int64_t{1} << bit) - 1));
    return true;
}

}  // namespace

void register_log_encoder(py::handle cls) {
    PyObject* encode = cpython::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), intern("encode"));
    if (!encode) raise(PyExc_TypeError, "LogEncoder has no encode");
    // Each module that expands integers registers the class; the core is
    // shared, so a later call replaces what an earlier one held.
    PyObject* old_cls = reinterpret_cast<PyObject*>(log_cls);
    PyObject* old_encode = log_encode_attr;
    log_cls = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr()));
    log_encode_attr = Py_NewRef(encode);
    Py_XDECREF(old_cls);
    Py_XDECREF(old_encode);
}

namespace {

// The terms of an exact dict whose keys are tuples of one plain int and whose
// values are plain ints or floats, as the native encoding makes them: reading
// them runs no Python code, so the dict is walked as it stands. False, with
// nothing read, for any other dict.
bool read_plain_entry(py::handle coeff_dict, ExpansionTable& table) {
    if (!PyDict_CheckExact(coeff_dict.ptr())) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(coeff_dict.ptr(), &pos, &key, &value)) {
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 1 || !PyLong_CheckExact(PyTuple_GET_ITEM(key, 0)) ||
            !(PyLong_CheckExact(value) || PyFloat_CheckExact(value)))
            return false;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(key, 0), &overflow);
        if (overflow) return false;  // the general reading says why
    }
    pos = 0;
    while (PyDict_Next(coeff_dict.ptr(), &pos, &key, &value)) {
        const Index index = PyLong_AsLongLong(PyTuple_GET_ITEM(key, 0));
        table.shared_keys().put(index, key);
        table.append_term(&index, 1, Num::from_py(value));
    }
    return true;
}

// The terms of a cached entry, read natively into `table`; keys of one index
// that are plain tuples of a plain int are kept for the results to share.
// Returns the offset.
Num read_entry(py::handle entry, ExpansionTable& table) {
    auto [coeff_dict, offset] = unpack_pair(entry);
    if (read_plain_entry(coeff_dict, table)) return Num::from_py(offset);
    std::vector<std::pair<py::object, py::object>> items;
    if (PyDict_CheckExact(coeff_dict.ptr())) {
        items = dict_items(coeff_dict);  // makes no objects the collector must track
    } else {
        py::object entries = iterate(items_of(coeff_dict));
        while (py::object item = next_item(entries)) {
            auto [k, w] = unpack_pair(item);
            items.emplace_back(std::move(k), std::move(w));
        }
    }
    Key bits;
    for (auto& [k, w] : items) {
        read_key(k, bits);
        if (bits.size() == 1 && PyTuple_CheckExact(k.ptr()) && PyLong_CheckExact(PyTuple_GET_ITEM(k.ptr(), 0)))
            table.shared_keys().put(bits[0], k);
        table.append_term(bits.data(), bits.size(), Num::from_py(w));
    }
    return Num::from_py(offset);
}

// The first bit's number as a native int when the counter is a plain int and
// every bit number up to `count` more fits.
bool native_start(py::handle start, std::size_t count, std::int64_t& out) {
    if (!PyLong_CheckExact(start.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(start.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    long long last;
    if (__builtin_add_overflow(v, static_cast<long long>(count), &last)) return false;
    out = v;
    return true;
}

// The cached entry of `index`, made on the first request. When `table` is
// given it receives the entry's terms, and `offset` its offset.
py::object lookup(py::handle encoder, py::handle index, ExpansionTable* table, Num* offset_out) {
    py::object cache = getattr(encoder, names().encoded_int);
    py::object hit;
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* found = PyDict_GetItemWithError(cache.ptr(), index.ptr());
        if (found) hit = py::reinterpret_borrow<py::object>(found);
        else if (PyErr_Occurred()) throw py::error_already_set();
    } else if (contains(cache, index)) {
        hit = getitem(cache, index);
    }
    if (hit) {
        if (table) *offset_out = read_entry(hit, *table);
        return hit;
    }
    py::object limits = getitem(getattr(encoder, names().bound), index);
    py::object coder = getitem(getattr(encoder, names().encoder_decoder), index);
    py::object lower = steal_or_throw(PyNumber_Long(getattr(limits, names().lower).ptr()));
    py::object upper = steal_or_throw(PyNumber_Long(getattr(limits, names().upper).ptr()));
    std::vector<std::int64_t> native_weights;
    py::object weights, offset;
    if (native_log_weights(coder, lower, upper, native_weights)) {
        offset = lower;
    } else {
        auto [w, o] = unpack_pair(getattr(coder, names().encode)(lower, upper));
        weights = std::move(w);
        offset = std::move(o);
    }
    py::object start = getattr(encoder, names().var_num);
    py::object coeff_dict;
    std::int64_t first = 0;
    const bool plain = !weights && native_start(start, native_weights.size(), first);
    if (plain) {
        // Bits and weights known natively: the dict is made at its final
        // size and the caller's terms need not be read back from it.
        coeff_dict = steal_or_throw(cpython::dict_new_presized(static_cast<Py_ssize_t>(native_weights.size())));
        for (std::size_t i = 0; i < native_weights.size(); ++i) {
            const Index bit = first + static_cast<Index>(i);
            py::object key = key_tuple(&bit, 1);
            py::object w = steal_or_throw(PyLong_FromLongLong(native_weights[i]));
            if (PyDict_SetItem(coeff_dict.ptr(), key.ptr(), w.ptr()) < 0) throw py::error_already_set();
            if (table) {
                table->append_term(&bit, 1, Num::of_int(native_weights[i]));
                table->shared_keys().put(bit, key);
            }
        }
    } else {
        coeff_dict = py::dict();
        auto add_bit = [&](Py_ssize_t i, py::handle w) {
            py::object bit = steal_or_throw(PyNumber_Add(start.ptr(), py::int_(i).ptr()));
            setitem(coeff_dict, py::make_tuple(bit), w);
        };
        if (!weights) {
            for (std::size_t i = 0; i < native_weights.size(); ++i)
                add_bit(static_cast<Py_ssize_t>(i), py::int_(native_weights[i]));
        } else {
            py::object it = iterate(weights);
            Py_ssize_t i = 0;
            while (py::object w = next_item(it)) add_bit(i++, w);
        }
    }
    if (plain) {
        // A plain int counter: the sum is that of the interpreter's ints.
        const long long next = first + static_cast<long long>(PyDict_GET_SIZE(coeff_dict.ptr()));
        setattr(encoder, names().var_num, steal_or_throw(PyLong_FromLongLong(next)));
    } else {
        py::object count = py::int_(PyDict_GET_SIZE(coeff_dict.ptr()));
        setattr(encoder, names().var_num, steal_or_throw(PyNumber_InPlaceAdd(start.ptr(), count.ptr())));
    }
    py::tuple entry = py::make_tuple(coeff_dict, offset);
    setitem(cache, index, entry);
    if (table) *offset_out = plain ? Num::from_py(offset) : read_entry(entry, *table);
    return entry;
}

}  // namespace

py::object expansion(py::handle encoder, py::handle index) { return lookup(encoder, index, nullptr, nullptr); }

ExpansionTable::ExpansionTable(py::handle encoder)
    : encoder_(py::reinterpret_borrow<py::object>(encoder)), bound_(getattr(encoder, names().bound)) {}

bool ExpansionTable::is_integer(Index i) {
    // Indices are dense from 0, so small ones are remembered in a flat table.
    if (i >= 0 && i < kFlatIndexLimit) {
        if (static_cast<std::size_t>(i) >= flat_.size()) flat_.resize(static_cast<std::size_t>(i) * 2 + 16, -1);
        std::int8_t& seen = flat_[static_cast<std::size_t>(i)];
        if (seen < 0) seen = contains(bound_, py::int_(i)) ? 1 : 0;
        return seen == 1;
    }
    auto it = integer_.find(i);
    if (it != integer_.end()) return it->second;
    bool r = contains(bound_, py::int_(i));
    integer_.emplace(i, r);
    return r;
}

void ExpansionTable::append_term(const Index* bits, std::size_t n, Num weight) {
    terms_.push_back(BitTerm{arena_.size(), n, std::move(weight)});
    arena_.insert(arena_.end(), bits, bits + n);
}

Expansion ExpansionTable::expand(Index i) {
    std::uint32_t* slot = nullptr;
    if (i >= 0 && i < kFlatIndexLimit) {
        const auto at = static_cast<std::size_t>(i);
        if (at >= flat_known_.size()) flat_known_.resize(at * 2 + 16, 0);
        slot = &flat_known_[at];
        if (*slot) return expansions_[*slot - 1];
    } else if (auto it = known_.find(i); it != known_.end()) {
        return expansions_[it->second];
    }
    Expansion e;
    e.first = terms_.size();
    lookup(encoder_, py::int_(i), this, &e.offset);
    e.count = terms_.size() - e.first;
    expansions_.push_back(e);
    // `slot` still points into flat_known_: reading the entry resizes only
    // the other tables.
    if (slot) *slot = static_cast<std::uint32_t>(expansions_.size());
    else known_.emplace(i, expansions_.size() - 1);
    return e;
}

namespace {

// A reduced monomial from factors in any order.
Monomial set_key(Key& factors) {
    std::sort(factors.begin(), factors.end());
    factors.erase(std::unique(factors.begin(), factors.end()), factors.end());
    return Monomial(factors.data(), static_cast<std::uint32_t>(factors.size()));
}

}  // namespace

void expand_term(ExpansionTable& table, const Key& binary, const std::vector<Index>& ints, const Num& coeff,
                 std::vector<std::pair<Key, Num>>& product, Num& term_constant) {
    for (Index i : ints) table.expand(i);  // bits are numbered in factor order
    // (binary monomial or constant) times every expansion, a zero constant on
    // either side contributing no terms.
    product.clear();
    if (binary.empty()) {
        term_constant = coeff;
    } else {
        product.emplace_back(binary, coeff);
        term_constant = Num::of_float(0.0);
    }
    std::vector<std::pair<Key, Num>> next;
    std::size_t work = 0;
    for (Index i : ints) {
        const Expansion e = table.expand(i);
        next.clear();
        const bool keep_offset = !e.offset.is_exact_zero();
        for (const auto& [key, c] : product) {
            // Each integer factor multiplies the terms: many factors expand for long.
            check_signals(work, e.count + 1);
            for (std::size_t j = e.first; j < e.first + e.count; ++j) {
                const BitTerm& t = table.term(j);
                Key joined = key;
                joined.insert(joined.end(), table.bits(t), table.bits(t) + t.size);
                next.emplace_back(std::move(joined), mul(c, t.weight));
            }
            if (keep_offset) next.emplace_back(key, mul(c, e.offset));
        }
        if (!term_constant.is_exact_zero())
            for (std::size_t j = e.first; j < e.first + e.count; ++j) {
                const BitTerm& t = table.term(j);
                next.emplace_back(Key(table.bits(t), table.bits(t) + t.size), mul(term_constant, t.weight));
            }
        term_constant = mul(term_constant, e.offset);
        product.swap(next);
    }
}

py::dict encode_reduced(py::handle encoder, const TermMap& terms, Num& constant) {
    ExpansionTable table(encoder);
    TermMap out;
    // An integer factor brings a few bits: the result outgrows the source.
    out.reserve(2 * terms.size());
    Key binary, factors;
    std::vector<Index> ints;
    std::vector<std::pair<Key, Num>> product;
    std::size_t work = 0;
    for (const Term& t : terms.terms()) {
        check_signals(work);
        binary.clear();
        ints.clear();
        for (Index i : t.key) (table.is_integer(i) ? ints : binary).push_back(i);
        if (ints.empty()) {
            out.add(set_key(binary), t.coeff);
            continue;
        }
        if (ints.size() == 1) {
            // One integer factor, the common case: the products go straight
            // into the result, in the order the general product gives them.
            const Expansion e = table.expand(ints[0]);
            // A zero coefficient alone adds no terms, as a zero constant factor.
            const bool terms_vanish = binary.empty() && t.coeff.is_exact_zero();
            for (std::size_t j = e.first; j < e.first + e.count && !terms_vanish; ++j) {
                const BitTerm& b = table.term(j);
                factors.assign(binary.begin(), binary.end());
                factors.insert(factors.end(), table.bits(b), table.bits(b) + b.size);
                out.add(set_key(factors), mul(t.coeff, b.weight));
            }
            if (binary.empty()) {
                constant = add(constant, mul(t.coeff, e.offset));
            } else {
                if (!e.offset.is_exact_zero()) {
                    factors.assign(binary.begin(), binary.end());
                    out.add(set_key(factors), mul(t.coeff, e.offset));
                }
                constant = add(constant, mul(Num::of_float(0.0), e.offset));
            }
            continue;
        }
        Num term_constant;
        expand_term(table, binary, ints, t.coeff, product, term_constant);
        for (auto& [key, c] : product) out.add(set_key(key), c);
        constant = add(constant, term_constant);
    }
    return terms_dict(out, &table.shared_keys());
}

}  // namespace zt::pubo
