/*
 * Keeps, for each module that asks, a record of what chosen names were bound to when the module
 * was imported. Lookups read the namespace and then the builtins, much as the module's code would.
 * `create` builds the record and files it by module name, and `of` imports a module and then
 * fetches its record. Records and the name table are never freed.
 */
#include "interop/module_names.hpp"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace zt {

namespace {

// The builtins every module falls back on, as the interpreter's own lookup does.
py::handle builtins_dict() {
    // Cached once and never released, so it stays valid for every later lookup.
    PYBIND11_CONSTINIT static zt::GilCache<py::object> storage;
    return storage.get([] { return py::module_::import("builtins").attr("__dict__"); });
}

// Gives a null object when the key is absent and throws only when the lookup itself set an error.
py::object dict_item(py::handle dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// Every module's record by module name. Filled at imports, with the GIL held.
std::unordered_map<std::string, ModuleNames*>& records() {
    // Allocated and never deleted, so the map outlives every static destructor at exit.
    static auto* by_module = new std::unordered_map<std::string, ModuleNames*>();
    return *by_module;
}

}  // namespace

ModuleNames* ModuleNames::create(py::handle module, std::initializer_list<const char*> own) {
    auto* names = new ModuleNames(attr(module, "__dict__"));
    for (const char* name : own) {
        py::object key;
        // Only plain names get a key; a dotted name is walked again by `lookup` at each check.
        if (!std::strchr(name, '.')) key = py::reinterpret_borrow<py::object>(intern(name));
        // `get` runs now, so a name that is not bound at import raises NameError from `create`.
        names->own_.push_back(Own{name, name, std::move(key), names->get(name)});
    }
    // A second record filed under the same module name replaces the earlier pointer.
    records()[str_text(attr(module, "__name__"))] = names;
    return names;
}

const ModuleNames& ModuleNames::of(const char* module_name) {
    // Importing runs the module body, which is where its record gets made.
    py::module_::import(module_name);
    auto found = records().find(module_name);
    if (found == records().end())
        throw std::logic_error(std::string("module '") + module_name + "' keeps no record of its own names");
    return *found->second;
}

py::object ModuleNames::lookup_key(PyObject* key) const {
    py::object value = dict_item(ns_, key);
    // Reached only when the namespace lacks the key, e.g. `len` in a module that never binds it.
    if (!value) value = dict_item(builtins_dict(), key);
    return value;
}

py::object ModuleNames::lookup(const char* name) const {
    const char* dot = std::strchr(name, '.');
    if (!dot) return lookup_key(intern(name));
    // For "np.sum", looks up "np" here and then takes the attribute `sum`. A missing first part
    // gives null, but a missing attribute throws.
    py::object value = lookup_key(steal_or_throw(PyUnicode_InternFromString(std::string(name, dot).c_str())).ptr());
    while (value && dot) {
        const char* part = dot + 1;
        dot = std::strchr(part, '.');
        const std::string field = dot ? std::string(part, dot) : std::string(part);
        value = steal_or_throw(PyObject_GetAttrString(value.ptr(), field.c_str()));
    }
    return value;
}

py::object ModuleNames::get(const char* name) const {
    py::object value = lookup(name);
    if (!value) raise_format(PyExc_NameError, "name '%s' is not defined", name);
    return value;
}

const ModuleNames::Own& ModuleNames::remembered(const char* name) const {
    // The address is only a hint: the text decides.
    for (const Own& own : own_)
        if (own.literal == name && own.name == name) return own;
    for (const Own& own : own_)
        if (own.name == name) return own;
    throw std::logic_error(std::string("'") + name + "' was not remembered as one of the module's own names");
}

bool ModuleNames::is_own(const char* name) const {
    const Own& own = remembered(name);
    try {
        // Identity, not equality: an equal but rebound object does not count as own.
        py::object now = own.key ? lookup_key(own.key.ptr()) : lookup(name);
        return now.ptr() == own.original.ptr();
    } catch (py::error_already_set&) {
        return false;  // the error is dropped with the exception object
    }
}

bool ModuleNames::all_own(std::initializer_list<const char*> names) const {
    // Stops at the first name that is not own, so later names are not looked up.
    for (const char* name : names)
        if (!is_own(name)) return false;
    return true;
}

py::handle ModuleNames::original(const char* name) const { return remembered(name).original; }

}  // namespace zt
