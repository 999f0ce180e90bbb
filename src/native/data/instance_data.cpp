#include "data/instance_data.hpp"

#include "interop/numpy_types.hpp"
#include "poly/errors.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace zt {

namespace {

std::string subs_text(const Subscripts& subs) { return str_text(py::repr(subscripts_to_tuple(subs))); }

std::string name_text(py::handle name) { return str_text(name); }

[[noreturn]] void out_of_range(py::handle name, const Subscripts& subs, std::size_t axis, std::int64_t len) {
    raise_substitute_error("Subscripts " + subs_text(subs) + " are out of range for placeholder `" + name_text(name) +
                           "`: axis " + std::to_string(axis) + " has length " + std::to_string(len) + ".");
}

[[noreturn]] void too_deep(py::handle name, const Subscripts& subs, std::size_t depth) {
    raise_substitute_error("Subscripts " + subs_text(subs) + " go deeper than the value of placeholder `" +
                           name_text(name) + "`, which has only " + std::to_string(depth) + " axes there.");
}

bool is_ndarray(PyObject* v) { return py::array::check_(v); }

// Times and durations are held by numpy as integers but are no numbers: a
// model that reads them gets an error naming the placeholder, not numpy's own.
bool is_time_kind(const py::array& a) { return a.dtype().kind() == 'm' || a.dtype().kind() == 'M'; }
bool is_time_scalar(PyObject* v) {
    const NumpyTypes& np = numpy_types();
    return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(np.datetime)) ||
           PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(np.timedelta));
}
[[noreturn]] void not_numbers(py::handle name, const Subscripts& subs, const std::string& type_text) {
    raise_substitute_error("Placeholder `" + name_text(name) + "` holds values of type " + type_text +
                           " (read at subscripts " + subs_text(subs) + "), which are not numbers.");
}

// Reads one entry of an array's memory as a native number where the dtype
// has one; other dtypes go through numpy's own indexing.
Num read_scalar(const py::array& a, const char* ptr, const Subscripts& subs, std::size_t from) {
    py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    const char order = dt.byteorder();
    const bool native_order = order == '=' || order == '|' || order == '<';
    if (native_order) {
        if (auto n = read_plain_number(kind, static_cast<std::size_t>(size), ptr)) return *std::move(n);
    }
    Subscripts rest(subs.begin() + from, subs.end());
    return number_from_py(getitem(a, subscripts_to_tuple(rest)));
}

}  // namespace

Num number_from_py(py::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return Num::from_py(value);
    // numpy scalars are read as the plain numbers they hold.
    const NumpyTypes& np = numpy_types();
    if (PyFloat_Check(v) || PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(np.floating))) {
        if (PyFloat_Check(v)) return Num::of_float(PyFloat_AS_DOUBLE(v));
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return Num::of_float(d);
    }
    // numpy.timedelta64 is an integer type that refuses __index__: it is kept
    // as it is, for the reader to refuse.
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(np.integer)) &&
        !PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(np.timedelta))) {
        return Num::from_py(steal_or_throw(PyNumber_Index(v)));
    }
    // A numpy boolean adds as a number (True + True is 2), as a Python bool
    // does; left as it is, numpy would add two of them as a logical or.
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(np.boolean))) {
        return Num::from_py(py::bool_(truth(value)));
    }
    return Num::from_py(value);
}

Num fixed_value_from_py(py::handle value) {
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(numpy_types().boolean))) {
        return Num::from_py(py::bool_(truth(value)));
    }
    return Num::from_py(value);
}

Subscripts subscripts_from_py(py::handle seq) {
    // A tuple holds its items: an item's `__index__` may empty or refill a list
    // it came from, which must not free the items still to be read.
    py::object items = steal_or_throw(PySequence_Tuple(seq.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    Subscripts out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long v = PyLong_AsLongLong(PyTuple_GET_ITEM(items.ptr(), i));
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out[i] = v;
    }
    return out;
}

py::object subscripts_to_tuple(const Subscripts& subs) {
    py::object t = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(subs.size())));
    for (std::size_t i = 0; i < subs.size(); ++i) {
        PyObject* v = PyLong_FromLongLong(subs[i]);
        if (!v) throw py::error_already_set();
        PyTuple_SET_ITEM(t.ptr(), i, v);
    }
    return t;
}

