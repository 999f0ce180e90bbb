// The instance data of one compilation: placeholder values (numbers, nested
// lists with rows of any length, numpy arrays of any dimension), the fixed
// variables and the current values of elements. Values are read in place:
// looking an entry up never converts or copies the whole value.
#pragma once

#include "interop/py.hpp"
#include "poly/num.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace zt {

using Subscripts = std::vector<std::int64_t>;

template <class T>
T load_unaligned(const char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// A number stored at `at` in a numpy array of native byte order: float
// (kind 'f'), signed or unsigned int ('i', 'u') or bool ('b') of the usual
// sizes. Nothing for any other kind or size; the caller then goes through
// numpy's own scalar.
inline std::optional<Num> read_plain_number(char kind, std::size_t size, const char* at) {
    switch (kind) {
        case 'f':
            if (size == 8) return Num::of_float(load_unaligned<double>(at));
            if (size == 4) return Num::of_float(load_unaligned<float>(at));
            break;
        case 'i':
            if (size == 8) return Num::of_int(load_unaligned<std::int64_t>(at));
            if (size == 4) return Num::of_int(load_unaligned<std::int32_t>(at));
            if (size == 2) return Num::of_int(load_unaligned<std::int16_t>(at));
            if (size == 1) return Num::of_int(load_unaligned<std::int8_t>(at));
            break;
        case 'u':
            if (size == 8) {
                const auto v = load_unaligned<std::uint64_t>(at);
                if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Num::of_int(static_cast<std::int64_t>(v));
                return Num::from_py(steal_or_throw(PyLong_FromUnsignedLongLong(v)));
            }
            if (size == 4) return Num::of_int(load_unaligned<std::uint32_t>(at));
            if (size == 2) return Num::of_int(load_unaligned<std::uint16_t>(at));
            if (size == 1) return Num::of_int(load_unaligned<std::uint8_t>(at));
            break;
        case 'b':
            if (size == 1) return Num::from_py(py::bool_(*at != 0));
            break;
        default: break;
    }
    return std::nullopt;
}

struct InstanceData {
    py::object instance;         // placeholder name -> value
    py::object fixed_variables;  // variable name -> subscript tuple -> value
    py::object ph_names;         // the placeholder names of the problem
    py::object indices;          // element name -> current value

    // The value at `subs`: a native number for a scalar entry, the value
    // itself (a nested list or an array) when `subs` names fewer axes.
    Num value(py::handle name, const Subscripts& subs) const;
    // The length, along `axis`, of the value that `subs` select.
    std::int64_t length(py::handle name, const Subscripts& subs, std::int64_t axis) const;
    // The same, read from `entry`, what `instance` held for `name` when it
    // was looked up (so that a caller that looked it up already does not look
    // again: a key's `__eq__` would run twice).
    Num value_in(py::object entry, py::handle name, const Subscripts& subs) const;
    std::int64_t length_in(py::object entry, py::handle name, const Subscripts& subs, std::int64_t axis) const;

private:
    py::object lookup(py::handle name, const Subscripts& subs) const;

    // Where a walk of subscripts through lists, tuples and arrays ends: either
    // at the first array whose axes take all remaining subscripts (`array`,
    // from subscript `from` on, checked against its shape), or at the value
    // that all subscripts select (`value`). Both are held: reading a value may
    // run Python code (its `__index__`, `__float__`, an array subclass's
    // methods) that changes the containers it came from.
    struct Position {
        py::object value;
        py::object array;
        std::size_t from = 0;
    };
    static Position walk(py::object entry, py::handle name, const Subscripts& subs);
};

// Reads the subscripts of a Python tuple (or any sequence of integers).
Subscripts subscripts_from_py(py::handle seq);
py::object subscripts_to_tuple(const Subscripts& subs);

// A value read from the instance data as a number: numpy integer and floating
// scalars become the plain int or float they hold; anything else is kept.
Num number_from_py(py::handle value);
// A fixed variable's value as it takes part in arithmetic: a numpy boolean
// becomes the Python bool (so that True + True is 2); other values are kept.
Num fixed_value_from_py(py::handle value);

}  // namespace zt
