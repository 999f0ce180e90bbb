// The C++ state behind an object of a pybind11 class. An object made by
// `cls.__new__(cls)` (or copied by `copy.copy`) has no state until its
// `__init__` runs; every method reaches the state through here, so such an
// object raises instead of reading memory that was never constructed.
#pragma once

#include "interop/py.hpp"

#include <typeinfo>

namespace zt {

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
