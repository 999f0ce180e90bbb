// The node classes of `kNodeClasses` and their kind members, and the other
// classes native substitution recognises, looked up once from their modules
// (imported on first use).
#pragma once

#include "engine/node_classes.hpp"
#include "interop/py.hpp"

namespace zt::engine {

struct Types {
    PyTypeObject* classes[kNodeClassCount];                 // by NodeKind
    PyObject* members[static_cast<std::size_t>(Kind::Count)];  // by Kind; null for Bad
    PyTypeObject *instance_data, *var_registry, *substituted;
    PyObject* mapping;  // collections.abc.Mapping

    PyTypeObject* of(NodeKind kind) const { return classes[static_cast<std::size_t>(kind)]; }
    PyObject* member(Kind kind) const { return members[static_cast<std::size_t>(kind)]; }
};

const Types& types();

// The row of the class `node` is exactly of, or null.
const NodeClass* own_class(py::handle node);

// Kinds are compared with `==`; members of one enum compare by identity.
bool kind_is(py::handle kind, PyObject* member);
// The first member of the enumeration of class `cls` that `kind` equals, in
// the table's order; Bad when none does.
Kind resolve_kind(py::handle kind, NodeKind cls);
inline bool has_type(py::handle obj, PyTypeObject* type) { return PyObject_TypeCheck(obj.ptr(), type); }

}  // namespace zt::engine
