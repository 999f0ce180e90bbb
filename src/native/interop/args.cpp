#include "interop/args.hpp"

#include <algorithm>
#include <memory>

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

constexpr const char* kCapsuleName = "zentara.native_function";

// A C++-defined callable: the method table entry and the bound implementation
// live together in a capsule, the function's `__self__`. The capsule frees
// them (and so releases what the implementation captured) when the last
// reference to it goes: the interpreter frees a function's `__self__` only
// after it is done with the function's method table.
struct NativeFunction {
    PyMethodDef def;
    Signature sig;
    Impl impl;
};

void free_native_function(PyObject* capsule) {
    delete static_cast<NativeFunction*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* call_native(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* fn = static_cast<NativeFunction*>(PyCapsule_GetPointer(self, kCapsuleName));
    if (!fn) return nullptr;
    try {
        // Native methods call each other through Python (a node's `extract`
        // calls its children's): the interpreter counts these calls against
        // its limit, but only the stack check stops a raised limit from
        // overflowing the C stack.
        check_native_stack(" while calling a native function");
        Args bound = bind_args(fn->sig, args, kwargs);
        return fn->impl(bound).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

}  // namespace

py::object make_function(const Signature& sig, Impl impl, py::handle scope, const char* doc) {
    auto fn = std::make_unique<NativeFunction>(NativeFunction{PyMethodDef{}, sig, std::move(impl)});
    fn->def.ml_name = fn->sig.name;
    fn->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_native));
    fn->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    fn->def.ml_doc = doc;  // a string literal, alive as long as the function
    NativeFunction* raw = fn.get();
    py::object capsule = steal_or_throw(PyCapsule_New(raw, kCapsuleName, free_native_function));
    fn.release();  // the capsule owns it now
    py::object module_name;
    if (scope && PyModule_Check(scope.ptr())) module_name = getattr(scope, intern("__name__"));
    else if (scope) module_name = getattr(scope, intern("__module__"));
    return steal_or_throw(PyCFunction_NewEx(&raw->def, capsule.ptr(), module_name ? module_name.ptr() : nullptr));
}

void def_function(py::module_& m, const Signature& sig, Impl impl, const char* doc) {
    m.attr(sig.name) = make_function(sig, std::move(impl), m, doc);
}

void def_method(py::handle cls, const Signature& sig, Impl impl, const char* doc) {
    py::object fn = make_function(sig, std::move(impl), cls, doc);
    // An instancemethod wrapper makes the builtin bind `self` like a Python
    // function defined in the class body.
    py::object method = steal_or_throw(PyInstanceMethod_New(fn.ptr()));
    cls.attr(sig.name) = method;
}

void def_classmethod(py::handle cls, const Signature& sig, Impl impl) {
    py::object fn = make_function(sig, std::move(impl), cls);
    py::object method = steal_or_throw(PyClassMethod_New(fn.ptr()));
    cls.attr(sig.name) = method;
}

}  // namespace zt
