#include "engine/variables.hpp"

#include "engine/machine.hpp"
#include "engine/operations.hpp"
#include "engine/planner.hpp"
#include "engine/types.hpp"
#include "interop/call.hpp"
#include "interop/numpy_types.hpp"
#include "poly/errors.hpp"
#include "registry/registry.hpp"

#include <pybind11/numpy.h>

#include <optional>

namespace zt::engine {

namespace {

std::int64_t as_index(py::handle result) {
    check_result_type(result, &PyLong_Type, "int");
    long long v = PyLong_AsLongLong(result.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

const Subscripts& no_subscripts() {
    static const Subscripts empty;
    return empty;
}

// The values of an element of the system's class (its `get_index_values`).
std::pair<std::int64_t, std::int64_t> element_range(py::handle element, Ctx& ctx) {
    py::object start_node = attr(element, "start");
    py::object end_node = attr(element, "end");
    Value start = evaluate(plan(start_node, ctx, false), ctx);
    Value end = evaluate(plan(end_node, ctx, false), ctx);
    const std::string owner = " of element `" + str_text(attr(element, "name")) + "`";
    std::int64_t lo = index_operand(start, "The start" + owner, start_node);
    std::int64_t hi = index_operand(end, "The end" + owner, end_node);
    return {lo, hi};
}

// ---------------------------------------------------------------------------
// Variables: fixed values and the registry
// ---------------------------------------------------------------------------

namespace {

// The fixed values of variable `name`, or null when it has none; they must
// form a mapping from subscript tuples to values.
py::object fixed_values_of(Ctx& ctx, py::handle name) {
    py::object fixed = ctx.fixed_variables();
    if (!contains(fixed, name)) return py::object();
    py::object values = getitem(fixed, name);
    if (!PyDict_Check(values.ptr()) && !is_instance(values, types().mapping)) {
        raise_substitute_error("The fixed values of variable `" + str_text(name) +
                               "` must be a mapping from subscript tuples to values, not " +
                               Py_TYPE(values.ptr())->tp_name + ".");
    }
    return values;
}

// The fixed value of `name` at `key`, if it has one.
std::optional<Num> fixed_value(Ctx& ctx, py::handle name, py::handle key, bool must_exist) {
    PythonCall call(ctx);
    py::object values = fixed_values_of(ctx, name);
    if (!values) return std::nullopt;
    if (!must_exist && !contains(values, key)) return std::nullopt;
    return fixed_value_from_py(getitem(values, key));
}

std::int64_t register_binary(Ctx& ctx, py::handle name, py::handle subs) {
    PythonCall call(ctx);
    if (ctx.native_registry) return as_index(registry::add_variable(ctx.var_map, name, subs));
    py::object add = getattr(ctx.var_map, intern("add_variable"));
    return as_index(zt::call_kw(add, "label"_kw = name, "subscripts"_kw = subs));
}

std::int64_t register_integer(Ctx& ctx, py::handle name, py::handle subs, py::handle lower, py::handle upper) {
    PythonCall call(ctx);
    if (ctx.native_registry) {
        return as_index(
            registry::add_int_variable(ctx.var_map, name, subs, lower, upper, registry::integer_bound_class()));
    }
    py::object add = getattr(ctx.var_map, intern("add_int_variable"));
    return as_index(
        zt::call_kw(add, "label"_kw = name, "subscripts"_kw = subs, "lower"_kw = lower, "upper"_kw = upper));
}

// BinaryVar, IntegerVar, ContinuousVar, or Bad for no member of DecisionVarKind.
Kind decision_kind(py::handle node, Ctx& ctx) {
    PythonCall call(ctx);  // a kind of another class compares through Python
    return resolve_kind(attr(node, "kind"), NodeKind::Decision);
}

// The bounds of an integer variable, lower then upper, each substituted to a
// number: a bound holding decision variables has no meaning.
std::pair<py::object, py::object> integer_bounds(py::handle node, Ctx& ctx) {
    const char* what = "The bound of an integer variable";
    py::object lower_node = attr(node, "lower");
    Value lower = evaluate(plan(lower_node, ctx, false), ctx);
    py::object upper_node = attr(node, "upper");
    Value upper = evaluate(plan(upper_node, ctx, false), ctx);
    py::object lo = constant_operand(lower, what, lower_node).to_py();
    py::object hi = constant_operand(upper, what, upper_node).to_py();
    return {std::move(lo), std::move(hi)};
}

}  // namespace

Value eval_decision(Step* s, Ctx& ctx) {
    py::handle name = s->as<VariableStep>().name;
    py::object empty = steal_or_throw(PyTuple_New(0));
    if (std::optional<Num> fixed = fixed_value(ctx, name, empty, true)) return Value(std::move(*fixed));
    std::int64_t index;
    switch (decision_kind(s->node, ctx)) {
        case Kind::BinaryVar: index = register_binary(ctx, name, empty); break;
        case Kind::IntegerVar: {
            // The bounds are substituted at every use, so the registry keeps
            // the bounds of the last one.
            auto [lower, upper] = integer_bounds(s->node, ctx);
            index = register_integer(ctx, name, empty, lower, upper);
            break;
        }
        case Kind::ContinuousVar: raise_substitute_error("Continuous variables are not supported yet.");
        default: raise_substitute_error("Unknown decision variable kind.");
    }
    return Value::variable(index);
}

namespace {

// What a variable step holds, for a decision variable, a placeholder, or a
// node of another class standing for one.
VariableStep& variable_of(Step* var) {
    if (var->op == Op::Foreign) return var->as<ForeignStep>().variable;
    return var->as<VariableStep>();
}

// A bound of an integer variable as numpy holds it; values numpy does not
// hold as numbers (times, texts) are refused.
py::object numeric_bound(py::object array, py::handle name, const char* which) {
    const char kind = py::reinterpret_borrow<py::array>(array).dtype().kind();
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c' || kind == 'O') return array;
    raise_substitute_error(std::string("The ") + which + " bound of integer variable `" + str_text(name) +
                           "` holds values of type " + str_text(py::str(attr(array, "dtype"))) +
                           ", which are not numbers.");
}

// The bound of one integer instance as numpy gives it: a new 0-d array for a
// scalar bound, the entry at `key` of an array bound. An array bound is the
// same object for every instance of one variable, so it is converted to an
// array once per substitution rather than once per instance.
py::object bound_at(Ctx& ctx, py::object value, py::handle key, py::handle name, const char* which) {
    const NumpyTypes& np = numpy_types();
    PythonCall call(ctx);  // numpy may call the value's own conversions
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()) && !py::array::check_(value)) {
        return numeric_bound(py::handle(np.array)(value), name, which);
    }
    auto found = ctx.bound_arrays.find(value.ptr());
    if (found == ctx.bound_arrays.end()) {
        py::object array = numeric_bound(py::handle(np.asarray)(value), name, which);
        found = ctx.bound_arrays.emplace(value.ptr(), std::make_pair(value, array)).first;
    }
    const py::object& array = found->second.second;
    if (attr(array, "ndim").cast<long>() == 0) return py::handle(np.array)(value);
    try {
        return getitem(array, key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_IndexError)) throw;
        raise_chained(substitute_error_type().ptr(),
                      std::string("The ") + which + " bound of integer variable `" + str_text(name) +
                          "` has no entry at subscripts " + str_text(py::repr(key)) + " (its shape is " +
                          str_text(py::repr(attr(array, "shape"))) + ").",
                      e, true);
    }
}

// A subscripted decision variable at `subs`, resolved afresh.
Resolved resolve_instance(Step* var, const Subscripts& subs, Ctx& ctx) {
    py::handle name = variable_of(var).name;
    py::object key = subscripts_to_tuple(subs);
    Kind kind;
    {
        // One stretch of Python calls for a binary variable: nothing native
        // runs in between.
        PythonCall call(ctx);
        if (std::optional<Num> fixed = fixed_value(ctx, name, key, false))
            return Resolved{true, std::move(*fixed), 0, {}};
        kind = decision_kind(var->node, ctx);
        if (kind == Kind::BinaryVar) {
            const std::int64_t index = register_binary(ctx, name, key);
            return Resolved{false, Num(), index, Monomial::single(index)};
        }
    }
    if (kind != Kind::IntegerVar) raise_substitute_error("Unknown decision variable kind.");
    {
        PythonCall call(ctx);
        py::object bounds = attr(ctx.var_map, "integer_bound");
        if (contains(bounds, name) && contains(getitem(bounds, name), key)) {
            const std::int64_t index = as_index(getitem(getitem(attr(ctx.var_map, "var_map"), name), key));
            return Resolved{false, Num(), index, Monomial::single(index)};
        }
    }
    // Both bounds are substituted before either is indexed; they reach the
    // registry as numpy gives them.
    auto [lower_value, upper_value] = integer_bounds(var->node, ctx);
    py::object lower = bound_at(ctx, lower_value, key, name, "lower");
    py::object upper = bound_at(ctx, upper_value, key, name, "upper");
    const std::int64_t index = register_integer(ctx, name, key, lower, upper);
    return Resolved{false, Num(), index, Monomial::single(index)};
}

// The name of a variable step, read on first need (a node of another class
// may compute it).
py::handle variable_name(Step* var, Ctx& ctx) {
    VariableStep& v = variable_of(var);
    if (!v.name) {
        PythonCall call(ctx);
        v.name = attr(var->node, "name");
    }
    return v.name;
}

// The instance data's entry for `name` when the instance data is the real
// InstanceData holding a plain dict, else null. The entry is borrowed from the
// dict: hold it, or use it before any Python code runs.
PyObject* native_entry(py::handle name, Ctx& ctx, py::object& values) {
    if (!ctx.native_data) return nullptr;
    values = ctx.native_data->instance;  // held: a key's `__eq__` may rebind it
    if (!PyDict_CheckExact(values.ptr())) return nullptr;
    PyObject* entry = PyDict_GetItemWithError(values.ptr(), name.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    return entry;
}

// A placeholder's entry at `subs`: numbers of a numpy array straight from
// memory, anything else (and every error) through the instance data.
Num placeholder_at(Step* var, const Subscripts& subs, Ctx& ctx) {
    py::handle name = variable_name(var, ctx);
    py::object values;
    if (PyObject* entry = native_entry(name, ctx, values)) {
        ArrayView& view = variable_of(var).view;
        if (entry != view.value.ptr() || (view.plain && !view.current())) view.reset(entry);
        if (view.plain && subs.size() == view.ndim) {
            std::int64_t offset = 0;
            bool inside = true;
            // Only subscripts within the shape are multiplied out: a huge one
            // would overflow the offset.
            for (std::size_t j = 0; j < view.ndim; ++j) {
                if (subs[j] < 0 || subs[j] >= view.shape[j]) {
                    inside = false;
                    break;
                }
                offset += subs[j] * view.strides[j];
            }
            if (inside) {
                const char* at = view.data + offset;
                if (auto n = read_plain_number(view.kind, static_cast<std::size_t>(view.itemsize), at))
                    return *std::move(n);
            }
        }
        // The entry found is the one read: no second lookup.
        return ctx.native_data->value_in(py::reinterpret_borrow<py::object>(entry), name, subs);
    }
    return ctx.placeholder_value(name, subs);
}

}  // namespace

void eval_subscript(Step* s, Ctx& ctx, Value& out) {
    const Subscripts& subs = s->as<SubscriptStep>().scratch;
    Step* var = s->as<SubscriptStep>().target;
    const Types& T = types();
    if (var->op == Op::Decision || (var->op == Op::Foreign && has_type(var->node, T.of(NodeKind::Decision)))) {
        // With the real registry an instance resolves the same way for the
        // rest of this substitution: fixed values and indices never change.
        if (ctx.native_registry) {
            const Resolved* found = variable_of(var).resolved.find(subs);
            if (!found) {
                variable_name(var, ctx);
                Resolved fresh = resolve_instance(var, subs, ctx);
                // Resolving may have resolved other instances of the variable.
                found = &variable_of(var).resolved.insert(subs, std::move(fresh));
            }
            if (found->fixed) {
                out.set(found->value);
            } else {
                out.set_variable(found->key);
            }
            return;
        }
        variable_name(var, ctx);
        Resolved r = resolve_instance(var, subs, ctx);
        if (r.fixed) {
            out.set(std::move(r.value));
        } else {
            out.set_variable(Monomial::single(r.index));
        }
        return;
    }
    if (var->op == Op::Placeholder || (var->op == Op::Foreign && has_type(var->node, T.of(NodeKind::Placeholder)))) {
        out.set(placeholder_at(var, subs, ctx));
        return;
    }
    raise_substitute_error("Unknown variable type.");
}

Num array_length(Step* s, Ctx& ctx) {
    ArrayLengthStep& a = s->as<ArrayLengthStep>();
    if (a.target) {  // over a subscript: the kids are its subscripts
        Step* var = a.target;
        py::object name;
        if (var->op == Op::Decision || var->op == Op::Placeholder || var->op == Op::Foreign) {
            name = py::reinterpret_borrow<py::object>(variable_name(var, ctx));
        } else {
            PythonCall call(ctx);
            name = attr(var->node, "name");
        }
        return ctx.placeholder_length(name, a.scratch, a.axis, false);
    }
    if (!a.name) raise_substitute_error("Unknown variable type.");
    if (!PyLong_CheckExact(a.axis.ptr())) return ctx.placeholder_length(a.name, no_subscripts(), a.axis, true);
    py::object values;
    PyObject* entry = native_entry(a.name, ctx, values);
    if (!entry) return ctx.placeholder_length(a.name, no_subscripts(), a.axis, true);
    // The length of an array's axis and of a list or tuple is read as it is
    // now; that of rows below (a walk of all of them) is kept for as long as
    // the entry is the same and no Python code has been called.
    long long axis = PyLong_AsLongLong(a.axis.ptr());
    if (axis == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (py::array::check_(entry)) {
        const auto* arr = py::detail::array_proxy(entry);
        if (axis >= 0 && axis < arr->nd) return Num::of_int(arr->dimensions[axis]);
    } else if (axis == 0 && (PyList_Check(entry) || PyTuple_Check(entry))) {
        return Num::of_int(PySequence_Fast_GET_SIZE(entry));
    }
    if (entry == a.entry.ptr() && a.generation == ctx.generation) return a.length;
    py::object held = py::reinterpret_borrow<py::object>(entry);
    const std::uint64_t generation = ctx.generation;
    Num length = Num::of_int(ctx.native_data->length_in(held, a.name, no_subscripts(), axis));
    a.entry = std::move(held);
    a.generation = generation;
    a.length = length;
    return length;
}

}  // namespace zt::engine
