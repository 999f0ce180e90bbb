/*
 * Caches numpy's classes and functions as strong references that are never released. `numpy_types`
 * fills the cache and imports numpy if needed. `float64_type` fills it only when numpy is already
 * loaded.
 */
#include "interop/numpy_types.hpp"

namespace zt {

namespace {

GilCache<NumpyTypes>& cache() {
    PYBIND11_CONSTINIT static GilCache<NumpyTypes> types;
    return types;
}

NumpyTypes load(py::handle np) {
    // `release` drops the owning wrapper without decrementing, so each pointer stays valid for the
    // process.
    auto keep = [&](const char* name) { return getattr(np, intern(name)).release().ptr(); };
    return NumpyTypes{keep("ndarray"),     keep("integer"), keep("floating"), keep("bool_"),  keep("datetime64"),
                      keep("timedelta64"), keep("float64"), keep("array"),    keep("asarray")};
}

}  // namespace

const NumpyTypes& numpy_types() {
    return cache().get([] { return load(py::module_::import("numpy")); });
}

PyTypeObject* float64_type() {
    if (!cache().filled()) {
        // Gives a new reference, or null with no error set when numpy has not been imported.
        PyObject* numpy = PyImport_GetModule(intern("numpy"));
        if (!numpy) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        py::object module = py::reinterpret_steal<py::object>(numpy);
        // `get` stores a value only if the cache is still empty, e.g. after another thread filled
        // it during `load`.
        cache().get([&] { return load(module); });
    }
    return reinterpret_cast<PyTypeObject*>(cache().stored().float64);
}

}  // namespace zt
