#include "engine/nodes.hpp"

#include "engine/engine.hpp"

namespace zt::nodes {

py::list extract_self(py::handle self, py::handle check) {
    py::list out;
    if (truth(py::reinterpret_borrow<py::object>(check)(self))) out.append(self);
    return out;
}

namespace {
void extend_with(py::list& out, py::object found) {
    if (PyList_CheckExact(found.ptr())) {
        if (PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, found.ptr()) < 0) throw py::error_already_set();
        return;
    }
    for (py::handle item : found) out.append(item);
}
}  // namespace

void extend_extract(py::list& out, py::handle child, py::handle check) {
    extend_with(out, getattr(child, intern("extract"))(check));
}

void extend_extract_expr(py::list& out, py::handle condition, py::handle check) {
    extend_with(out, getattr(condition, intern("extract_expr"))(check));
}

void def_own_substitute(py::handle cls) {
    def_method(cls, Signature("_substitute", {"self", "var_map", "instance_data"}), [](const Args& a) {
        engine::Ctx ctx(a[1], a[2]);
        return engine::wrap(engine::substitute_own(a[0], ctx));
    });
}

void def_extract(py::handle cls, std::function<void(py::handle, py::handle, py::list&)> children) {
    def_method(cls, Signature("extract", {"self", "check"}), [children](const Args& a) -> py::object {
        py::list out = extract_self(a[0], a[1]);
        children(a[0], a[1], out);
        return out;
    });
}

void def_str(py::handle cls, std::function<std::string(py::handle)> text) {
    def_method(cls, Signature("__str__", {"self"}), [text](const Args& a) -> py::object {
        return py::str(text(a[0]));
    });
}

std::string text_of(py::handle value) { return format_text(value); }

void def_getitem(py::handle cls, std::function<py::object(py::handle, py::tuple)> impl) {
    py::cpp_function fn(
        [impl](py::args args, py::kwargs kwargs) -> py::object {
            if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
                PyObject* key;
                PyObject* value;
                Py_ssize_t pos = 0;
                PyDict_Next(kwargs.ptr(), &pos, &key, &value);
                raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__getitem__", key);
            }
            if (PyTuple_GET_SIZE(args.ptr()) < 1) {
                raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                             "__getitem__", "at least", Py_ssize_t{1}, "", Py_ssize_t{0});
            }
            py::tuple rest = py::reinterpret_steal<py::tuple>(
                steal_or_throw(PyTuple_GetSlice(args.ptr(), 1, PyTuple_GET_SIZE(args.ptr()))).release());
            return impl(args[0], rest);
        },
        py::name("__getitem__"), py::scope(cls));
    cls.attr("__getitem__") = steal_or_throw(PyInstanceMethod_New(fn.ptr()));
    // With __getitem__ alone, iter() and `in` would walk the sequence
    // protocol forever, each step making a deeper subscript: a node is no
    // sequence, as expressions of the modelling library are not.
    def_method(cls, Signature("__iter__", {"self"}), [](const Args& a) -> py::object {
        raise_format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(a[0].ptr())->tp_name);
    });
}

void set_fields(py::handle self, std::initializer_list<std::pair<const char*, py::handle>> fields) {
    for (const auto& [name, value] : fields) setattr(self, intern(name), value);
}

}  // namespace zt::nodes
