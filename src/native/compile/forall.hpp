// The walk over the combinations of a forall, shared by constraint rows,
// penalty rows and simple constraints: for each combination, its values are
// written into the instance data under the names of the forall elements, then
// the caller evaluates what depends on them and reports the result.
#pragma once

#include "interop/py.hpp"

#include <string>

namespace zt::forall {

// Calls `fn(name, value)` for each forall element and its value in one
// combination, outermost first.
template <class Fn>
void for_each_binding(py::handle forall, py::handle combination, Fn fn) {
    py::object entries = iterate(forall);
    py::object values = iterate(combination);
    for (;;) {
        py::object el = next_item(entries);
        if (!el) break;
        py::object el_value = next_item(values);
        if (!el_value) break;
        fn(attr(getitem(el, py::int_(0)), "name"), el_value);
    }
}

// Writes the values of one combination into `data.indices`.
void bind(py::handle data, py::handle forall, py::handle combination);

// "forall={'i': 0, 'j': 2}" for one combination, or "" without forall.
std::string text(py::handle forall, py::handle combination);

// For each combination of `combinations` (what unrolling the forall of `owner`
// gave): binds its values, reading `owner.forall` anew, before anything of it
// is evaluated (unrolling leaves other values in the instance data), then calls
// `each(combination)`.
template <class Each>
void for_each_combination(py::handle combinations, py::handle owner, py::handle data, Each each) {
    py::object it = iterate(combinations);
    while (py::object combination = next_item(it)) {
        bind(data, attr(owner, "forall"), combination);
        each(combination);
    }
}

}  // namespace zt::forall
