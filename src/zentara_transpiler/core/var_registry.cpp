// zentara_transpiler.core.var_registry: the dense numbering of decision-variable
// instances (name and subscript tuple) and the bounds of integer instances.
#include "interop/args.hpp"
#include "interop/classes.hpp"
#include "registry/registry.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

// Looks up `items` by attribute and calls it, so any object whose items() yields pairs is
// accepted, not only a dict.
py::object iter_items(py::handle mapping) {
    py::object items = zt::getattr(mapping, zt::intern("items"));
    return items();
}

// `tuple(value)`, keeping a tuple as it is.
py::object as_tuple(py::handle value) { return zt::steal_or_throw(PySequence_Tuple(value.ptr())); }

// Calls `fn(a, b)` for the pairs of two iterables, stopping at the shorter one.
template <class Fn>
void zip_pairs(py::handle first, py::handle second, Fn fn) {
    // Both iterators are made before any item is read, so a second argument that is not iterable
    // raises even when the first is empty.
    py::object it1 = zt::steal_or_throw(PyObject_GetIter(first.ptr()));
    py::object it2 = zt::steal_or_throw(PyObject_GetIter(second.ptr()));
    for (;;) {
        // The first iterable is advanced before the second, so when the second is shorter, one
        // extra item of the first is read and dropped. For example, three subscripts and two
        // indices give two pairs.
        PyObject* a = PyIter_Next(it1.ptr());
        if (!a) break;
        py::object a_obj = py::reinterpret_steal<py::object>(a);
        PyObject* b = PyIter_Next(it2.ptr());
        if (!b) break;
        fn(a_obj, py::reinterpret_steal<py::object>(b));
    }
    // PyIter_Next returns null both at the end and on failure. Only the pending error tells the
    // two apart, so a failing iterator raises here instead of ending the loop quietly.
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Flattens the dataclass into dicts and lists without tuple keys: each label maps to parallel
// lists, where position k of `subscripts` goes with position k of `index` or `bound`. For example,
// {'x': {(0, 1): 0, (1, 1): 1}} becomes {'x': {'subscripts': [(0, 1), (1, 1)], 'index': [0, 1]}}.
py::object to_serializable(py::handle self) {
    py::dict var_entries;
    for (py::handle item : iter_items(zt::getattr(self, zt::intern("var_map")))) {
        auto [label, inner] = zt::unpack_pair(item);
        py::list subscripts, index;
        py::dict entry;
        // The entry holds these same list objects, so storing it before the loop still lets the
        // appends below appear in the output.
        entry["subscripts"] = subscripts;
        entry["index"] = index;
        var_entries[label] = entry;
        for (py::handle pair : iter_items(inner)) {
            auto [subs, idx] = zt::unpack_pair(pair);
            subscripts.append(subs);
            index.append(idx);
        }
    }
    py::dict bound_entries;
    for (py::handle item : iter_items(zt::getattr(self, zt::intern("integer_bound")))) {
        auto [label, inner] = zt::unpack_pair(item);
        py::list subscripts, bounds;
        py::dict entry;
        entry["subscripts"] = subscripts;
        entry["bound"] = bounds;
        bound_entries[label] = entry;
        for (py::handle pair : iter_items(inner)) {
            auto [subs, bound] = zt::unpack_pair(pair);
            subscripts.append(subs);
            // Each IntegerBound becomes a {'lower', 'upper'} dict, the form from_serializable
            // reads back into a bound object.
            py::object lower = zt::getattr(bound, zt::intern("lower"));
            py::object upper = zt::getattr(bound, zt::intern("upper"));
            py::dict limits;
            limits["lower"] = lower;
            limits["upper"] = upper;
            bounds.append(limits);
        }
    }
    py::dict out;
    // This tag is what from_serializable checks before it reads any other key.
    out["class"] = py::str("VarRegistry");
    out["var_map"] = var_entries;
    out["var_num"] = zt::getattr(self, zt::intern("var_num"));
    out["integer_bound"] = bound_entries;
    return out;
}

// Reverses to_serializable: it zips each label's parallel lists back into a dict keyed by
// subscript tuples and rebuilds the bounds through `bound_cls`. It then calls `registry_cls` with
// var_map, var_num and integer_bound by position.
py::object from_serializable(py::handle data, py::handle registry_cls, py::handle bound_cls) {
    zt::check_arg_type(data, &PyDict_Type, "data");
    py::str class_key("class");
    py::str tag("VarRegistry");
    // The tag is compared with Python's `!=`, so the stored value's own comparison decides. Data
    // without a 'class' key raises from the look-up before any comparison.
    py::object differs = zt::steal_or_throw(PyObject_RichCompare(zt::getitem(data, class_key).ptr(), tag.ptr(), Py_NE));
    if (zt::truth(differs)) {
        // Callers rely on this text exactly as written.
        zt::raise(PyExc_ValueError, "Invalid class: " + zt::format_text(zt::getitem(data, class_key)));
    }
    py::dict labels;
    for (py::handle item : iter_items(zt::getitem(data, py::str("var_map")))) {
        auto [label, entry] = zt::unpack_pair(item);
        py::object subscripts = zt::getitem(entry, py::str("subscripts"));
        py::object index = zt::getitem(entry, py::str("index"));
        py::dict inner;
        // Lists cannot key a dict, so each subscripts entry is turned back into a tuple; when two
        // entries give the same tuple, the later index wins.
        zip_pairs(subscripts, index, [&](py::handle subs, py::handle idx) { inner[as_tuple(subs)] = idx; });
        labels[label] = inner;
    }
    py::dict bounds;
    for (py::handle item : iter_items(zt::getitem(data, py::str("integer_bound")))) {
        auto [label, entry] = zt::unpack_pair(item);
        py::object subscripts = zt::getitem(entry, py::str("subscripts"));
        py::object limits = zt::getitem(entry, py::str("bound"));
        py::dict inner;
        zip_pairs(subscripts, limits, [&](py::handle subs, py::handle limit) {
            py::object key = as_tuple(subs);
            py::object lower = zt::getitem(limit, py::str("lower"));
            py::object upper = zt::getitem(limit, py::str("upper"));
            inner[key] = bound_cls(lower, upper);
        });
        bounds[label] = inner;
    }
    // var_num is taken as stored, not recounted from var_map.
    py::object count = zt::getitem(data, py::str("var_num"));
    return registry_cls(labels, count, bounds);
}

}  // namespace

