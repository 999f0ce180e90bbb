// The classes and kind members that native substitution recognises, looked up
// once from their modules (imported on first use).
#pragma once

#include "interop/py.hpp"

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

}  // namespace zt::engine
