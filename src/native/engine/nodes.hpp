// Pieces shared by the node classes of the expression modules: the
// Python-visible `_substitute`, `substitute`, `extract` and text methods.
#pragma once

#include "interop/args.hpp"

#include <functional>
#include <string>

namespace zt::nodes {

// `[self]` when `check(self)` is true, else `[]`.
py::list extract_self(py::handle self, py::handle check);
// `out.extend(child.extract(check))`.
void extend_extract(py::list& out, py::handle child, py::handle check);
// `out.extend(condition.extract_expr(check))`.
void extend_extract_expr(py::list& out, py::handle condition, py::handle check);

// Defines `_substitute(self, var_map, instance_data)`: the node's own
// substitution, natively.
void def_own_substitute(py::handle cls);
// Defines `extract(self, check)` from a function of (self, check, out) that
// appends the children's matches after the node itself.
void def_extract(py::handle cls, std::function<void(py::handle, py::handle, py::list&)> children);
// Defines `__str__` from a text builder; the result must be a text.
void def_str(py::handle cls, std::function<std::string(py::handle)> text);
// `format(value, "")`.
std::string text_of(py::handle value);
// Defines an index operator collecting its positional arguments.
void def_getitem(py::handle cls, std::function<py::object(py::handle, py::tuple)> impl);

// Sets attributes in order on a new node.
void set_fields(py::handle self, std::initializer_list<std::pair<const char*, py::handle>> fields);

}  // namespace zt::nodes
