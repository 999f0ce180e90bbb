#include "interop/args.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace zt {

Signature::Signature(const char* name_, std::initializer_list<const char*> params_)
    : name(name_), params(params_), npositional(params_.size()), nrequired(params_.size()) {}

Signature::Signature(const char* name_, std::initializer_list<const char*> params_, std::size_t npositional_,
                     std::size_t nrequired_)
    : name(name_), params(params_), npositional(npositional_), nrequired(nrequired_) {}

namespace {

[[noreturn]] void raise_count(const Signature& sig, Py_ssize_t given) {
    const Py_ssize_t min = static_cast<Py_ssize_t>(std::min(sig.nrequired, sig.npositional));
    const Py_ssize_t max = static_cast<Py_ssize_t>(sig.npositional);
    const bool exact = min == max && sig.rest == Signature::Rest::none;
    Py_ssize_t expected;
    const char* more_or_less;
    if (given < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, more_or_less,
                 expected, expected == 1 ? "" : "s", given);
}

// Index of the parameter named `key` (a str), or -1. Compared without
// encoding the key, so a name that is no valid UTF-8 (a lone surrogate) is
// simply no parameter's name.
Py_ssize_t find_param(const Signature& sig, PyObject* key) {
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

}  // namespace

Args bind_args(const Signature& sig, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
    if (given > static_cast<Py_ssize_t>(sig.npositional) && sig.rest == Signature::Rest::none) raise_count(sig, given);
    // Positional arguments bound to parameters; any others are the rest.
    const Py_ssize_t npos = std::min(given, static_cast<Py_ssize_t>(sig.npositional));
    Args out(sig.params.size());
    for (Py_ssize_t i = 0; i < npos; ++i) out.set(i, PyTuple_GET_ITEM(args, i));
    if (sig.rest == Signature::Rest::args)
        out.set_rest(steal_or_throw(args ? PyTuple_GetSlice(args, npos, given) : PyTuple_New(0)));

    Py_ssize_t remaining = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Fill the parameters after the positional ones from the keywords, in
    // parameter order; the first required one that is missing is reported.
    for (std::size_t i = npos; i < sig.params.size(); ++i) {
        // A lookup that fails (out of memory, a key's __eq__ raising) reports
        // its own error, never a missing argument.
        PyObject* value = remaining > 0 ? PyDict_GetItemWithError(kwargs, intern(sig.params[i])) : nullptr;
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        if (value) {
            out.set(i, value);
            --remaining;
        } else if (i < sig.nrequired) {
            raise_count(sig, static_cast<Py_ssize_t>(i));
        }
    }
    if (remaining > 0 && sig.rest != Signature::Rest::dropped) {
        // Keywords left over: either not strings, repeating a positional
        // argument, or naming no parameter.
        PyObject* key;
        PyObject* value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            Py_ssize_t idx = find_param(sig, key);
            if (idx >= 0 && idx < npos)
                raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
            if (idx < 0) raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            // A str subclass hashing unlike the name it spells is missed by the
            // look-up above but still names the parameter.
            if (!out.has(static_cast<std::size_t>(idx))) out.set(static_cast<std::size_t>(idx), value);
        }
    }
    return out;
}

namespace {

// A C++-defined callable: the method table entry, the bound implementation and
// the Python objects it captured live together, owned by the function's
// `__self__` (an `Owner`). The interpreter frees a function's `__self__` only
// after it is done with the function's method table.
struct NativeFunction {
    PyMethodDef def;
    Signature sig;
    Impl impl;
    Captures captured;
    bool cleared = false;  // the collector released `captured` to break a cycle
};

// The owner is tracked by the cyclic collector: it shows the captured objects,
// so a cycle through them (a foreign node keeping the function it was handed,
// a predicate referring back to that node) is found and broken by clearing
// them, as for a Python closure's cells.
struct Owner {
    PyObject ob_base;  // what PyObject_HEAD declares
    NativeFunction* fn;
};

NativeFunction* function_of(PyObject* self) { return reinterpret_cast<Owner*>(self)->fn; }

int owner_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (NativeFunction* fn = function_of(self)) {
        for (const py::object& object : fn->captured) Py_VISIT(object.ptr());
    }
    return 0;
}

