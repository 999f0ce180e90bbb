/*
 * Builds the tuple of keyword names a vectorcall takes and makes the call, so a failed allocation
 * or call throws with its error set.
 */
#include "interop/call.hpp"

namespace zt {

py::object vectorcall_kw(py::handle callable, PyObject** args, std::size_t npositional, const Keyword* keywords,
                         std::size_t nkeywords) {
    py::object names;
    if (nkeywords > 0) {
        names = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(nkeywords)));
        for (std::size_t i = 0; i < nkeywords; ++i) {
            PyObject* name = intern(keywords[i].name);
            // PyTuple_SET_ITEM steals the reference it is given, so the tuple gets one of its own.
            Py_INCREF(name);
            PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), name);
        }
    }
    // With no keywords, `names` stays null.
    return steal_or_throw(
        PyObject_Vectorcall(callable.ptr(), args + 1, npositional | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

}  // namespace zt