PYBIND11_MODULE(var_registry, m) {
    m.doc() = "Dense numbering of decision-variable instances and the bounds of integer instances.";
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");

    // Fields are declared lower then upper, the positional order in which from_serializable passes
    // them to this class.
    py::object bound_cls = zt::make_dataclass(
        m, "IntegerBound", {{"lower", "int | float"}, {"upper", "int | float"}},
        "IntegerBound(lower, upper): the bounds of one integer decision-variable instance, as substitution "
        "evaluated them.");

    py::object registry_cls = zt::make_dataclass(
        m, "VarRegistry",
        {{"var_map", "dict[str, dict[tuple[int, ...], int]]"},
         {"var_num", "int"},
         {"integer_bound", "dict[str, dict[tuple[int, ...], IntegerBound]]"}},
        "VarRegistry(var_map, var_num, integer_bound): numbers decision-variable instances densely from 0.\n\n"
        "var_map maps a variable name to a map from subscript tuple to index, var_num counts the registered "
        "instances (the next free index) and integer_bound maps a name to a map from subscript tuple to the "
        "IntegerBound of an integer instance.");

    zt::def_method(registry_cls, Signature("add_variable", {"self", "label", "subscripts"}),
                   [](const Args& a) { return zt::registry::add_variable(a[0], a[1], a[2]); });
    // The methods own the classes they build (captured 0, and 1 for the bound
    // class of `from_serializable`).
    zt::def_method(
        registry_cls, Signature("add_int_variable", {"self", "label", "subscripts", "lower", "upper"}),
        [](const Args& a) { return zt::registry::add_int_variable(a[0], a[1], a[2], a[3], a[4], a.captured(0)); },
        nullptr, {bound_cls});
    zt::def_method(registry_cls, Signature("to_serializable", {"self"}),
                   [](const Args& a) { return to_serializable(a[0]); });
    // The classmethod builds its result from the captured VarRegistry and IntegerBound classes and
    // never reads `cls`, so calling it on a subclass still returns a VarRegistry.
    zt::def_classmethod(registry_cls, Signature("from_serializable", {"cls", "data"}),
                        [](const Args& a) { return from_serializable(a[1], a.captured(0), a.captured(1)); },
                        {registry_cls, bound_cls});
}
