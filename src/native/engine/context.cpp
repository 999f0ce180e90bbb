/*
 * Implements the substitution context, which reads the registry and instance data natively for the
 * exact native types and through Python attributes otherwise. It also keeps element slots, so that
 * reductions can bind element values without writing `indices` each time. A reduction gets a slot
 * from slot_for, binds values with bind and reads them with element. before_python writes pending
 * values into `indices`, after_python trusts a slot again only where `indices` still holds its
 * value, and flush_on_error writes pending values while keeping the raised error.
 */
#include "engine/engine.hpp"

#include "engine/types.hpp"
#include "interop/call.hpp"
#include "interop/state.hpp"

namespace zt::engine {

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

namespace {
// `indices` when element slots may be used: plain dicts for the element
// values and the placeholder values of the real InstanceData.
py::object slot_indices(const InstanceData* data) {
    // Slots need the real InstanceData with exact dicts for both its indices and its placeholder
    // values; a null result turns slots off.
    if (!data || !PyDict_CheckExact(data->indices.ptr()) || !PyDict_CheckExact(data->instance.ptr())) {
        return py::object();
    }
    return data->indices;
}
}  // namespace

Ctx::Ctx(py::handle var_map_, py::handle data_)
    : var_map(py::reinterpret_borrow<py::object>(var_map_)), data(py::reinterpret_borrow<py::object>(data_)) {
    const Types& T = types();
    native_registry = Py_TYPE(var_map.ptr()) == T.var_registry;
    if (Py_TYPE(data.ptr()) == T.instance_data) native_data = &native_state<InstanceData>(data, "InstanceData");
}

py::object Ctx::indices() const {
    if (native_data) return native_data->indices;
    return getattr(data, intern("indices"));
}

void Ctx::bind_element(py::handle name, std::int64_t value) {
    py::object v = steal_or_throw(PyLong_FromLongLong(value));
    py::object map = indices();
    if (PyDict_CheckExact(map.ptr())) {
        if (PyDict_SetItem(map.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
    } else {
        setitem(map, name, v);
    }
}

Num Ctx::element_value(py::handle name) const {
    py::object map = indices();
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* v = PyDict_GetItemWithError(map.ptr(), name.ptr());
        if (v) return Num::from_py(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw py::error_already_set();
    }
    return Num::from_py(getitem(map, name));
}

std::size_t Ctx::slot_for(py::handle name) {
    // Only exact str names get a slot; any other name always goes through `indices`.
    if (!PyUnicode_CheckExact(name.ptr())) return kNoSlot;
    PyObject* found = PyDict_GetItemWithError(slot_of.ptr(), name.ptr());
    if (found) return PyLong_AsSize_t(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    // A new name takes the next position, so slot numbers follow the order in which names are
    // first met.
    const std::size_t slot = slots.size();
    py::object position = steal_or_throw(PyLong_FromSize_t(slot));
    if (PyDict_SetItem(slot_of.ptr(), name.ptr(), position.ptr()) < 0) throw py::error_already_set();
    slots.push_back(ElementSlot{py::reinterpret_borrow<py::object>(name)});
    return slot;
}

void Ctx::bind(std::size_t slot, py::handle name, std::int64_t value, bool first) {
    // With no slot, or while slots are off, the value goes straight into `indices`, and the slot
    // is marked Dict so that element reads it from there.
    if (slot == kNoSlot || !fast_indices) {
        bind_element(name, value);
        if (slot != kNoSlot) slots[slot].state = ElementSlot::State::Dict;
        return;
    }
    ElementSlot& s = slots[slot];
    s.value = value;
    s.state = ElementSlot::State::Dirty;
    // The first value is written out at once, so a name enters `indices` when its reduction
    // starts; later values stay Dirty in the slot.
    if (first) unbind(slot);
}

void Ctx::unbind(std::size_t slot) {
    if (slot == kNoSlot || slots[slot].state != ElementSlot::State::Dirty) return;
    ElementSlot& s = slots[slot];
    py::object v = steal_or_throw(PyLong_FromLongLong(s.value));
    if (PyDict_SetItem(fast_indices.ptr(), s.name.ptr(), v.ptr()) < 0) throw py::error_already_set();
    s.state = ElementSlot::State::Clean;
}

Num Ctx::element(std::size_t slot, py::handle name) const {
    // Clean and Dirty slots hold the current value natively; Dict means only `indices` knows it.
    if (slot != kNoSlot && slots[slot].state != ElementSlot::State::Dict) return Num::of_int(slots[slot].value);
    return element_value(name);
}

void Ctx::before_python() {
    // Each call into Python starts a new generation, so cached row lengths are not reused across
    // it.
    ++generation;
    for (std::size_t i = 0; i < slots.size(); ++i) unbind(i);
}

void Ctx::after_python() noexcept {
    ++generation;
    // Python code may have replaced the indices or placeholder dicts, so whether slots may be used
    // is decided again here.
    fast_indices = slot_indices(native_data);
    if (slots.empty()) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (ElementSlot& s : slots) {
        if (s.state == ElementSlot::State::Dict) continue;
        s.state = ElementSlot::State::Dict;
        if (!fast_indices) continue;
        PyObject* v = PyDict_GetItemWithError(fast_indices.ptr(), s.name.ptr());
        if (v && PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long held = PyLong_AsLongLongAndOverflow(v, &overflow);
            // Example: a slot holding 3 becomes Clean again only if `indices` maps its name to an
            // exact int 3; otherwise it stays Dict.
            if (overflow == 0 && held == s.value) s.state = ElementSlot::State::Clean;
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
}

void Ctx::flush_on_error() noexcept {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (ElementSlot& s : slots) {
        if (s.state != ElementSlot::State::Dirty) continue;
        // Each Dirty slot becomes Dict whether or not its write succeeds, so no later read trusts
        // it.
        s.state = ElementSlot::State::Dict;
        PyObject* v = PyLong_FromLongLong(s.value);
        if (v && fast_indices) PyDict_SetItem(fast_indices.ptr(), s.name.ptr(), v);
        Py_XDECREF(v);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
}

py::object Ctx::fixed_variables() const {
    if (native_data) return native_data->fixed_variables;
    return getattr(data, intern("fixed_variables"));
}

Num Ctx::placeholder_value(py::handle name, const Subscripts& subs) const {
    if (native_data) return native_data->value(name, subs);
    py::object get = getattr(data, intern("get_value"));
    return Num::from_py(get(name, subscripts_to_tuple(subs)));
}

Num Ctx::placeholder_length(py::handle name, const Subscripts& subs, py::handle axis, bool axis_by_keyword) const {
    // The native length needs an exact int axis; any other axis, or other instance data, calls
    // get_length and passes the axis by keyword when the caller did.
    if (native_data && PyLong_CheckExact(axis.ptr())) {
        long long a = PyLong_AsLongLong(axis.ptr());
        if (a == -1 && PyErr_Occurred()) throw py::error_already_set();
        return Num::of_int(native_data->length(name, subs, a));
    }
    py::object get = getattr(data, intern("get_length"));
    py::object tuple = subscripts_to_tuple(subs);
    return Num::from_py(axis_by_keyword ? zt::call_kw(get, name, tuple, "axis"_kw = axis) : get(name, tuple, axis));
}

}  // namespace zt::engine