py::object InstanceData::lookup(py::handle name, const Subscripts& subs) const {
    // Held while it is searched: a key's `__eq__` may rebind `instance`.
    const py::object values = instance;
    PyObject* found = nullptr;
    if (PyDict_CheckExact(values.ptr())) {
        found = PyDict_GetItemWithError(values.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) return py::reinterpret_borrow<py::object>(found);
    } else {
        found = PyObject_GetItem(values.ptr(), name.ptr());
        if (found) return py::reinterpret_steal<py::object>(found);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    // The subscripts tell which use of the placeholder failed; a read of the
    // whole value has none to show.
    std::string where = subs.empty() ? "" : " (read at subscripts " + subs_text(subs) + ")";
    raise_substitute_error("Placeholder `" + name_text(name) + "` has no value in the instance data" + where + ".");
}

namespace {

bool holds_objects(const py::array& a) { return a.dtype().kind() == 'O'; }

// Checks the first `used` subscripts from `k` against the array's axes.
void check_range(py::handle name, const Subscripts& subs, std::size_t k, const py::array& a, std::size_t used) {
    for (std::size_t j = 0; j < used; ++j) {
        const std::int64_t len = a.shape(j);
        if (subs[k + j] < 0 || subs[k + j] >= len) out_of_range(name, subs, k + j, len);
    }
}

// Follows subscript k into a list or tuple; false when `cur` is neither.
bool step_into_sequence(py::object& cur, py::handle name, const Subscripts& subs, std::size_t k) {
    PyObject* seq = cur.ptr();
    if (!(PyList_Check(seq) || PyTuple_Check(seq))) return false;
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq);
    if (subs[k] < 0 || subs[k] >= len) out_of_range(name, subs, k, len);
    // The item is held before the sequence may be let go.
    cur = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, subs[k]));
    return true;
}

py::object index_array(const py::array& a, const Subscripts& subs, std::size_t k, std::size_t used) {
    return getitem(a, subscripts_to_tuple(Subscripts(subs.begin() + k, subs.begin() + k + used)));
}

}  // namespace

InstanceData::Position InstanceData::walk(py::object entry, py::handle name, const Subscripts& subs) {
    Position at;
    at.value = std::move(entry);
    for (std::size_t k = 0; k < subs.size(); ++k) {
        if (step_into_sequence(at.value, name, subs, k)) continue;
        if (!is_ndarray(at.value.ptr())) too_deep(name, subs, k);
        py::array a = py::reinterpret_borrow<py::array>(at.value);
        const std::size_t nd = static_cast<std::size_t>(a.ndim());
        const std::size_t rem = subs.size() - k;
        check_range(name, subs, k, a, std::min(rem, nd));
        if (rem <= nd) {
            at.array = a;
            at.from = k;
            return at;
        }
        // An array of objects may hold lists or arrays in its entries: the
        // walk goes on inside the entry.
        if (nd == 0 || !holds_objects(a)) too_deep(name, subs, k + nd);
        at.value = index_array(a, subs, k, nd);
        k += nd - 1;
    }
    return at;
}

Num InstanceData::value(py::handle name, const Subscripts& subs) const {
    return value_in(lookup(name, subs), name, subs);
}

Num InstanceData::value_in(py::object entry, py::handle name, const Subscripts& subs) const {
    const Position at = walk(std::move(entry), name, subs);
    if (at.array) {
        py::array a = py::reinterpret_borrow<py::array>(at.array);
        const std::size_t nd = static_cast<std::size_t>(a.ndim());
        if (subs.size() - at.from < nd) return Num::from_py(index_array(a, subs, at.from, subs.size() - at.from));
        if (is_time_kind(a)) not_numbers(name, subs, str_text(py::str(attr(a, "dtype"))));
        std::int64_t offset = 0;
        for (std::size_t j = 0; j < nd; ++j) offset += subs[at.from + j] * a.strides(j);
        Num n = read_scalar(a, static_cast<const char*>(a.data()) + offset, subs, at.from);
        if (n.is_obj() && is_time_scalar(n.as_obj().ptr())) not_numbers(name, subs, Py_TYPE(n.as_obj().ptr())->tp_name);
        return n;
    }
    PyObject* cur = at.value.ptr();  // held by `at`
    if (is_ndarray(cur) && py::reinterpret_borrow<py::array>(cur).ndim() == 0) {
        py::array a = py::reinterpret_borrow<py::array>(cur);
        if (is_time_kind(a)) not_numbers(name, subs, str_text(py::str(attr(a, "dtype"))));
        return number_from_py(steal_or_throw(PyObject_CallMethod(cur, "item", nullptr)));
    }
    if (is_time_scalar(cur)) not_numbers(name, subs, Py_TYPE(cur)->tp_name);
    return number_from_py(cur);
}

