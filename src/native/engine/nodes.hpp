// Pieces shared by the node classes of the expression modules: the
// Python-visible `_substitute`, `substitute`, `extract` and text methods.
//
// `extract`, `extract_expr` and `__str__` walk the tree with explicit work
// stacks: a child of one of the system's own node classes (exact type) is
// walked in place, in the order the per-node methods would visit it; any
// other child (a subclass, a foreign node) is asked through its Python
// method, so overrides behave as written.
#pragma once

#include "engine/node_classes.hpp"
#include "interop/args.hpp"

#include <functional>
#include <string>

namespace zt::nodes {

// The node classes whose walks run natively (a row each of
// engine/node_classes.hpp). Each class's own methods are defined with its
// kind; a subclass inherits them with the same kind.
using engine::NodeKind;

// `extract(check)` (expression kinds) or `extract_expr(check)` (condition
// kinds) of `root`, walked as a node of class `kind`.
py::list extract_walk(py::handle root, NodeKind kind, py::handle check);
// `extract_type(cls, predicate)` of any node: the matches of
// `isinstance(node, cls) and (predicate is None or predicate(node))` as a new
// list.
py::object extract_type(py::handle self, py::handle cls, py::handle predicate);
// `__str__` of `root`, walked as a node of class `kind`.
std::string text_walk(py::handle root, NodeKind kind);

// Defines `_substitute(self, var_map, instance_data)`: the node's own
// substitution, natively.
void def_own_substitute(py::handle cls);
// Defines `extract(self, check)` (expression kinds) or
// `extract_expr(self, check)` (condition kinds): matches in pre-order, the
// node itself (expressions only) before its children's matches.
void def_extract(py::handle cls, NodeKind kind);
// Defines `__str__` from the text form of the class.
void def_str(py::handle cls, NodeKind kind);
// Defines an index operator collecting its positional arguments.
void def_getitem(py::handle cls, Impl impl, Captures captured = {});

// Sets attributes in order on a new node.
void set_fields(py::handle self, std::initializer_list<std::pair<const char*, py::handle>> fields);

}  // namespace zt::nodes
