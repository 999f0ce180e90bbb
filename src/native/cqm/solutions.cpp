/*
 * Turns a dimod sample set's record into sparse solutions per decision variable, and one record
 * row back into a sample keyed by variable index. read_columns splits each sample-set label into a
 * name and its subscripts. decode_solutions gives each column the slot of its name in the shapes
 * map and uses numpy to mask out zero entries and unknown names. For every record row it then
 * appends to each name's list a tuple of per-axis subscript lists, stored values and shape, and
 * keeps the copied mask and selected values in Decoded. rebuild_sample reverses one row through
 * the registry's name, subscripts and index maps.
 */
#include "cqm/solutions.hpp"

#include "cqm/dimod.hpp"
#include "interop/call.hpp"

#include <pybind11/numpy.h>

namespace zt::cqm {

using namespace zt::literals;

// Every column comes back with slot -1; decode_solutions assigns the real slots, so it must see
// these columns before anything reads their slot.
std::vector<Column> read_columns(py::handle variables) {
    std::vector<Column> columns;
    py::object it = iterate(variables);
    while (py::object label = next_item(it)) {
        auto [name, subscripts] = zt::unpack_pair(label);
        Column column{name, {}};
        py::object subs = iterate(subscripts);
        while (py::object s = next_item(subs)) column.subscripts.push_back(s);
        columns.push_back(std::move(column));
    }
    return columns;
}

namespace {

// A decision variable of `deci_var_shape` and its solutions, one per sample.
struct Slot {
    py::object shape;
    Py_ssize_t axes = 0;
    py::list solutions;
};

// Counts by iterating, so any iterable shape works; the count is the number of subscript axes of
// the slot.
Py_ssize_t count_items(py::handle iterable) {
    Py_ssize_t n = 0;
    py::object it = iterate(iterable);
    while (py::object item = next_item(it)) ++n;
    return n;
}

}  // namespace

Decoded decode_solutions(const ModuleNames& names, py::handle record, py::handle shapes, std::vector<Column>& columns) {
    Decoded out;
    py::dict slot_of;
    std::vector<Slot> slots;
    py::object it = iterate(items_of(shapes));
    while (py::object item = next_item(it)) {
        auto [name, shape] = zt::unpack_pair(item);
        Slot slot{shape, 0, py::list()};
        // The solution map and the slot hold the same list object, so rows appended to
        // slot.solutions below appear in the returned map.
        zt::setitem(out.solution, name, slot.solutions);
        zt::setitem(slot_of, name, py::int_(slots.size()));
        slots.push_back(std::move(slot));
    }

    py::object np = names.get("np");
    py::array samples = py::array(attr(np, "asarray")(getitem(record, py::str("sample"))));
    // The shape is checked whatever the number of samples: an empty sample
    // set of the wrong shape is as wrong as a full one.
    const auto ncols = static_cast<py::ssize_t>(columns.size());
    if (samples.ndim() != 2) {
        zt::raise_format(PyExc_ValueError,
                         "the sample set's record holds samples in an array of %zd dimensions, expected 2",
                         static_cast<Py_ssize_t>(samples.ndim()));
    }
    if (samples.shape(1) != ncols) {
        zt::raise_format(PyExc_ValueError, "the sample set's record holds samples of %zd variables, expected %zd",
                         static_cast<Py_ssize_t>(samples.shape(1)), ncols);
    }
    const py::ssize_t rows = samples.shape(0);
    // With no rows the solution lists stay empty, and rows, columns and stored keep their zero
    // defaults.
    if (rows == 0) return out;
    for (Slot& slot : slots) slot.axes = count_items(slot.shape);

    py::list known;
    for (Column& column : columns) {
        PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), column.name.ptr());
        if (!slot && PyErr_Occurred()) throw py::error_already_set();
        // The lookup returns a borrowed reference, and null without an error for a missing name;
        // such a column gets slot -1 and a false flag in known.
        column.slot = slot ? PyLong_AsSsize_t(slot) : -1;
        known.append(py::bool_(slot != nullptr));
    }
    // Entries equal to 0.0 (-0.0 and false included, NaN not) and entries of
    // unknown names are dropped.
    py::object nonzero = attr(np, "not_equal")(samples, 0.0);
    // The per-column known flags broadcast over every row, so a column of an unknown name is never
    // kept and its slot of -1 is never used below.
    py::object kept = call_in_place(PyNumber_And, nonzero, zt::call_kw(attr(np, "array"), known, "dtype"_kw = "bool"));
    // The constructor keeps the conversion's error (`ensure` would clear it).
    py::array_t<bool, py::array::c_style | py::array::forcecast> mask(kept);
    if (mask.ndim() != 2 || mask.shape(0) != rows || mask.shape(1) != ncols) {
        zt::raise(PyExc_ValueError, "the sample set's values cannot be compared with 0.0 one by one");
    }
    // The mask is copied before any other Python code runs: a namespace's
    // `np` could hand out an array that code later resizes.
    out.rows = rows;
    out.columns = ncols;
    out.stored.assign(reinterpret_cast<const char*>(mask.data()),
                      reinterpret_cast<const char*>(mask.data()) + static_cast<std::size_t>(rows * ncols));
    // Boolean indexing returns the kept values in row-major order, the order in which the loops
    // below visit kept cells, so each kept cell takes the next value.
    out.values = getitem(samples, kept);
    py::object values = iterate(out.values);
    const char* m = out.stored.data();

    std::vector<py::object> index_lists, value_lists;
    for (py::ssize_t r = 0; r < rows; ++r) {
        // The loop calls no Python code: let Ctrl-C through now and then.
        if (r % 1024 == 1023) zt::check_signals();
        // Fresh lists for every row: for a slot of shape (2, 3), each row starts with a tuple of
        // two empty axis lists and an empty value list.
        index_lists.assign(slots.size(), py::object());
        value_lists.assign(slots.size(), py::object());
        for (std::size_t s = 0; s < slots.size(); ++s) {
            py::object lists = steal_or_throw(PyTuple_New(slots[s].axes));
            for (Py_ssize_t d = 0; d < slots[s].axes; ++d) {
                PyTuple_SET_ITEM(lists.ptr(), d, steal_or_throw(PyList_New(0)).release().ptr());
            }
            index_lists[s] = std::move(lists);
            value_lists[s] = steal_or_throw(PyList_New(0));
        }
        for (py::ssize_t c = 0; c < ncols; ++c) {
            if (!m[r * ncols + c]) continue;
            const Column& column = columns[c];
            const std::size_t s = static_cast<std::size_t>(column.slot);
            if (static_cast<Py_ssize_t>(column.subscripts.size()) > slots[s].axes) {
                // "tuple index out of range" is the interpreter's own text: callers rely on it as written.
                zt::raise(PyExc_IndexError, "tuple index out of range");
            }
            // Example: column ("x", (1, 2)) holding 1.0 appends 1 to axis list 0, 2 to axis list 1
            // and the value to the value list of x's slot.
            for (std::size_t d = 0; d < column.subscripts.size(); ++d) {
                PyObject* list = PyTuple_GET_ITEM(index_lists[s].ptr(), d);
                if (PyList_Append(list, column.subscripts[d].ptr()) < 0) throw py::error_already_set();
            }
            py::object value = next_item(values);
            // Fewer values than kept cells means the array no longer matches the copied mask.
            if (!value) zt::raise(PyExc_RuntimeError, "the sample array changed while it was decoded");
            if (PyList_Append(value_lists[s].ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        for (std::size_t s = 0; s < slots.size(); ++s) {
            // Every slot gets one tuple per row, even an empty one, so solution k of each name
            // belongs to record row k.
            slots[s].solutions.append(py::make_tuple(index_lists[s], value_lists[s], slots[s].shape));
        }
    }
    return out;
}

// Each stored entry is written to sample[registry[name][subscripts]]; subscripts pass through
// int() so they hash like the registry's integer tuple keys, and a later entry of the same index
// overwrites an earlier one.
py::dict rebuild_sample(py::handle compiled, py::handle solution, py::handle index) {
    py::dict sample;
    py::object registry = attr(attr(compiled, "var_map"), "var_map");
    py::object it = iterate(items_of(solution));
    while (py::object item = next_item(it)) {
        auto [name, per_sample] = zt::unpack_pair(item);
        // Each entry must be the (axis lists, values, shape) triple that decode_solutions writes;
        // the shape is not read here.
        std::vector<py::object> parts = zt::unpack_exact(getitem(per_sample, index), 3);
        std::vector<py::object> axes;
        py::object lists = iterate(parts[0]);
        while (py::object list = next_item(lists)) axes.push_back(list);
        const Py_ssize_t count = py::len(parts[1]);
        for (Py_ssize_t j = 0; j < count; ++j) {
            py::object position = py::int_(j);
            py::object subscripts = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(axes.size())));
            for (std::size_t d = 0; d < axes.size(); ++d) {
                py::object entry = steal_or_throw(PyNumber_Long(getitem(axes[d], position).ptr()));
                PyTuple_SET_ITEM(subscripts.ptr(), d, entry.release().ptr());
            }
            zt::setitem(sample, getitem(getitem(registry, name), subscripts), getitem(parts[1], position));
        }
    }
    return sample;
}

}  // namespace zt::cqm
