// Native work of the PUBO stage: coefficient maps read into native terms,
// binary reduction of monomials (x*x is x for a binary x), the reduced square
// of a polynomial, and an accumulator whose keys keep their factor order.
#pragma once

#include "poly/poly.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zt::pubo {

using Index = Monomial::Index;
using Key = std::vector<Index>;

// Variable indices are dense from 0, so tables by index are flat vectors for
// indices from 0 up to this limit and hash maps beyond it (and for negative
// ones): a single huge index must not make a flat table of its size.
inline constexpr Index kFlatIndexLimit = Index{1} << 24;

// The entries of an exact dict, held: reading them afterwards may run Python
// code (an `__index__`, an encoder) that changes the dict.
std::vector<std::pair<py::object, py::object>> dict_items(py::handle dict);

// Whether `type` lays its value out as float does, so `float64_scalar` can
// make its instances directly.
bool float64_is_float_layout(PyTypeObject* type);

// A new scalar of the float64 type `type` holding `v`.
py::object float64_scalar(PyTypeObject* type, double v);

// A coefficient read from Python: numpy's float64 scalars become plain
// doubles (same value), so native arithmetic stays native; everything else as
// `Num::from_py` reads it.
Num read_coeff(py::handle value);

// The indices of a monomial key, which must be a tuple of integers.
void read_key(py::handle key, Key& out);

// Terms of an exact dict of index tuples; keys equal as multisets merge.
TermMap parse_terms(py::handle coeff);

// The key with every repeated index kept once.
Monomial reduced(const Monomial& key);

// Every key reduced; keys that become equal merge, first occurrence first.
// `terms` may be a polynomial Python code can reach.
TermMap reduce_terms(const TermMap& terms);

// The square of (terms + constant) over binary variables: every product key
// reduced and merged. The constant of the square is constant * constant.
// Python code (object arithmetic, signal handlers) runs while `terms` are
// read: they must be the caller's own.
TermMap square_reduced(const TermMap& terms, const Num& constant);

// binary_multiply_reduction of an exact dict: each key keeps its first
// occurrence of every index, in order; keys with the same set of indices
// merge into the entry first met.
py::dict reduce_coeff_dict(py::handle coeff);

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
        for (Index v : key) h ^= static_cast<std::uint64_t>(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
    }
};

// Insertion-ordered sum of terms whose keys are compared as written (factor
// order kept, nothing sorted or reduced).
class OrderedTerms {
public:
    void add(const Key& key, const Num& coeff);
    std::size_t size() const { return terms_.size(); }
    py::dict to_dict() const;

private:
    std::vector<std::pair<Key, Num>> terms_;
    std::unordered_map<Key, std::size_t, KeyHash> index_;
};

// A tuple of indices as Python builds it, left out of the cyclic collector:
// ints cannot form a cycle, and the collector untracks such a tuple at its
// first pass anyway. Tracked, every key would be walked by each collection
// that the allocation of the result itself sets off.
py::object key_tuple(const Index* first, std::size_t n);

// Key tuples of one index already made (held by a cache), by index: the
// results share them instead of making equal ones. The first key put for an
// index stays.
class SharedKeys {
public:
    void put(Index i, py::handle key);
    PyObject* get(Index i) const;  // borrowed, or null

private:
    std::vector<py::object> flat_;  // indices are dense from 0
    std::unordered_map<Index, py::object> far_;
};

// The coefficient dict of `terms`, sized up front, keys of one index taken
// from `shared` where it holds them. `terms` may be a polynomial Python code
// can reach: making the dict runs no Python code.
py::dict terms_dict(const TermMap& terms, const SharedKeys* shared = nullptr);

}  // namespace zt::pubo
