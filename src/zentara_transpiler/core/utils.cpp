// zentara_transpiler.core.utils: type_check_vars, the type check of the PUBO
// driver's arguments.
#include "interop/args.hpp"

namespace py = pybind11;

namespace {

// "dict or NoneType" for a tuple of types, "bool" for one type.
std::string type_names(py::handle types) {
    if (!PyTuple_Check(types.ptr())) return zt::str_text(zt::attr(types, "__name__"));
    std::string text;
    const Py_ssize_t n = PyTuple_GET_SIZE(types.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) text += i + 1 == n ? " or " : ", ";
        text += type_names(PyTuple_GET_ITEM(types.ptr(), i));
    }
    return text;
}

py::object type_check_vars(PyObject* args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle triple = PyTuple_GET_ITEM(args, i);
        py::object it = zt::iterate(triple);
        py::object name = zt::next_item(it);
        py::object value = name ? zt::next_item(it) : py::object();
        py::object types = value ? zt::next_item(it) : py::object();
        if (!types) {
            Py_ssize_t got = !name ? 0 : !value ? 1 : 2;
            // Callers rely on this text exactly as written.
            zt::raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
        }
        // The interpreter's own text: callers rely on it exactly as written.
        if (zt::next_item(it)) zt::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        if (!zt::is_instance(value, types)) {
            // Callers rely on this text exactly as written.
            zt::raise(PyExc_TypeError,
                      zt::str_text(name) + " must be " + type_names(types) + ", not " + Py_TYPE(value.ptr())->tp_name);
        }
    }
    return py::none();
}

PyObject* type_check_vars_c(PyObject*, PyObject* args) {
    try {
        return type_check_vars(args).release().ptr();
    } catch (...) {
        zt::set_error_from_current_exception();
    }
    return nullptr;
}

// A plain C function rather than zt::make_function, whose functions carry their
// implementation as `__self__`: this one has none, so it keeps the interpreter's
// own `*triples` binding ("takes no keyword arguments"), the `__qualname__`
// "type_check_vars" and pickling by name.
PyMethodDef type_check_def = {
    "type_check_vars", type_check_vars_c, METH_VARARGS,
    "type_check_vars(*triples)\n\nChecks (name, value, types) triples: raises TypeError naming the parameter "
    "and the expected type or types when a value is not an instance of them."};

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Small helpers of the transpiler stages.";
    m.attr("type_check_vars") = zt::steal_or_throw(
        PyCFunction_NewEx(&type_check_def, nullptr, m.attr("__name__").ptr()));
}
