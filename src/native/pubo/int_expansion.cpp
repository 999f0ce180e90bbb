#include "pubo/int_expansion.hpp"

#include <algorithm>

namespace zt::pubo {

namespace {

// Held for the life of the process: the class and its `encode` as created.
PyTypeObject* log_cls = nullptr;
PyObject* log_encode_attr = nullptr;

// LogEncoder's weights for lower..upper when the encoder is a plain
// LogEncoder and the range fits native integers; false otherwise.
bool native_log_weights(py::handle coder, py::handle lower, py::handle upper, std::vector<std::int64_t>& weights) {
    if (!log_cls || Py_TYPE(coder.ptr()) != log_cls) return false;
    if (_PyType_Lookup(log_cls, intern("encode")) != log_encode_attr) return false;
    PyObject** dict = _PyObject_GetDictPtr(coder.ptr());
    if (dict && *dict && PyDict_GetItemWithError(*dict, intern("encode"))) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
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
    weights.push_back(d - (std::int64_t{1} << bit) + 1);
    return true;
}

}  // namespace

void register_log_encoder(py::handle cls) {
    PyObject* encode = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), intern("encode"));
    if (!encode) raise(PyExc_TypeError, "LogEncoder has no encode");
    log_cls = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr()));
    log_encode_attr = Py_NewRef(encode);
}

py::object expansion(py::handle encoder, py::handle index) {
    py::object cache = attr(encoder, "encoded_int");
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* hit = PyDict_GetItemWithError(cache.ptr(), index.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (contains(cache, index)) {
        return getitem(cache, index);
    }
    py::object limits = getitem(attr(encoder, "bound"), index);
    py::object coder = getitem(attr(encoder, "encoder_decoder"), index);
    py::object lower = steal_or_throw(PyNumber_Long(attr(limits, "lower").ptr()));
    py::object upper = steal_or_throw(PyNumber_Long(attr(limits, "upper").ptr()));
    std::vector<std::int64_t> native_weights;
    py::object weights, offset;
    if (native_log_weights(coder, lower, upper, native_weights)) {
        offset = lower;
    } else {
        auto [w, o] = unpack_pair(attr(coder, "encode")(lower, upper));
        weights = std::move(w);
        offset = std::move(o);
    }
    py::object start = attr(encoder, "var_num");
    py::dict coeff_dict;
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
    py::object count = py::int_(PyDict_GET_SIZE(coeff_dict.ptr()));
    setattr(encoder, intern("var_num"), steal_or_throw(PyNumber_InPlaceAdd(start.ptr(), count.ptr())));
    py::tuple entry = py::make_tuple(coeff_dict, offset);
    setitem(cache, index, entry);
    return entry;
}

ExpansionTable::ExpansionTable(py::handle encoder) : encoder_(encoder), bound_(attr(encoder, "bound")) {}

bool ExpansionTable::is_integer(Index i) {
    // Indices are dense from 0, so small ones are remembered in a flat table.
    constexpr Index kFlat = Index{1} << 24;
    if (i >= 0 && i < kFlat) {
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

const Expansion& ExpansionTable::expand(Index i) {
    auto it = known_.find(i);
    if (it != known_.end()) return it->second;
    auto [coeff_dict, offset] = unpack_pair(expansion(encoder_, py::int_(i)));
    Expansion e;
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
    for (auto& [k, w] : items) {
        Key bits;
        read_key(k, bits);
        e.terms.emplace_back(std::move(bits), Num::from_py(w));
    }
    e.offset = Num::from_py(offset);
    return known_.emplace(i, std::move(e)).first->second;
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
    for (Index i : ints) {
        const Expansion& e = table.expand(i);
        next.clear();
        const bool keep_offset = !e.offset.is_exact_zero();
        for (const auto& [key, c] : product) {
            for (const auto& [bits, w] : e.terms) {
                Key joined = key;
                joined.insert(joined.end(), bits.begin(), bits.end());
                next.emplace_back(std::move(joined), mul(c, w));
            }
            if (keep_offset) next.emplace_back(key, mul(c, e.offset));
        }
        if (!term_constant.is_exact_zero())
            for (const auto& [bits, w] : e.terms) next.emplace_back(bits, mul(term_constant, w));
        term_constant = mul(term_constant, e.offset);
        product.swap(next);
    }
}

TermMap encode_reduced(py::handle encoder, const TermMap& terms, Num& constant) {
    ExpansionTable table(encoder);
    TermMap out;
    out.reserve(terms.size());
    Key binary, factors;
    std::vector<Index> ints;
    std::vector<std::pair<Key, Num>> product;
    for (const Term& t : terms.terms()) {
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
            const Expansion& e = table.expand(ints[0]);
            // A zero coefficient alone adds no terms, as a zero constant factor.
            const bool terms_vanish = binary.empty() && t.coeff.is_exact_zero();
            for (const auto& [bits, w] : e.terms) {
                if (terms_vanish) break;
                factors.assign(binary.begin(), binary.end());
                factors.insert(factors.end(), bits.begin(), bits.end());
                out.add(set_key(factors), mul(t.coeff, w));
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
    return out;
}

}  // namespace zt::pubo
