// Builders for Python classes defined from C++: plain classes whose instances
// carry ordinary attributes, dataclass records and enumerations, each with the
// right __module__ and __qualname__.
#pragma once

#include "interop/py.hpp"

#include <string>
#include <utility>
#include <vector>

namespace zt {

// A plain class, as a `class` statement in module `m` would create it.
py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns = py::dict());

// A record made by the `dataclasses.dataclass` decorator without options:
// fields in order, no defaults, annotations stored as the given texts.
py::object make_dataclass(py::module_& m, const char* name,
                          const std::vector<std::pair<const char*, const char*>>& fields, const char* doc = nullptr);

// An `enum.Enum` whose members are numbered from 1 in declaration order, as
// `enum.auto()` numbers them.
py::object make_enum(py::module_& m, const char* name, const std::vector<const char*>& members);

}  // namespace zt
