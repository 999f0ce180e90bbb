// The interpreter's private functions the PUBO stage calls, each behind one
// small wrapper. They are no part of the stable C API and may change between
// minor versions: every one here was checked against CPython 3.11, the only
// version the package supports (requires-python >=3.11,<3.12). Moving to
// another version means checking each of them again, hence the guard below.
#pragma once

#include "interop/py.hpp"

#include <cstddef>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the private CPython functions below were checked against CPython 3.11 only"
#endif

namespace zt::cpython {

// A dict with room for `n` entries, so filling it never resizes it. New
// reference, or null with an error set.
inline PyObject* dict_new_presized(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// PyDict_Next that also gives each key's stored hash: a dict built from the
// same keys reuses it instead of hashing every key again.
inline int dict_next_with_hash(PyObject* dict, Py_ssize_t* pos, PyObject** key, PyObject** value, Py_hash_t* hash) {
    return _PyDict_Next(dict, pos, key, value, hash);
}

// PyDict_SetItem with the key's hash already known (read by
// `dict_next_with_hash` from a dict holding the same key). 0, or -1 with an
// error set.
inline int dict_set_item_known_hash(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}

// The attribute `name` as the type's method resolution order finds it, without
// calling any descriptor and without setting an error when absent. Borrowed,
// or null. Tells whether a class still has the method it was created with.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// The slot of an instance's `__dict__`, or null when its type has none. The
// slot may hold null while no attribute was ever set. Reading it calls no
// `__getattribute__` or `__dict__` property of the instance's class.
inline PyObject** object_dict_ptr(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// The number of bits of an int's magnitude (0 for 0): `int.bit_length()`
// without a method call. (size_t)-1 with an error set on overflow.
inline std::size_t long_num_bits(PyObject* value) { return _PyLong_NumBits(value); }

}  // namespace zt::cpython
