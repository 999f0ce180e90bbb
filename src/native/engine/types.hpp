// The classes and kind members that native substitution recognises, looked up
// once from their modules (imported on first use).
#pragma once

#include "engine/plan.hpp"
#include "interop/py.hpp"

#include <initializer_list>
#include <utility>

namespace zt::engine {

struct Types {
    PyTypeObject *number, *multiple, *subtraction;
    PyTypeObject *true_cond, *constraint_cond, *other_cond, *cond_op;
    PyTypeObject *element, *decision, *placeholder, *subscript, *array_length;
    PyTypeObject *unary, *binary, *reduction;
    PyTypeObject *instance_data, *var_registry, *substituted;
    PyObject *ADD, *MUL, *MAX, *MIN;
    PyObject *EQUAL, *LESSTHANEQUAL, *GREATERTHANEQUAL, *NOTEQUAL, *LESSTHAN;
    PyObject *AND, *OR, *XOR;
    PyObject *BINARY, *INTEGER, *CONTINUOUS;
    PyObject *CEIL, *FLOOR, *ROUND, *ABS, *LN, *LOG10, *LOG2;
    PyObject *POW, *MOD, *SUM, *PROD;
    PyObject* np_array;
    PyObject* np_asarray;
    PyObject* mapping;  // collections.abc.Mapping
};

const Types& types();

// Kinds are compared with `==`; members of one enum compare by identity.
bool kind_is(py::handle kind, PyObject* member);
// The first member among `options` that `kind` equals, in order.
Kind resolve_kind(py::handle kind, std::initializer_list<std::pair<PyObject*, Kind>> options);
inline bool has_type(py::handle obj, PyTypeObject* type) { return PyObject_TypeCheck(obj.ptr(), type); }

}  // namespace zt::engine
