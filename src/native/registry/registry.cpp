/*
 * Native bodies for registering variables on a registry object, whose state lives in its
 * `var_map`, `var_num` and `integer_bound` attributes. `add_variable` numbers each new (label,
 * subscripts) pair from the `var_num` counter and returns the stored number on repeats.
 * `add_int_variable` stores an `IntegerBound` for the pair first, then numbers it through the
 * object's own `add_variable`.
 */
#include "registry/registry.hpp"
#include "interop/call.hpp"

namespace zt::registry {

namespace {
// Imports on each call, so callers cache what they take from it, as `integer_bound_class` does.
py::object registry_attr(const char* attr) {
    return py::module_::import("zentara_transpiler.core.var_registry").attr(attr);
}
}  // namespace

py::handle integer_bound_class() {
    PYBIND11_CONSTINIT static zt::GilCache<py::object> cls;
    return cls.get([] { return registry_attr("IntegerBound"); });
}

py::object add_variable(py::handle self, py::handle label, py::handle subscripts) {
    check_arg_type(label, &PyUnicode_Type, "label");
    check_arg_type(subscripts, &PyTuple_Type, "subscripts");
    PyObject* var_map_name = intern("var_map");
    PyObject* var_num_name = intern("var_num");
    py::object var_map = getattr(self, var_map_name);
    if (!contains(var_map, label)) setitem(var_map, label, py::dict());
    // Read again from the attribute rather than through `var_map`.
    py::object inner = getitem(getattr(self, var_map_name), label);
    py::object result;
    if (!contains(inner, subscripts)) {
        py::object count = getattr(self, var_num_name);
        setitem(inner, subscripts, count);
        py::object one = py::int_(1);
        setattr(self, var_num_name, steal_or_throw(PyNumber_Add(count.ptr(), one.ptr())));
        // For example, a counter of 5 stores 5, becomes 6, and 6 - 1 returns 5.
        result = steal_or_throw(PyNumber_Subtract(getattr(self, var_num_name).ptr(), one.ptr()));
    } else {
        result = getitem(inner, subscripts);
    }
    check_result_type(result, &PyLong_Type, "int");
    return result;
}

py::object add_int_variable(py::handle self, py::handle label, py::handle subscripts, py::handle lower,
                            py::handle upper, py::handle integer_bound_cls) {
    PyObject* bound_name = intern("integer_bound");
    py::object bounds = getattr(self, bound_name);
    if (!contains(bounds, label)) setitem(bounds, label, py::dict());
    py::object bound = zt::call_kw(integer_bound_cls, "lower"_kw = lower, "upper"_kw = upper);
    setitem(getitem(getattr(self, bound_name), label), subscripts, bound);
    // Looked up on the instance, so an overriding `add_variable` runs.
    py::object add = getattr(self, intern("add_variable"));
    py::object result = add(label, subscripts);
    check_result_type(result, &PyLong_Type, "int");
    return result;
}

}  // namespace zt::registry
