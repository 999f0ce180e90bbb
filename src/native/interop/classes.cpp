/*
 * Builds Python classes at run time and binds each under its name in module `m`. `make_class` sets
 * `__module__` and `__qualname__` in the namespace and then calls `type` with name, bases and
 * namespace. `make_dataclass` builds its record class through `make_class` and passes it to
 * `dataclasses.dataclass`. `make_enum` calls the `enum.Enum` functional API instead.
 */
#include "interop/classes.hpp"
#include "interop/call.hpp"

namespace zt {

py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    // Calling `type` with three arguments creates the class as a `class` statement would.
    py::object cls = type_type(py::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

py::object make_dataclass(py::module_& m, const char* name,
                          const std::vector<std::pair<const char*, const char*>>& fields, const char* doc) {
    py::dict ns;
    py::dict ann;
    // Insertion order of the annotations dict is the order of the dataclass's fields.
    for (const auto& [field, text] : fields) ann[py::str(field)] = py::str(text);
    ns["__annotations__"] = ann;
    if (doc) ns["__doc__"] = py::str(doc);
    py::object cls = make_class(m, name, py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    py::object decorated = py::module_::import("dataclasses").attr("dataclass")(cls);
    // `make_class` already bound the undecorated class, so the name is rebound to what the
    // decorator returned.
    m.attr(name) = decorated;
    return decorated;
}

py::object make_enum(py::module_& m, const char* name, const std::vector<const char*>& members) {
    py::list names;
    for (const char* member : members) names.append(py::str(member));
    py::object enum_cls = py::module_::import("enum").attr("Enum");
    // The `module` and `qualname` keywords do for the enum what the namespace entries do in
    // `make_class`.
    py::object cls = zt::call_kw(enum_cls, py::str(name), names, "module"_kw = m.attr("__name__"),
                                 "qualname"_kw = py::str(name));
    m.attr(name) = cls;
    return cls;
}

}  // namespace zt