namespace {

// The common length of the values `depth` levels below `root`, or -1 when
// rows of uneven length (or values that are no rows) leave none. The walk keeps
// its own stack, so any depth of nesting is fine; a value that contains itself
// has no finite shape and is reported.
std::int64_t uniform_length(py::handle root, std::int64_t depth, py::handle name, const Subscripts& subs) {
    struct Frame {
        py::object node;   // the list, tuple or array of objects being walked
        py::object iter;   // the entries of an array of objects
        Py_ssize_t pos = 0;
        std::int64_t depth;  // of the entries below `node`
        bool any = false;
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> on_path;
    std::int64_t common = -1;
    auto record = [&](std::int64_t len) {
        if (common >= 0 && len != common) return false;
        common = len;
        return true;
    };
    auto push = [&](py::handle node, py::object iter, std::int64_t below) {
        if (!on_path.insert(node.ptr()).second) {
            raise_substitute_error("The value of placeholder `" + name_text(name) + "` at subscripts " +
                                   subs_text(subs) + " contains itself, so it has no length along axis " +
                                   std::to_string(depth) + ".");
        }
        stack.push_back(Frame{py::reinterpret_borrow<py::object>(node), std::move(iter), 0, below});
    };
    // Takes one value `d` levels above the axis asked for; false when it
    // cannot have a single length there.
    auto visit = [&](py::handle v, std::int64_t d) {
        if (is_ndarray(v.ptr())) {
            py::array a = py::reinterpret_borrow<py::array>(v);
            if (d < a.ndim()) return record(a.shape(d));
            // Below the axes of an array of objects: the entries' own lengths.
            if (!holds_objects(a)) return false;
            push(v, iterate(getattr(a, intern("flat"))), d - a.ndim());
            return true;
        }
        if (!(PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) return false;
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(v.ptr());
        if (d == 0) return record(len);
        if (len == 0) return false;
        push(v, py::object(), d - 1);
        return true;
    };
    if (!visit(root, depth)) return -1;
    while (!stack.empty()) {
        Frame& top = stack.back();
        py::object child;
        if (top.iter) {
            child = next_item(top.iter);
        } else if (top.pos < PySequence_Fast_GET_SIZE(top.node.ptr())) {
            child = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(top.node.ptr(), top.pos++));
        }
        if (!child) {
            if (!top.any) return -1;
            on_path.erase(top.node.ptr());
            stack.pop_back();
            continue;
        }
        top.any = true;
        if (!visit(child, top.depth)) return -1;
    }
    return common;
}

}  // namespace

std::int64_t InstanceData::length(py::handle name, const Subscripts& subs, std::int64_t axis) const {
    return length_in(lookup(name, subs), name, subs, axis);
}

std::int64_t InstanceData::length_in(py::object entry, py::handle name, const Subscripts& subs,
                                     std::int64_t axis) const {
    const Position at = walk(std::move(entry), name, subs);
    py::handle cur = at.value;  // held by `at`
    py::object view;
    // A view of the selected part of an array, never a copy.
    if (at.array) {
        view = index_array(py::reinterpret_borrow<py::array>(at.array), subs, at.from, subs.size() - at.from);
        cur = view;
    }
    if (axis >= 0) {
        std::int64_t len = uniform_length(cur, axis, name, subs);
        if (len >= 0) return len;
    }
    raise_substitute_error("Placeholder `" + name_text(name) + "` at subscripts " + subs_text(subs) + " has no axis " +
                           std::to_string(axis) +
                           " of a single length (the value has fewer axes, or its rows differ in length).");
}

}  // namespace zt
