// numpy's classes and functions that native code reads, in one cache.
#pragma once

#include "interop/py.hpp"

namespace zt {

// Looked up once per process and held for its life (never released: the
// interpreter may be gone by then).
struct NumpyTypes {
    PyObject* ndarray;
    PyObject* integer;    // numpy.integer, the base of every integer scalar
    PyObject* floating;   // numpy.floating
    PyObject* boolean;    // numpy.bool_
    PyObject* datetime;   // numpy.datetime64
    PyObject* timedelta;  // numpy.timedelta64
    PyObject* float64;
    PyObject* array;    // numpy.array
    PyObject* asarray;  // numpy.asarray
};

// The cache, importing numpy on the first call.
const NumpyTypes& numpy_types();

// numpy's float64 scalar type, or null while numpy is not loaded (then no
// value can be one). Never imports numpy: a model without arrays must not pay
// for it.
PyTypeObject* float64_type();

}  // namespace zt
