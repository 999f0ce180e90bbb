/*
 * Implements a lookup table from integer subscript tuples to resolved entries, and a cached record
 * of a NumPy array's layout. ResolvedMap keeps its entries and their keys in insertion order in
 * flat vectors. A power-of-two slot array holds each entry's index plus one, with zero meaning
 * empty; it is probed linearly and rebuilt whenever entries would fill more than half the slots.
 * ArrayView::reset records the raw layout of arrays it can read directly, and current tells
 * whether that record still matches the array.
 */
#include "engine/plan.hpp"

#include <pybind11/numpy.h>

#include <algorithm>

namespace zt::engine {

std::uint64_t ResolvedMap::hash(std::span<const std::int64_t> subs) {
    // Seeded with the key's length, so keys of different lengths start from different states.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ subs.size();
    for (std::int64_t v : subs) h = mix_bits(h ^ static_cast<std::uint64_t>(v));
    return h;
}

const Resolved* ResolvedMap::find(std::span<const std::int64_t> subs) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = hash(subs);
    const std::size_t mask = slots_.size() - 1;
    // Probing stops at the first empty slot, which always exists because insert keeps at most half
    // the slots filled.
    for (std::size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
        const Entry& e = entries_[slots_[s] - 1];
        if (e.hash == h && e.size == subs.size() && std::equal(subs.begin(), subs.end(), keys_.begin() + e.offset)) {
            return &e.value;
        }
    }
    return nullptr;
}

void ResolvedMap::grow() {
    // Slots start at 16 and double, staying a power of two so the mask replaces a modulo; the
    // stored hashes let every entry be placed again without hashing its key anew.
    slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t s = entries_[i].hash & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
}

const Resolved& ResolvedMap::insert(std::span<const std::int64_t> subs, Resolved&& value) {
    const std::uint64_t h = hash(subs);
    entries_.push_back(Entry{keys_.size(), subs.size(), h, std::move(value)});
    keys_.insert(keys_.end(), subs.begin(), subs.end());
    // The entry is already appended, so grow places it too; e.g. the first insert gives 1*2 > 0
    // slots and grows to 16, and the ninth gives 18 > 16 and grows to 32.
    if (entries_.size() * 2 > slots_.size()) {
        grow();
    } else {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = h & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(entries_.size());
    }
    return entries_.back().value;
}

void ArrayView::reset(py::handle entry) {
    value = py::reinterpret_borrow<py::object>(entry);
    descr = py::object();
    plain = false;
    if (!py::array::check_(entry)) return;
    const auto* a = py::detail::array_proxy(entry.ptr());
    const auto dt = py::reinterpret_borrow<py::dtype>(a->descr);
    const char order = dt.byteorder();
    const bool native_order = order == '=' || order == '|' || order == '<';
    const char k = dt.kind();
    const auto size = dt.itemsize();
    // Only native or byte-order-free dtypes, 1 to kMaxAxes axes, and 4- or 8-byte floats or
    // integers are recorded; anything else leaves plain false with only value kept.
    if (!native_order || a->nd < 1 || static_cast<std::size_t>(a->nd) > kMaxAxes) return;
    if (!((k == 'f' && (size == 8 || size == 4)) || (k == 'i' && (size == 8 || size == 4)))) return;
    ndim = static_cast<std::size_t>(a->nd);
    for (std::size_t j = 0; j < ndim; ++j) {
        shape[j] = a->dimensions[j];
        strides[j] = a->strides[j];
    }
    data = a->data;
    kind = k;
    itemsize = static_cast<int>(size);
    descr = dt;
    plain = true;
}

bool ArrayView::current() const {
    const auto* a = py::detail::array_proxy(value.ptr());
    // Reads value as an array without checking, so it is meant for views that reset left plain;
    // any change of buffer, dtype, rank, shape or strides makes the record stale.
    if (a->data != data || a->descr != descr.ptr() || static_cast<std::size_t>(a->nd) != ndim) return false;
    for (std::size_t j = 0; j < ndim; ++j)
        if (a->dimensions[j] != shape[j] || a->strides[j] != strides[j]) return false;
    return true;
}

}  // namespace zt::engine
