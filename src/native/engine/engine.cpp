#include "engine/engine.hpp"

#include "engine/types.hpp"
#include "interop/state.hpp"
#include "poly/errors.hpp"
#include "poly/substituted.hpp"
#include "registry/registry.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <tuple>

namespace zt::engine {

namespace {

// Kinds are compared with `==`; members of one enum compare by identity.
bool kind_is(py::handle kind, PyObject* member) {
    if (kind.ptr() == member) return true;
    if (Py_TYPE(kind.ptr()) == Py_TYPE(member)) return false;
    return truth(steal_or_throw(PyObject_RichCompare(kind.ptr(), member, Py_EQ)));
}

// The first member among `options` that `kind` equals, in order.
Kind resolve_kind(py::handle kind, std::initializer_list<std::pair<PyObject*, Kind>> options) {
    for (const auto& [member, k] : options)
        if (kind_is(kind, member)) return k;
    return Kind::Bad;
}

bool has_type(py::handle obj, PyTypeObject* type) { return PyObject_TypeCheck(obj.ptr(), type); }

std::int64_t as_index(py::handle result) {
    check_result_type(result, &PyLong_Type, "int");
    long long v = PyLong_AsLongLong(result.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool is_condition_op(Op op) { return op >= Op::True; }

const Subscripts& no_subscripts() {
    static const Subscripts empty;
    return empty;
}

// ---------------------------------------------------------------------------
// Planning: reading nodes into steps, with a work list rather than recursion
// ---------------------------------------------------------------------------

// A node still to be planned and where its step goes.
struct Pending {
    py::object node;
    Step** slot;
    bool condition;
};
using PendingList = std::vector<Pending>;

std::unique_ptr<Step> new_step(Op op, py::handle node, bool exact, Payload payload = {}) {
    auto step = std::make_unique<Step>();
    step->op = op;
    step->exact = exact;
    step->node = py::reinterpret_borrow<py::object>(node);
    step->payload = std::move(payload);
    return step;
}

VariableStep variable_step(py::object name) {
    VariableStep v;
    v.name = std::move(name);
    return v;
}

// Makes room for the children of `step`, in field order.
void expect_kids(Step& step, PendingList& out, std::vector<py::object> nodes, bool condition) {
    const std::size_t from = step.kids.size();
    step.kids.resize(from + nodes.size(), nullptr);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        out.push_back({std::move(nodes[i]), &step.kids[from + i], condition});
}

std::vector<py::object> items(py::handle iterable) {
    std::vector<py::object> out;
    for (py::handle item : iterable) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

// Fills a step for an expression node of one of the system's classes (by
// instance test, so a subclass reached through its own `_substitute` is
// planned the same way); its children are left in `out`.
std::unique_ptr<Step> build_expression(py::handle node, Ctx& ctx, PendingList& out) {
    const Types& T = types();
    const PyTypeObject* type = Py_TYPE(node.ptr());
    if (has_type(node, T.subscript)) {
        auto s = new_step(Op::Subscript, node, type == T.subscript, SubscriptStep{});
        expect_kids(*s, out, items(attr(node, "subscripts")), false);
        out.push_back({attr(node, "variable"), &s->as<SubscriptStep>().target, false});
        return s;
    }
    if (has_type(node, T.multiple)) {
        Kind kind = resolve_kind(attr(node, "kind"),
                                 {{T.ADD, Kind::Add}, {T.MUL, Kind::Mul}, {T.MAX, Kind::Max}, {T.MIN, Kind::Min}});
        auto s = new_step(Op::Multiple, node, type == T.multiple, KindStep{kind});
        expect_kids(*s, out, items(attr(node, "operands")), false);
        return s;
    }
    if (has_type(node, T.element)) {
        py::object name = attr(node, "name");
        const std::size_t slot = ctx.slot_for(name);
        return new_step(Op::Element, node, type == T.element, ElementStep{std::move(name), slot});
    }
    if (has_type(node, T.number)) {
        return new_step(Op::Number, node, type == T.number, NumberStep{Num::from_py(attr(node, "value"))});
    }
    if (has_type(node, T.binary)) {
        auto s = new_step(Op::Binary, node, type == T.binary);
        expect_kids(*s, out, {attr(node, "left"), attr(node, "right")}, false);
        s->payload = KindStep{resolve_kind(attr(node, "kind"), {{T.POW, Kind::Pow}, {T.MOD, Kind::Mod}})};
        return s;
    }
    if (has_type(node, T.reduction)) {
        auto s = new_step(Op::Reduction, node, type == T.reduction, ReductionStep{});
        s->kids.reserve(2);  // the pending children point into it
        py::object index = attr(node, "index");
        py::object name = attr(index, "name");
        out.push_back({std::move(index), &s->as<ReductionStep>().index, false});
        expect_kids(*s, out, {attr(node, "condition")}, true);
        expect_kids(*s, out, {attr(node, "operand")}, false);
        ReductionStep& r = s->as<ReductionStep>();
        r.kind = resolve_kind(attr(node, "kind"), {{T.SUM, Kind::Sum}, {T.PROD, Kind::Prod}});
        r.slot = ctx.slot_for(name);
        r.name = std::move(name);
        return s;
    }
    if (has_type(node, T.placeholder)) {
        return new_step(Op::Placeholder, node, type == T.placeholder, variable_step(attr(node, "name")));
    }
    if (has_type(node, T.decision)) {
        return new_step(Op::Decision, node, type == T.decision, variable_step(attr(node, "name")));
    }
    if (has_type(node, T.unary)) {
        auto s = new_step(Op::Unary, node, type == T.unary);
        expect_kids(*s, out, {attr(node, "operand")}, false);
        s->payload = UnaryStep{attr(node, "kind")};
        return s;
    }
    if (has_type(node, T.array_length)) {
        auto s = new_step(Op::ArrayLength, node, type == T.array_length, ArrayLengthStep{});
        s->as<ArrayLengthStep>().axis = attr(node, "axis");
        py::object array = attr(node, "array");
        if (has_type(array, T.placeholder)) {
            s->as<ArrayLengthStep>().name = attr(array, "name");
        } else if (has_type(array, T.subscript)) {
            expect_kids(*s, out, items(attr(array, "subscripts")), false);
            // The indexed node's name is read when the length is asked for,
            // after the subscripts, as the node's own substitution does.
            out.push_back({attr(array, "variable"), &s->as<ArrayLengthStep>().target, false});
        }
        return s;
    }
    if (has_type(node, T.subtraction)) {
        auto s = new_step(Op::Subtraction, node, type == T.subtraction);
        expect_kids(*s, out, {attr(node, "left"), attr(node, "right")}, false);
        return s;
    }
    return nullptr;
}

std::unique_ptr<Step> build_condition(py::handle cond, PendingList& out) {
    const Types& T = types();
    const PyTypeObject* type = Py_TYPE(cond.ptr());
    if (has_type(cond, T.true_cond)) return new_step(Op::True, cond, type == T.true_cond);
    const bool constraint = has_type(cond, T.constraint_cond);
    if (constraint || has_type(cond, T.other_cond)) {
        auto s = new_step(Op::Compare, cond, type == (constraint ? T.constraint_cond : T.other_cond));
        expect_kids(*s, out, {attr(cond, "left"), attr(cond, "right")}, false);
        py::object kind = attr(cond, "kind");
        Kind k = constraint
                     ? resolve_kind(kind,
                                    {{T.EQUAL, Kind::Eq}, {T.LESSTHANEQUAL, Kind::Le}, {T.GREATERTHANEQUAL, Kind::Ge}})
                     : resolve_kind(kind, {{T.NOTEQUAL, Kind::Ne}, {T.LESSTHAN, Kind::Lt}});
        s->payload = CompareStep{k, constraint};
        return s;
    }
    if (has_type(cond, T.cond_op)) {
        auto s = new_step(Op::Logic, cond, type == T.cond_op);
        expect_kids(*s, out, items(attr(cond, "terms")), true);
        s->payload = KindStep{
            resolve_kind(attr(cond, "kind"), {{T.AND, Kind::And}, {T.OR, Kind::Or}, {T.XOR, Kind::Xor}})};
        return s;
    }
    return nullptr;
}

bool has_no_children(const Step* s) {
    const Op op = s->op;
    return op == Op::Number || op == Op::Element || op == Op::Placeholder || op == Op::Decision || op == Op::Foreign ||
           op == Op::True || op == Op::ForeignCondition || (op == Op::ArrayLength && s->kids.empty());
}

// The height of a step from the heights of its children; a child not
// measured yet counts as deep.
void measure(Step* s) {
    if (has_no_children(s)) {
        s->height = 0;
        return;
    }
    std::int8_t h = s->op == Op::Reduction ? kDeep : 1;
    for (const Step* k : s->kids) {
        if (h == kDeep) break;
        const std::int8_t kh = has_no_children(k) ? 0 : k->height;
        h = kh < 0 || kh >= kInPlace ? kDeep : std::max<std::int8_t>(h, kh + 1);
    }
    s->height = h;
}

// Measures new steps, children first: they were made parents first, and a
// second pass settles children shared with an earlier part of the tree.
void measure_all(const std::vector<Step*>& made) {
    for (int pass = 0; pass < 2; ++pass)
        for (auto it = made.rbegin(); it != made.rend(); ++it) measure(*it);
}

// Plans every pending node, depth first in field order; a node met before
// gets the step it already has.
void plan_pending(Ctx& ctx, PendingList& work) {
    PendingList kids;
    std::vector<Step*> made;
    while (!work.empty()) {
        Pending p = std::move(work.back());
        work.pop_back();
        auto found = ctx.steps.find(p.node.ptr());
        if (found != ctx.steps.end()) {
            *p.slot = found->second.get();
            continue;
        }
        kids.clear();
        std::unique_ptr<Step> step;
        if (p.condition) {
            if (is_native_condition(p.node)) step = build_condition(p.node, kids);
            if (!step) step = new_step(Op::ForeignCondition, p.node, false);
        } else {
            if (is_native_node(p.node)) step = build_expression(p.node, ctx, kids);
            if (!step) step = new_step(Op::Foreign, p.node, false, variable_step(py::object()));
        }
        *p.slot = step.get();
        made.push_back(step.get());
        ctx.steps[p.node.ptr()] = std::move(step);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back(std::move(*it));
    }
    measure_all(made);
}

Step* plan(py::handle node, Ctx& ctx, bool condition) {
    auto found = ctx.steps.find(node.ptr());
    if (found != ctx.steps.end()) return found->second.get();
    Step* root = nullptr;
    PendingList work{{py::reinterpret_borrow<py::object>(node), &root, condition}};
    plan_pending(ctx, work);
    return root;
}

// A step for `node` itself (a subclass too), its children planned.
std::unique_ptr<Step> plan_own(py::handle node, Ctx& ctx, bool condition) {
    PendingList kids;
    std::unique_ptr<Step> own = condition ? build_condition(node, kids) : build_expression(node, ctx, kids);
    if (!own) {
        raise_format(PyExc_TypeError,
                     condition ? "%.200s is not a substitutable condition node"
                               : "%.200s is not a substitutable expression node",
                     Py_TYPE(node.ptr())->tp_name);
    }
    PendingList work(std::make_move_iterator(kids.rbegin()), std::make_move_iterator(kids.rend()));
    plan_pending(ctx, work);
    measure(own.get());
    return own;
}

// ---------------------------------------------------------------------------
// Operands
// ---------------------------------------------------------------------------

[[noreturn]] void needs_constant(const char* what, py::handle node) {
    raise_substitute_error(std::string(what) + " works on constants, but `" + str_text(node) +
                           "` holds decision variables.");
}

// The constant of an operand that must be a number: an operation with no
// polynomial form (a unary function, a remainder, an exponent, a subscript, a
// bound) cannot take decision variables, and reading only the constant part
// would silently drop them. Terms whose coefficient is zero carry no variable.
const Num& constant_operand(const Value& v, const char* what, py::handle node) {
    if (v.has_nonzero_term()) needs_constant(what, node);
    return v.constant();
}

// A subscript or a range bound as an integer. Texts are refused rather than
// parsed: "3" is no number in a model.
std::int64_t index_operand(const Value& v, const std::string& what, py::handle node) {
    const Num& value = constant_operand(v, what.c_str(), node);
    if (!value.is_number()) {
        raise_substitute_error(what + " (`" + str_text(node) + "`) is " + str_text(py::repr(value.to_py())) + " (" +
                               Py_TYPE(value.as_obj().ptr())->tp_name + "), not a number.");
    }
    return value.to_index();
}

Value evaluate(Step* root, Ctx& ctx);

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
    return as_index(add(py::arg("label") = name, py::arg("subscripts") = subs));
}

std::int64_t register_integer(Ctx& ctx, py::handle name, py::handle subs, py::handle lower, py::handle upper) {
    PythonCall call(ctx);
    if (ctx.native_registry) {
        return as_index(
            registry::add_int_variable(ctx.var_map, name, subs, lower, upper, registry::integer_bound_class()));
    }
    py::object add = getattr(ctx.var_map, intern("add_int_variable"));
    return as_index(
        add(py::arg("label") = name, py::arg("subscripts") = subs, py::arg("lower") = lower, py::arg("upper") = upper));
}

enum class VarKind { Binary, Integer, Continuous, Unknown };

VarKind decision_kind(py::handle node, Ctx& ctx) {
    const Types& T = types();
    PythonCall call(ctx);  // a kind of another class compares through Python
    py::object kind = attr(node, "kind");
    if (kind_is(kind, T.BINARY)) return VarKind::Binary;
    if (kind_is(kind, T.INTEGER)) return VarKind::Integer;
    if (kind_is(kind, T.CONTINUOUS)) return VarKind::Continuous;
    return VarKind::Unknown;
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

Value eval_decision(Step* s, Ctx& ctx) {
    py::handle name = s->as<VariableStep>().name;
    py::object empty = steal_or_throw(PyTuple_New(0));
    if (std::optional<Num> fixed = fixed_value(ctx, name, empty, true)) return Value(std::move(*fixed));
    std::int64_t index;
    switch (decision_kind(s->node, ctx)) {
        case VarKind::Binary: index = register_binary(ctx, name, empty); break;
        case VarKind::Integer: {
            // The bounds are substituted at every use, so the registry keeps
            // the bounds of the last one.
            auto [lower, upper] = integer_bounds(s->node, ctx);
            index = register_integer(ctx, name, empty, lower, upper);
            break;
        }
        case VarKind::Continuous: raise_substitute_error("Continuous variables are not supported yet.");
        default: raise_substitute_error("Unknown decision variable kind.");
    }
    return Value::variable(index);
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
    const Types& T = types();
    PythonCall call(ctx);  // numpy may call the value's own conversions
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()) && !py::array::check_(value)) {
        return numeric_bound(py::handle(T.np_array)(value), name, which);
    }
    auto found = ctx.bound_arrays.find(value.ptr());
    if (found == ctx.bound_arrays.end()) {
        py::object array = numeric_bound(py::handle(T.np_asarray)(value), name, which);
        found = ctx.bound_arrays.emplace(value.ptr(), std::make_pair(value, array)).first;
    }
    const py::object& array = found->second.second;
    if (attr(array, "ndim").cast<long>() == 0) return py::handle(T.np_array)(value);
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
    py::handle name = var->as<VariableStep>().name;
    py::object key = subscripts_to_tuple(subs);
    VarKind kind;
    {
        // One stretch of Python calls for a binary variable: nothing native
        // runs in between.
        PythonCall call(ctx);
        if (std::optional<Num> fixed = fixed_value(ctx, name, key, false))
            return Resolved{true, std::move(*fixed), 0, {}};
        kind = decision_kind(var->node, ctx);
        if (kind == VarKind::Binary) {
            const std::int64_t index = register_binary(ctx, name, key);
            return Resolved{false, Num(), index, Monomial::single(index)};
        }
    }
    if (kind != VarKind::Integer) raise_substitute_error("Unknown decision variable kind.");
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
    VariableStep& v = var->as<VariableStep>();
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
        ArrayView& view = var->as<VariableStep>().view;
        if (entry != view.value.ptr() || (view.plain && !view.current())) view.reset(entry);
        if (view.plain && subs.size() == view.ndim) {
            std::int64_t offset = 0;
            bool inside = true;
            for (std::size_t j = 0; j < view.ndim; ++j) {
                inside = inside && subs[j] >= 0 && subs[j] < view.shape[j];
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

void eval_subscript(Step* s, Ctx& ctx, Value& out) {
    const Subscripts& subs = s->as<SubscriptStep>().scratch;
    Step* var = s->as<SubscriptStep>().target;
    const Types& T = types();
    if (var->op == Op::Decision || (var->op == Op::Foreign && has_type(var->node, T.decision))) {
        // With the real registry an instance resolves the same way for the
        // rest of this substitution: fixed values and indices never change.
        if (ctx.native_registry) {
            const Resolved* found = var->as<VariableStep>().resolved.find(subs);
            if (!found) {
                variable_name(var, ctx);
                Resolved fresh = resolve_instance(var, subs, ctx);
                // Resolving may have resolved other instances of the variable.
                found = &var->as<VariableStep>().resolved.insert(subs, std::move(fresh));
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
    if (var->op == Op::Placeholder || (var->op == Op::Foreign && has_type(var->node, T.placeholder))) {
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

Value eval_unary(Step* s, const Value& operand, Ctx& ctx) {
    const Num& constant = constant_operand(operand, "A unary function", s->kids[0]->node);
    py::handle kind = s->as<UnaryStep>().kind;
    py::object value;
    if (s->exact && Py_TYPE(kind.ptr()) == Py_TYPE(types().CEIL)) {
        value = unary_operation(kind, constant.to_double());
    } else {
        PythonCall call(ctx);
        value = s->exact ? unary_operation(kind, constant.to_double())
                         : getattr(s->node, intern("operation"))(constant.to_py());
    }
    return Value(Num::from_py(value));
}

// `left` op `right`, into `right`.
void eval_binary(Step* s, Value&& left, Value& right) {
    const Kind kind = s->as<KindStep>().kind;
    if (kind == Kind::Pow) {
        Poly p = std::move(left).into_poly();
        p.power(constant_operand(right, "An exponent", s->kids[1]->node));
        right = Value::of_poly(std::move(p));
        return;
    }
    if (kind == Kind::Mod) {
        const Num& dividend = constant_operand(left, "A remainder", s->kids[0]->node);
        const Num& divisor = constant_operand(right, "A remainder", s->kids[1]->node);
        right.set(remainder(dividend, divisor));
        return;
    }
    raise_substitute_error("Unknown BinaryOpeKind");
}

bool compare_sides(Step* s, const Value& left, const Value& right) {
    if (left.has_terms()) needs_constant("A condition", s->kids[0]->node);
    if (right.has_terms()) needs_constant("A condition", s->kids[1]->node);
    const CompareStep& c = s->as<CompareStep>();
    switch (c.kind) {
        case Kind::Eq: return compare(left.constant(), right.constant(), Py_EQ);
        case Kind::Le: return compare(left.constant(), right.constant(), Py_LE);
        case Kind::Ge: return compare(left.constant(), right.constant(), Py_GE);
        case Kind::Ne: return compare(left.constant(), right.constant(), Py_NE);
        case Kind::Lt: return compare(left.constant(), right.constant(), Py_LT);
        default: break;
    }
    raise_substitute_error(c.constraint ? "Unknown ConstraintKind" : "Unknown OtherConstraintKind");
}

Value call_foreign(Step* s, Ctx& ctx) {
    PythonCall call(ctx);
    return Value::of_poly(unwrap(getattr(s->node, intern("substitute"))(ctx.var_map, ctx.data)));
}

bool call_foreign_condition(Step* s, Ctx& ctx) {
    PythonCall call(ctx);
    return truth(getattr(s->node, intern("substitute"))(ctx.var_map, ctx.data));
}

// ---------------------------------------------------------------------------
// Evaluation: a loop over an explicit stack of frames
// ---------------------------------------------------------------------------

// Reductions check for signals once per this many values.
constexpr std::uint32_t kSignalEvery = 1024;

class Machine {
public:
    explicit Machine(Ctx& ctx) : ctx_(ctx) {}

    Value expression(Step* root) {
        run(root, false);
        return std::move(ret_);
    }
    bool condition(Step* root) {
        run(root, true);
        return truth_;
    }

private:
    struct Frame {
        Step* step;
        bool condition;           // evaluated for its truth
        std::uint32_t pc = 0;     // children started so far, or the phase of a reduction
        bool flag = false;        // parity of XOR; a reduction has bound its first value
        std::int64_t next = 0, end = 0;  // the values still to come of a native element
        py::object values;        // the iterator of the values of another element
        std::int32_t level = -1;  // a sum adding into an enclosing sum: its level
        bool child_direct = false;  // the operand being evaluated adds into this sum itself
        bool local = false;       // evaluated in place, off the stack (`level`: its accumulator)
    };

    // A sum (an n-ary addition or a sum reduction) whose operand is itself a
    // sum has the inner sum add its terms straight into the outermost
    // polynomial, instead of building the inner sum and then adding it term
    // by term: a sum nested to the right (a + (b + (c + ...))) would copy its
    // inner sums again at every level. What the inner sum would change in
    // terms the outer polynomial held before it began is kept aside (the
    // inner partial sum of each, in the order the terms first appear) and
    // added when the inner sum ends, so every coefficient comes from the same
    // additions in the same order as before (floats round the same, Python
    // numbers see the same calls), and new terms enter in the same order.
    struct Partials {
        std::vector<std::pair<std::size_t, Num>> sums;   // (position, partial sum), first appearance first
        std::unordered_map<std::size_t, std::size_t> at;  // position -> index in `sums`
    };
    struct Level {
        Poly* target;          // the polynomial of the outermost sum
        std::size_t base;      // its terms when this level began
        std::int32_t parent;   // the enclosing level; -1 for the outermost sum
        // The first operand of an n-ary addition is its value as it is (no
        // addition to 0): the enclosing sum takes this level's sum as its own.
        bool first;
        Num constant;          // this level's constant so far
        std::unique_ptr<Partials> pending;  // partial sums of older terms (made on first need)
    };

    void push(Step* step, bool condition) {
        // A step is active once: met again below itself, the tree contains
        // itself and its substitution would never end.
        if (step->active) {
            raise_format(PyExc_RecursionError, "maximum recursion depth exceeded while substituting %s",
                         condition ? "a condition" : "an expression");
        }
        step->active = true;
        Frame& f = frames_.emplace_back();
        f.step = step;
        f.condition = condition;
        f.level = next_level_;
        next_level_ = -1;
        if (accs_.size() < frames_.size()) accs_.emplace_back();
    }

    static bool is_plain_leaf(const Step* s) { return has_no_children(s); }

    // Nodes evaluated without a frame of the stack: those without children,
    // and subtrees of a bounded height (x[i, t], d[i, j] * x[j, (t + 1) % n]),
    // evaluated in place by recursion no deeper than that height.
    static bool is_leaf(const Step* s) { return s->height >= 0 && s->height <= kInPlace; }

    [[noreturn]] static void not_a_node(Step* s, bool condition) {
        raise_format(PyExc_TypeError,
                     condition ? "%.200s is not a substitutable condition node"
                               : "%.200s is not a substitutable expression node",
                     Py_TYPE(s->node.ptr())->tp_name);
    }

    // A node evaluated in place of a frame.
    void leaf(Step* s, bool condition) {
        if (is_condition_op(s->op) != condition) not_a_node(s, condition);
        if (!is_plain_leaf(s)) {
            // Its children are evaluated in place too: its own steps run here at once.
            if (s->active) {
                raise_format(PyExc_RecursionError, "maximum recursion depth exceeded while substituting %s",
                             condition ? "a condition" : "an expression");
            }
            Frame local;
            local.step = s;
            local.condition = condition;
            local.local = true;
            local.level = in_place_++;  // its accumulator
            s->active = true;
            try {
                resume(local);
            } catch (...) {
                s->active = false;
                --in_place_;
                throw;
            }
            s->active = false;
            --in_place_;
            return;
        }
        switch (s->op) {
            case Op::Number: ret_.set(s->as<NumberStep>().value); return;
            case Op::Element: {
                const ElementStep& e = s->as<ElementStep>();
                ret_.set(ctx_.element(e.slot, e.name));
                return;
            }
            case Op::Placeholder: ret_.set(ctx_.placeholder_value(s->as<VariableStep>().name, no_subscripts())); return;
            case Op::Decision: {
                // Its bounds may hold the variable itself.
                if (s->active) {
                    raise_format(PyExc_RecursionError, "maximum recursion depth exceeded while substituting %s",
                                 "an expression");
                }
                s->active = true;
                try {
                    ret_ = eval_decision(s, ctx_);
                } catch (...) {
                    s->active = false;
                    throw;
                }
                s->active = false;
                return;
            }
            case Op::Foreign: ret_ = call_foreign(s, ctx_); return;
            case Op::True: truth_ = true; return;
            case Op::ForeignCondition: truth_ = call_foreign_condition(s, ctx_); return;
            case Op::ArrayLength:
                s->as<ArrayLengthStep>().scratch.clear();
                ret_.set(array_length(s, ctx_));
                return;
            default: break;
        }
        not_a_node(s, condition);
    }

    void run(Step* root, bool condition) {
        // Runs nest only through variable bounds, element ranges and nodes
        // of other classes, never per level of the tree.
        RecursionGuard guard(" while substituting an expression");
        try {
            if (is_leaf(root)) {
                leaf(root, condition);
                return;
            }
            push(root, condition);
            while (!frames_.empty()) {
                Frame& f = frames_.back();
                auto [child, child_condition] = resume(f);
                if (!child) {
                    f.step->active = false;
                    frames_.pop_back();
                } else if (is_leaf(child)) {
                    leaf(child, child_condition);
                } else {
                    push(child, child_condition);
                }
            }
        } catch (...) {
            for (Frame& f : frames_) f.step->active = false;
            frames_.clear();
            levels_.clear();
            next_level_ = -1;
            in_place_ = 0;
            ctx_.flush_on_error();
            throw;
        }
    }

    using Next = std::pair<Step*, bool>;  // the child to evaluate next, as a condition or not
    static constexpr Next kDone{nullptr, false};
    static Next expr(Step* s) { return {s, false}; }
    static Next cond(Step* s) { return {s, true}; }

    // The accumulator of the frame on top: kept per depth and reused, so a
    // frame costs no value of its own.
    Value& acc(Frame& f) { return f.local ? local_accs_[f.level] : accs_[frames_.size() - 1]; }

    // A subscript that is an element bound by a running reduction or an
    // integer number, read without making a value.
    bool quick_index(Step* k, std::int64_t& out) const {
        if (k->op == Op::Element) {
            const std::size_t slot = k->as<ElementStep>().slot;
            if (slot == kNoSlot || ctx_.slots[slot].state == ElementSlot::State::Dict) return false;
            out = ctx_.slots[slot].value;
            return true;
        }
        if (k->op == Op::Number && k->as<NumberStep>().value.is_int()) {
            out = k->as<NumberStep>().value.as_int();
            return true;
        }
        return false;
    }

    // The value just evaluated as a subscript.
    void take_subscript(Step* k, Subscripts& out, py::handle owner) {
        if (ret_.is_const() && ret_.constant().is_int()) {
            out.push_back(ret_.constant().as_int());
            return;
        }
        out.push_back(index_operand(ret_, "A subscript of `" + str_text(owner) + "`", k->node));
    }

    // Evaluates the subscripts of a subscript or a length into `out`; a child
    // needing a frame of its own is returned.
    Next gather(Frame& f, Subscripts& out, py::handle owner) {
        const auto& kids = f.step->kids;
        if (f.pc == 0) {
            out.clear();
        } else {
            take_subscript(kids[f.pc - 1], out, owner);
        }
        while (f.pc < kids.size()) {
            Step* k = kids[f.pc++];
            std::int64_t v;
            if (quick_index(k, v)) {
                out.push_back(v);
                continue;
            }
            if (!is_leaf(k)) return expr(k);
            leaf(k, false);
            take_subscript(k, out, owner);
        }
        return kDone;
    }

    // Steps through children in order: `take(k)` receives the result of each
    // (children without children of their own are evaluated here); a child
    // needing a frame is returned. False from `take` stops early.
    template <class Take>
    Next each_child(Frame& f, bool condition, Take take) {
        const auto& kids = f.step->kids;
        if (f.pc > 0 && !take(kids[f.pc - 1])) return kDone;
        while (f.pc < kids.size()) {
            Step* k = kids[f.pc++];
            if (!is_leaf(k)) return {k, condition};
            leaf(k, condition);
            if (!take(k)) return kDone;
        }
        return kDone;
    }

    Next resume(Frame& f) {
        Step* s = f.step;
        if (f.pc == 0 && is_condition_op(s->op) != f.condition) not_a_node(s, f.condition);
        switch (s->op) {
            case Op::Subscript: {
                SubscriptStep& sub = s->as<SubscriptStep>();
                if (Next n = gather(f, sub.scratch, sub.target->node); n.first) return n;
                eval_subscript(s, ctx_, ret_);
                return kDone;
            }
            case Op::ArrayLength: {
                ArrayLengthStep& a = s->as<ArrayLengthStep>();
                if (Next n = gather(f, a.scratch, a.target ? a.target->node : s->node); n.first) return n;
                ret_.set(array_length(s, ctx_));
                return kDone;
            }
            case Op::Unary:
            case Op::Binary:
            case Op::Subtraction:
            case Op::Compare: {
                // The left operand waits in the accumulator for the right.
                Value& left = acc(f);
                if (Next n = each_child(f, false,
                                        [&](Step* k) {
                                            if (k == s->kids[0] && f.pc == 1) left = std::move(ret_);
                                            return true;
                                        });
                    n.first) {
                    return n;
                }
                switch (s->op) {
                    case Op::Unary: ret_ = eval_unary(s, left, ctx_); break;
                    case Op::Binary: eval_binary(s, std::move(left), ret_); break;
                    case Op::Subtraction:
                        left.subtract(std::move(ret_));
                        ret_ = std::move(left);
                        break;
                    default: truth_ = compare_sides(s, left, ret_); break;
                }
                return kDone;
            }
            case Op::Multiple: return resume_multiple(f);
            case Op::Reduction: return resume_reduction(f);
            case Op::Logic: return resume_logic(f);
            default: break;
        }
        not_a_node(s, f.condition);
    }

    static bool is_sum(const Step* s) {
        return (s->op == Op::Multiple && s->as<KindStep>().kind == Kind::Add) ||
               (s->op == Op::Reduction && s->as<ReductionStep>().kind == Kind::Sum);
    }

    // Before a sum evaluates an operand that needs a frame: an operand that
    // is itself a sum gets a level and adds straight into the target.
    void adds_directly(Frame& f, Step* operand, bool first) {
        if (!is_sum(operand)) return;
        // Only frames on the stack get here (a subtree evaluated in place has
        // no operand that needs a frame), so `level` is a level, never an
        // in-place accumulator.
        Poly* target = f.level >= 0 ? levels_[f.level].target : &accs_[frames_.size() - 1].full();
        levels_.push_back(Level{target, target->terms.size(), f.level, first, Num::of_int(0), nullptr});
        next_level_ = static_cast<std::int32_t>(levels_.size() - 1);
        f.child_direct = true;
    }

    Next resume_multiple(Frame& f) {
        Step* s = f.step;
        const Kind kind = s->as<KindStep>().kind;
        if (kind == Kind::Bad) raise_substitute_error("Unknown MultipleOpeKind");
        const bool extremum = kind == Kind::Max || kind == Kind::Min;
        const char* what = kind == Kind::Max ? "max()" : "min()";
        // An addition adding into an enclosing sum's level (never one
        // evaluated in place: `level` is its accumulator there).
        const bool into_level = !f.local && f.level >= 0;
        Value& total = acc(f);
        if (f.pc == 0) total.set(Num::of_int(kind == Kind::Mul ? 1 : 0));
        auto take = [&](Step* k) {
            const bool first = f.pc == 1;
            if (f.child_direct) {
                f.child_direct = false;  // the operand has added itself
            } else if (into_level) {
                if (first) {
                    level_take(f.level, ret_);
                } else {
                    level_add(f.level, ret_);
                }
            } else if (extremum) {
                if (ret_.has_terms()) needs_constant(what, k->node);
                if (first || compare(ret_.constant(), total.constant(), kind == Kind::Max ? Py_GT : Py_LT)) {
                    total = std::move(ret_);
                }
            } else if (first) {
                total = std::move(ret_);
            } else if (kind == Kind::Add) {
                total.add(std::move(ret_));
            } else {
                total.mul(std::move(ret_));
            }
        };
        const auto& kids = s->kids;
        if (f.pc > 0) take(kids[f.pc - 1]);
        while (f.pc < kids.size()) {
            Step* k = kids[f.pc++];
            if (!is_leaf(k)) {
                if (kind == Kind::Add) adds_directly(f, k, f.pc == 1);
                return expr(k);
            }
            leaf(k, false);
            take(k);
        }
        if (kids.empty() && extremum) raise_substitute_error(std::string(what) + " needs at least one operand.");
        if (into_level) {
            level_finish();
            ret_.set(Num::of_int(0));  // unread: the enclosing sum holds the terms
        } else {
            ret_ = std::move(total);
        }
        return kDone;
    }

    enum : std::uint32_t { kStart = 0, kNextValue, kTested, kAdded };

    static void require_numbers(const Num& a, const Num& b) {
        if (a.is_obj() && !a.is_number()) raise_not_a_number(a);
        if (b.is_obj() && !b.is_number()) raise_not_a_number(b);
    }

    // Adds `c` to the term at position `p` of the target, as level `li` sees it.
    void level_add_at(Poly& target, std::int32_t li, std::size_t p, const Num& c) {
        if (li < 0 || p >= levels_[li].base) {
            Num& t = target.terms.terms()[p].coeff;
            t = zt::add(t, c);
            return;
        }
        std::unique_ptr<Partials>& pending = levels_[li].pending;
        if (!pending) pending = std::make_unique<Partials>();
        auto [it, fresh] = pending->at.try_emplace(p, pending->sums.size());
        if (fresh) {
            pending->sums.emplace_back(p, c);
        } else {
            Num& partial = pending->sums[it->second].second;
            partial = zt::add(partial, c);
        }
    }

    // Places the terms of `value` in the target, as level `li` sees them.
    void level_place(std::int32_t li, Value& value) {
        Poly& target = *levels_[li].target;
        auto place = [&](Monomial&& key, const Num& coeff) {
            bool added = false;
            const std::size_t p = target.terms.place(std::move(key), coeff, added);
            if (!added) level_add_at(target, li, p, coeff);
        };
        if (value.form() == Value::Form::Single) {
            place(std::move(value.key()), value.coeff());
        } else if (value.form() == Value::Form::Full) {
            for (Term& t : value.full().terms.terms()) place(std::move(t.key), t.coeff);
        }
    }

    // The inner sum's `acc.add(value)`, made on the target.
    void level_add(std::int32_t li, Value& value) {
        require_numbers(levels_[li].constant, value.constant());
        level_place(li, value);
        Num& c = levels_[li].constant;
        c = zt::add(c, value.constant());
    }

    // An addition's first operand, `acc = value`, made on the target: the
    // level holds nothing yet, so its terms are new to it (or kept aside as
    // they are) and no number is added.
    void level_take(std::int32_t li, Value& value) {
        level_place(li, value);
        levels_[li].constant = value.constant();
    }

    // The outer sum's `acc.add(inner sum)` for the level on top (its
    // `acc = inner sum` when the inner sum is the first operand of an addition).
    void level_finish() {
        Level level = std::move(levels_.back());
        levels_.pop_back();
        Poly& target = *level.target;
        Num& outer = level.parent < 0 ? target.constant : levels_[level.parent].constant;
        if (!level.first) require_numbers(outer, level.constant);
        if (level.pending) {
            for (const auto& [p, partial] : level.pending->sums) level_add_at(target, level.parent, p, partial);
        }
        if (level.first) {
            outer = std::move(level.constant);
        } else {
            outer = zt::add(outer, level.constant);
        }
    }

    // A bound of an element, in place when it is small.
    Value bound_value(Step* s) {
        if (!is_leaf(s)) return evaluate(s, ctx_);
        leaf(s, false);
        return std::move(ret_);
    }

    // The values of a reduction's element of the system's class (its own
    // `get_index_values`, with the bounds planned once).
    std::pair<std::int64_t, std::int64_t> range_of(ReductionStep& r) {
        if (!r.start) {
            py::handle element = r.index->node;
            py::object start_node = attr(element, "start");
            py::object end_node = attr(element, "end");
            r.start = plan(start_node, ctx_, false);
            r.end = plan(end_node, ctx_, false);
        }
        Value start = bound_value(r.start);
        Value end = bound_value(r.end);
        if (start.is_const() && start.constant().is_int() && end.is_const() && end.constant().is_int()) {
            return {start.constant().as_int(), end.constant().as_int()};
        }
        const std::string owner = " of element `" + str_text(attr(r.index->node, "name")) + "`";
        std::int64_t lo = index_operand(start, "The start" + owner, r.start->node);
        std::int64_t hi = index_operand(end, "The end" + owner, r.end->node);
        return {lo, hi};
    }

    Next finish_reduction(Frame& f, Value& total) {
        if (f.level >= 0) {
            level_finish();
            ret_.set(Num::of_int(0));  // unread: the enclosing sum holds the terms
        } else {
            ret_ = std::move(total);
        }
        return kDone;
    }

    Next resume_reduction(Frame& f) {
        Step* s = f.step;
        ReductionStep& r = s->as<ReductionStep>();
        Value& total = acc(f);
        const bool native_index = r.index->op == Op::Element && r.index->exact;
        if (f.pc == kStart) {
            if (native_index) {
                std::tie(f.next, f.end) = range_of(r);
            } else {
                PythonCall call(ctx_);
                f.values = iterate(getattr(r.index->node, intern("get_index_values"))(ctx_.var_map, ctx_.data));
            }
            total.set(Num::of_int(r.kind == Kind::Prod ? 1 : 0));
            if (r.kind == Kind::Bad) {
                ret_ = std::move(total);
                return kDone;
            }
            f.pc = kNextValue;
        }
        Step* condition = s->kids[0];
        Step* operand = s->kids[1];
        for (;;) {
            if (f.pc == kTested) {
                if (!truth_) {
                    f.pc = kNextValue;
                    continue;
                }
                f.pc = kAdded;
                if (!is_leaf(operand)) {
                    if (r.kind == Kind::Sum) adds_directly(f, operand, false);
                    return expr(operand);
                }
                leaf(operand, false);
            }
            if (f.pc == kAdded) {
                if (f.child_direct) {
                    f.child_direct = false;  // the inner sum has added itself
                } else if (f.level >= 0) {
                    level_add(f.level, ret_);
                } else if (r.kind == Kind::Sum) {
                    total.add(std::move(ret_));
                } else {
                    total.mul(std::move(ret_));
                }
                f.pc = kNextValue;
            }
            // The next value of the element, then its condition.
            if (native_index) {
                if (f.next >= f.end) {
                    if (f.flag) ctx_.unbind(r.slot);
                    return finish_reduction(f, total);
                }
                if ((static_cast<std::uint64_t>(f.next) & (kSignalEvery - 1)) == 0) {
                    // A handler is Python code: it sees the bindings, and may change anything.
                    PythonCall call(ctx_);
                    check_signals();
                }
                ctx_.bind(r.slot, r.name, f.next++, !f.flag);
                f.flag = true;
            } else {
                PythonCall call(ctx_);  // the values and `indices` may be Python objects
                py::object v = next_item(f.values);
                if (!v) return finish_reduction(f, total);
                setitem(ctx_.indices(), r.name, v);
            }
            f.pc = kTested;
            if (!is_leaf(condition)) return cond(condition);
            leaf(condition, true);
        }
    }

    Next resume_logic(Frame& f) {
        Step* s = f.step;
        const Kind kind = s->as<KindStep>().kind;
        if (kind != Kind::And && kind != Kind::Or && kind != Kind::Xor) {
            raise_substitute_error("Unknown ConditionOperatorKind");
        }
        bool decided = false;
        Next n = each_child(f, true, [&](Step*) {
            if (kind == Kind::Xor) {
                f.flag ^= truth_;
                return true;
            }
            // AND stops at the first false term, OR at the first true one.
            decided = kind == Kind::And ? !truth_ : truth_;
            return !decided;
        });
        if (n.first) return n;
        if (!decided) truth_ = kind == Kind::And ? true : kind == Kind::Or ? false : f.flag;
        return kDone;
    }

    Ctx& ctx_;
    std::vector<Frame> frames_;
    std::vector<Value> accs_;  // accs_[d]: the accumulator of the frame at depth d
    Value local_accs_[kInPlace + 1];  // accumulators of nodes evaluated in place, by nesting
    std::int32_t in_place_ = 0;       // nodes being evaluated in place now
    std::vector<Level> levels_;
    std::int32_t next_level_ = -1;  // the level of the frame pushed next
    Value ret_;
    bool truth_ = false;
};

Value evaluate(Step* root, Ctx& ctx) { return Machine(ctx).expression(root); }

}  // namespace

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

namespace {
// `indices` when element slots may be used: plain dicts for the element
// values and the placeholder values of the real InstanceData.
py::object slot_indices(const InstanceData* data) {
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
    if (!PyUnicode_CheckExact(name.ptr())) return kNoSlot;
    PyObject* found = PyDict_GetItemWithError(slot_of.ptr(), name.ptr());
    if (found) return PyLong_AsSize_t(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    const std::size_t slot = slots.size();
    py::object position = steal_or_throw(PyLong_FromSize_t(slot));
    if (PyDict_SetItem(slot_of.ptr(), name.ptr(), position.ptr()) < 0) throw py::error_already_set();
    slots.push_back(ElementSlot{py::reinterpret_borrow<py::object>(name)});
    return slot;
}

void Ctx::bind(std::size_t slot, py::handle name, std::int64_t value, bool first) {
    if (slot == kNoSlot || !fast_indices) {
        bind_element(name, value);
        if (slot != kNoSlot) slots[slot].state = ElementSlot::State::Dict;
        return;
    }
    ElementSlot& s = slots[slot];
    s.value = value;
    s.state = ElementSlot::State::Dirty;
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
    if (slot != kNoSlot && slots[slot].state != ElementSlot::State::Dict) return Num::of_int(slots[slot].value);
    return element_value(name);
}

void Ctx::before_python() {
    ++generation;
    for (std::size_t i = 0; i < slots.size(); ++i) unbind(i);
}

void Ctx::after_python() noexcept {
    ++generation;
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
    if (native_data && PyLong_CheckExact(axis.ptr())) {
        long long a = PyLong_AsLongLong(axis.ptr());
        if (a == -1 && PyErr_Occurred()) throw py::error_already_set();
        return Num::of_int(native_data->length(name, subs, a));
    }
    py::object get = getattr(data, intern("get_length"));
    py::object tuple = subscripts_to_tuple(subs);
    return Num::from_py(axis_by_keyword ? get(name, tuple, py::arg("axis") = axis) : get(name, tuple, axis));
}

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

namespace {
// A top-level call: the caller may have changed anything since the last.
void enter(Ctx& ctx) {
    ctx.before_python();
    ctx.after_python();
}
}  // namespace

bool is_native_node(py::handle node) {
    const Types& T = types();
    PyTypeObject* t = Py_TYPE(node.ptr());
    return t == T.subscript || t == T.multiple || t == T.element || t == T.number || t == T.binary ||
           t == T.reduction || t == T.placeholder || t == T.decision || t == T.unary || t == T.array_length ||
           t == T.subtraction;
}

bool is_native_condition(py::handle cond) {
    const Types& T = types();
    PyTypeObject* t = Py_TYPE(cond.ptr());
    return t == T.true_cond || t == T.constraint_cond || t == T.other_cond || t == T.cond_op;
}

Poly substitute(py::handle node, Ctx& ctx) {
    Step* root = plan(node, ctx, false);
    enter(ctx);
    return evaluate(root, ctx).into_poly();
}

bool condition_holds(py::handle cond, Ctx& ctx) {
    Step* root = plan(cond, ctx, true);
    enter(ctx);
    return Machine(ctx).condition(root);
}

Poly substitute_own(py::handle node, Ctx& ctx) {
    std::unique_ptr<Step> own = plan_own(node, ctx, false);
    enter(ctx);
    return evaluate(own.get(), ctx).into_poly();
}

bool condition_own(py::handle cond, Ctx& ctx) {
    std::unique_ptr<Step> own = plan_own(cond, ctx, true);
    enter(ctx);
    return Machine(ctx).condition(own.get());
}

std::pair<std::int64_t, std::int64_t> index_range(py::handle element, Ctx& ctx) {
    enter(ctx);
    return element_range(element, ctx);
}

namespace {
[[noreturn]] void integer_of_special(double v) {
    if (std::isnan(v)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    raise(PyExc_OverflowError, "cannot convert float infinity to integer");
}
py::object to_int(double v) {
    if (!std::isfinite(v)) integer_of_special(v);
    return steal_or_throw(PyLong_FromDouble(v));
}
py::object logarithm(double v, double (*fn)(double)) {
    if (std::isnan(v) || (std::isinf(v) && v > 0)) return py::float_(v);
    if (!(v > 0)) raise(PyExc_ValueError, "math domain error");
    return py::float_(fn(v));
}
}  // namespace

py::object unary_operation(py::handle kind, double value) {
    const Types& T = types();
    if (kind_is(kind, T.CEIL)) return to_int(std::isfinite(value) ? std::ceil(value) : value);
    if (kind_is(kind, T.FLOOR)) return to_int(std::isfinite(value) ? std::floor(value) : value);
    if (kind_is(kind, T.ROUND)) return to_int(std::isfinite(value) ? std::nearbyint(value) : value);
    if (kind_is(kind, T.ABS)) return py::float_(std::fabs(value));
    if (kind_is(kind, T.LN)) return logarithm(value, [](double x) { return std::log(x); });
    if (kind_is(kind, T.LOG10)) return logarithm(value, [](double x) { return std::log10(x); });
    if (kind_is(kind, T.LOG2)) return logarithm(value, [](double x) { return std::log2(x); });
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object binary_operation(py::handle kind, double left, double right) {
    const Types& T = types();
    if (kind_is(kind, T.POW)) {
        std::complex<double> r = std::pow(std::complex<double>(left, 0.0), std::complex<double>(right, 0.0));
        if (r.imag() == 0.0) return py::float_(r.real());
        return steal_or_throw(PyComplex_FromDoubles(r.real(), r.imag()));
    }
    if (kind_is(kind, T.MOD)) return py::float_(std::fmod(left, right));
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object wrap(Poly&& poly) {
    types();  // makes sure the SubstitutedExpression class is registered
    // The order is the highest degree among the terms: 0 for a constant.
    std::uint32_t order = 0;
    for (const Term& t : poly.terms.terms()) order = std::max(order, t.key.size());
    SubstitutedExpr value{std::move(poly), py::int_(order), py::object()};
    return new_instance(std::move(value));
}

Poly unwrap(py::handle substituted) {
    if (!has_type(substituted, types().substituted)) {
        raise_format(PyExc_TypeError, "substitute() must return a SubstitutedExpression, not %.200s",
                     Py_TYPE(substituted.ptr())->tp_name);
    }
    SubstitutedExpr& value = native_state<SubstitutedExpr>(substituted, "SubstitutedExpression");
    value.sync();
    return value.poly;
}

}  // namespace zt::engine
