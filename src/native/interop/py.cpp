#include "interop/py.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

namespace zt {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

void raise_format(PyObject* type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    throw py::error_already_set();
}

void raise_chained(PyObject* type, const std::string& text, py::error_already_set& caught, bool as_cause) {
    py::object caught_value = caught.value();
    PyObject* fresh = PyObject_CallOneArg(type, py::str(text).ptr());
    if (!fresh) throw py::error_already_set();
    // SetContext/SetCause steal a reference each.
    PyException_SetContext(fresh, Py_NewRef(caught_value.ptr()));
    if (as_cause) PyException_SetCause(fresh, Py_NewRef(caught_value.ptr()));
    // PyErr_Restore keeps the context we set; PyErr_SetObject would replace it
    // with whatever exception the caller happens to be handling.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(fresh))), fresh, nullptr);
    throw py::error_already_set();
}

void check_arg_type(py::handle value, PyTypeObject* expected, const char* argname, bool none_ok) {
    if (is_exact(value, expected)) return;
    if (none_ok && value.is_none()) return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected->tp_name, Py_TYPE(value.ptr())->tp_name);
}

void check_result_type(py::handle value, PyTypeObject* expected, const char* expected_name) {
    if (is_exact(value, expected) || value.is_none()) return;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", expected_name, Py_TYPE(value.ptr())->tp_name);
}

namespace {
[[noreturn]] void raise_need_more(Py_ssize_t got) {
    raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}
[[noreturn]] void raise_too_many() {
    raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
}
}  // namespace

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        if (n > 2) raise_too_many();
        if (n < 2) raise_need_more(n);
        PyObject** items = PySequence_Fast_ITEMS(v);
        return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
    }
    py::object it = steal_or_throw(PyObject_GetIter(v));
    py::object first, second;
    for (Py_ssize_t got = 0; got < 2; ++got) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_need_more(got);
        }
        (got == 0 ? first : second) = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_too_many();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(first), std::move(second)};
}

std::vector<py::object> unpack_exact(py::handle value, Py_ssize_t n) {
    py::object it = steal_or_throw(PyObject_GetIter(value.ptr()));
    std::vector<py::object> items;
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t got = 0; got < n; ++got) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_need_more(got);
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

std::string format_text(py::handle value) {
    py::object empty = py::str("");
    py::object text = steal_or_throw(PyObject_Format(value.ptr(), empty.ptr()));
    return text.cast<std::string>();
}

std::string str_text(py::handle value) {
    py::object text = steal_or_throw(PyObject_Str(value.ptr()));
    return text.cast<std::string>();
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        // pybind11 reports a failed conversion (a call argument it could not
        // make) as its own error while the interpreter's MemoryError is still
        // set: that error is the one to pass on.
        if (!PyErr_Occurred()) e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        // pybind11's wrappers report a failed allocation as a C++ error while
        // the interpreter's MemoryError is still set: that error is the one
        // to pass on.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code failed with an unknown C++ exception");
    }
}

namespace {

// The lowest stack address a guarded call may start from. A quarter of the
// thread's stack (at most 2 MiB) stays free below it for the work between two
// guarded calls: Python calls, numpy, the allocator, sanitizer frames.
std::uintptr_t stack_floor() {
    thread_local const std::uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        void* base = nullptr;
        std::size_t size = 0;
        const int got = pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
        if (got != 0 || base == nullptr) return std::uintptr_t{0};
        const std::size_t reserve = std::min<std::size_t>(size / 4, std::size_t{2} << 20);
        return reinterpret_cast<std::uintptr_t>(base) + reserve;
    }();
    return floor;
}

}  // namespace

void check_native_stack(const char* where) {
    // The address of a local is the current depth of this thread's stack,
    // which grows down.
    volatile char probe = 0;
    if (reinterpret_cast<std::uintptr_t>(&probe) < stack_floor()) {
        raise_format(PyExc_RecursionError, "maximum recursion depth exceeded%s (the native stack is nearly full)",
                     where);
    }
}

RecursionGuard::RecursionGuard(const char* where) {
    check_native_stack(where);
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

py::object next_item(py::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
}

PyObject* intern(const char* name) {
    // Interned strings live as long as the interpreter; the table only saves
    // repeated interning. Names are nearly always string literals, so their
    // address is a cheap key; the text is still compared, so a reused buffer
    // with other contents is interned afresh. Callers hold the GIL.
    static auto* table = new std::unordered_map<const char*, PyObject*>();
    auto found = table->find(name);
    if (found != table->end() && std::strcmp(PyUnicode_AsUTF8(found->second), name) == 0) return found->second;
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw py::error_already_set();
    (*table)[name] = s;
    return s;
}

}  // namespace zt
