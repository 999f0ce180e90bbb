// The instance data of one compilation: placeholder values (numbers, nested
// lists with rows of any length, numpy arrays of any dimension), the fixed
// variables and the current values of elements. Values are read in place:
// looking an entry up never converts or copies the whole value.
#pragma once

#include "interop/py.hpp"
#include "poly/num.hpp"

#include <cstdint>
#include <vector>

namespace zt {

using Subscripts = std::vector<std::int64_t>;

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

private:
    py::object lookup(py::handle name, const Subscripts& subs) const;

    // Where a walk of subscripts through lists, tuples and arrays ends: either
    // at the first array whose axes take all remaining subscripts (`array`,
    // from subscript `from` on, checked against its shape), or at the value
    // that all subscripts select (`value`). Values made on the way are held.
    struct Position {
        py::object root;
        py::object hold;
        PyObject* value = nullptr;
        py::object array;
        std::size_t from = 0;
    };
    Position walk(py::handle name, const Subscripts& subs) const;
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
