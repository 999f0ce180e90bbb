// The C++ state behind an object of a pybind11 class. An object made by
// `cls.__new__(cls)` (or copied by `copy.copy`) has no state until its
// `__init__` runs; every method reaches the state through here, so such an
// object raises instead of reading memory that was never constructed.
#pragma once

#include "interop/args.hpp"

#include <new>
#include <typeinfo>

namespace zt {

namespace detail {
// pybind11 creates instances without checking that the allocation succeeded;
// out of memory, that is a crash instead of a MemoryError.
inline PyObject* checked_instance_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    try {
        reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
    } catch (...) {
        Py_DECREF(self);
        set_error_from_current_exception();
        return nullptr;
    }
    return self;
}
}  // namespace detail

// Makes the instances of pybind11 class `cls` be created with the allocation
// checked. Called once, right after the class is defined.
inline void check_instance_allocation(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = detail::checked_instance_new;
    PyType_Modified(type);
    // `cls.__new__(cls)` reaches the slot through a `__new__` of the class's
    // own, as for a class defined in Python (the inherited one refuses a
    // class whose slot differs from its own).
    // Further arguments are dropped: `__init__` takes them. The doc is the
    // text this function has always shown.
    Signature sig("__new__", {"cls"});
    sig.rest = Signature::Rest::dropped;
    py::object make = make_function(
        sig,
        [](const Args& a) -> py::object {
            auto* type = reinterpret_cast<PyTypeObject*>(a.captured(0).ptr());
            py::handle subtype = a[0];
            if (!PyType_Check(subtype.ptr())) {
                raise_format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%.200s)", type->tp_name,
                             Py_TYPE(subtype.ptr())->tp_name);
            }
            auto* sub = reinterpret_cast<PyTypeObject*>(subtype.ptr());
            if (!PyType_IsSubtype(sub, type)) {
                raise_format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name, sub->tp_name,
                             sub->tp_name, type->tp_name);
            }
            return steal_or_throw(detail::checked_instance_new(sub, nullptr, nullptr));
        },
        cls, "__new__(arg0: object, *args, **kwargs) -> object\n", {py::reinterpret_borrow<py::object>(cls)});
    setattr(cls, intern("__new__"), py::staticmethod(make));
}

// A new Python object of pybind11 class T holding `value`, as `py::cast` would
// make it but with the allocation of the instance checked.
template <class T>
py::object new_instance(T&& value) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(typeid(T), true);
    py::object inst = steal_or_throw(detail::checked_instance_new(tinfo->type, nullptr, nullptr));
    auto* wrapper = reinterpret_cast<py::detail::instance*>(inst.ptr());
    wrapper->owned = false;
    py::detail::values_and_holders(wrapper).begin()->value_ptr() = new T(std::forward<T>(value));
    wrapper->owned = true;
    tinfo->init_instance(wrapper, nullptr);
    return inst;
}

template <class T>
T& native_state(py::handle obj, const char* class_name) {
    if (!py::isinstance<T>(obj)) {
        raise_format(PyExc_TypeError, "expected a %s, got %.200s", class_name, Py_TYPE(obj.ptr())->tp_name);
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    py::detail::value_and_holder vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!vh.inst || !vh.vh || vh.value_ptr() == nullptr || !vh.holder_constructed()) {
        raise_format(PyExc_ValueError, "%s object is not initialized: it was made without running __init__",
                     class_name);
    }
    return *vh.template value_ptr<T>();
}

}  // namespace zt