int owner_clear(PyObject* self) {
    NativeFunction* fn = function_of(self);
    if (fn && !fn->captured.empty()) {
        // Released only after the function has let go of them: a finalizer
        // that runs meanwhile finds the function already cleared.
        Captures released;
        released.swap(fn->captured);
        fn->cleared = true;
    }
    return 0;
}

void owner_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Freeing what a function captured may free further functions: the
    // trashcan keeps a long chain of them off the C stack.
    // clang-format off: the trashcan macros open and close a block
    Py_TRASHCAN_BEGIN(self, owner_dealloc)
        PyTypeObject* type = Py_TYPE(self);
        delete std::exchange(reinterpret_cast<Owner*>(self)->fn, nullptr);
        type->tp_free(self);
        Py_DECREF(type);
    Py_TRASHCAN_END
    // clang-format on
}

py::object make_owner_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(owner_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(owner_clear)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "zentara_transpiler.NativeFunction",
        sizeof(Owner),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return steal_or_throw(PyType_FromSpec(&spec));
}

PyTypeObject* owner_type() {
    PYBIND11_CONSTINIT static GilCache<py::object> type;
    return reinterpret_cast<PyTypeObject*>(type.get(make_owner_type).ptr());
}

PyObject* call_native(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The interpreter calls some functions through a borrowed reference
    // (sys.displayhook, trace functions, a type slot's __get__): Python code
    // inside the call may drop the last one. The owner is held until the
    // call returns, so the implementation and what it captured outlive it.
    py::object hold = py::reinterpret_borrow<py::object>(self);
    NativeFunction* fn = function_of(self);
    try {
        if (fn->cleared) {
            raise_format(PyExc_RuntimeError, "%s() was called after the garbage collector released what it refers to",
                         fn->sig.name);
        }
        // Native methods call each other through Python (a node's `extract`
        // calls its children's): the interpreter counts these calls against
        // its limit, but only the stack check stops a raised limit from
        // overflowing the C stack.
        check_native_stack(" while calling a native function");
        Args bound = bind_args(fn->sig, args, kwargs);
        bound.set_captured(&fn->captured);
        return fn->impl(bound).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

}  // namespace

py::object make_function(const Signature& sig, Impl impl, py::handle scope, const char* doc, Captures captured) {
    py::object module_name;
    if (scope && PyModule_Check(scope.ptr())) module_name = getattr(scope, intern("__name__"));
    else if (scope) module_name = getattr(scope, intern("__module__"));
    auto fn = std::make_unique<NativeFunction>(
        NativeFunction{PyMethodDef{}, sig, std::move(impl), std::move(captured)});
    fn->def.ml_name = fn->sig.name;
    fn->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_native));
    fn->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    fn->def.ml_doc = doc;  // a string literal, alive as long as the function
    PyTypeObject* type = owner_type();
    py::object owner = steal_or_throw(PyType_GenericAlloc(type, 0));
    NativeFunction* raw = fn.release();  // the owner frees it from here on
    reinterpret_cast<Owner*>(owner.ptr())->fn = raw;
    return steal_or_throw(PyCFunction_NewEx(&raw->def, owner.ptr(), module_name ? module_name.ptr() : nullptr));
}

void def_function(py::module_& m, const Signature& sig, Impl impl, const char* doc, Captures captured) {
    m.attr(sig.name) = make_function(sig, std::move(impl), m, doc, std::move(captured));
}

void def_method(py::handle cls, const Signature& sig, Impl impl, const char* doc, Captures captured) {
    py::object fn = make_function(sig, std::move(impl), cls, doc, std::move(captured));
    // An instancemethod wrapper makes the builtin bind `self` like a Python
    // function defined in the class body.
    py::object method = steal_or_throw(PyInstanceMethod_New(fn.ptr()));
    cls.attr(sig.name) = method;
}

void def_classmethod(py::handle cls, const Signature& sig, Impl impl, Captures captured) {
    py::object fn = make_function(sig, std::move(impl), cls, nullptr, std::move(captured));
    py::object method = steal_or_throw(PyClassMethod_New(fn.ptr()));
    cls.attr(sig.name) = method;
}

}  // namespace zt
