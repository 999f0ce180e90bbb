// Python interop helpers shared by every extension module: raising errors with
// the interpreter's own texts, exact type checks, unpacking, recursion guards.
#pragma once

#include <pybind11/pybind11.h>
#include "interop/gil_cache.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

// Built into libzt_native.so, which every module links, the core's functions
// and classes must stay visible to the modules. GCC hides any function whose
// signature uses one of pybind11's types (pybind11 declares its namespace
// hidden), whatever -fvisibility says; a pushed visibility overrides that.
// It stays pushed to the end of each of the core's sources, so everything
// declared after this point is the library's interface. The modules include
// this header without the macro and keep their own code hidden.
#ifdef ZT_NATIVE_CORE_BUILD
#pragma GCC visibility push(default)
#endif

namespace zt {

namespace py = pybind11;

// Sets a Python exception and unwinds to the binding layer, which hands it
// back to the interpreter unchanged.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Raises `type(text)` while `caught` is being handled. With `as_cause` the
// caught error becomes the cause (and the context, as `raise X from Y` inside an
// `except` block does); without it only the context, as a plain `raise`.
[[noreturn]] void raise_chained(PyObject* type, const std::string& text, py::error_already_set& caught, bool as_cause);

// True when `value` has exactly the type `type` (a subclass does not count).
inline bool is_exact(py::handle value, PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }

// Argument check of a parameter declared with a built-in type:
// "Argument 'x' has incorrect type (expected tuple, got list)".
void check_arg_type(py::handle value, PyTypeObject* expected, const char* argname, bool none_ok = false);

// Check of a result or local declared with a built-in type ("Expected int, got
// float"); None always passes. `expected_name` is the name used in the message
// ("unicode" for str).
void check_result_type(py::handle value, PyTypeObject* expected, const char* expected_name);

// Unpacks exactly two values from any iterable, with the interpreter's texts for
// a wrong length.
std::pair<py::object, py::object> unpack_pair(py::handle value);
// The same for exactly `n` values.
std::vector<py::object> unpack_exact(py::handle value, Py_ssize_t n);

// The text form `format(value, "")`.
std::string format_text(py::handle value);
// `str(value)` as a std::string.
std::string str_text(py::handle value);

// Lets Ctrl-C stop a long native loop: runs the Python handlers of signals
// that arrived (the default SIGINT handler raises KeyboardInterrupt) and throws
// when one raised. Only a flag test when nothing arrived. A loop whose steps
// are tiny counts its work in `work` instead: `units` are added to it, and the
// signals are checked each time about 4096 units have been done.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}
inline void check_signals(std::size_t& work, std::size_t units = 1) {
    work += units;
    if (work >= 4096) {
        work = 0;
        check_signals();
    }
}

// Turns the C++ exception being handled into the pending Python error. Call
// it only inside a `catch` block of a function the interpreter calls (a C
// entry point must never let an exception through): Python errors pass
// unchanged, a failed allocation becomes MemoryError, another standard
// exception a RuntimeError with its text, and anything else a SystemError.
void set_error_from_current_exception() noexcept;

// Makes the functions a module defines through pybind11 itself (a class's
// `__init__`, its properties) pass errors on as the package's own functions
// do: pybind11 would turn a C++ error into RuntimeError even where a failed
// allocation left its MemoryError set. Call it from the module's init; it is
// inline so that it registers with the calling module's own translators.
inline void translate_errors_in_module() {
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_error_from_current_exception();
        }
    });
}

// Raises RecursionError when the C stack of the calling thread is nearly
// used up, whatever the interpreter's recursion limit says: a raised limit
// must not let native recursion run off the end of the stack.
void check_native_stack(const char* where);

// Guards native recursion into Python-visible trees: a tree deeper than the
// interpreter's recursion limit, or than the C stack can hold, raises
// RecursionError instead of exhausting the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A new reference from the C API, or its error raised. A callee that failed
// without setting an error is reported as the interpreter reports one.
inline py::object steal_or_throw(PyObject* r) {
    if (!r) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// Attribute access that throws on failure.
inline py::object getattr(py::handle obj, PyObject* name) { return steal_or_throw(PyObject_GetAttr(obj.ptr(), name)); }
inline void setattr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline py::object getitem(py::handle obj, py::handle key) {
    return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
// Caches of Python objects (classes, kind members, constants looked up once)
// are `PYBIND11_CONSTINIT static GilCache<T>` locals (gil_cache.hpp): filled by
// the first caller with the GIL held throughout, never released after the
// interpreter has gone.

// An interned attribute or keyword name, created once per process.
PyObject* intern(const char* name);

// `obj.name` for a literal attribute name.
inline py::object attr(py::handle obj, const char* name) { return getattr(obj, intern(name)); }

// `isinstance(value, cls)`.
inline bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `iter(iterable)`, and the next item of an iterator (null at the end).
inline py::object iterate(py::handle iterable) { return steal_or_throw(PyObject_GetIter(iterable.ptr())); }
py::object next_item(py::handle iterator);

// `float(value)` as a double, with the interpreter's conversion and errors.
inline double to_double(py::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// `mapping.items()`.
inline py::object items_of(py::handle mapping) { return attr(mapping, "items")(); }

}  // namespace zt
