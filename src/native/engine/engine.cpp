#include "engine/engine.hpp"

#include "engine/types.hpp"
#include "interop/state.hpp"
#include "poly/errors.hpp"
#include "poly/substituted.hpp"
#include "registry/registry.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <complex>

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

// ---------------------------------------------------------------------------
// Planning: reading nodes into steps
// ---------------------------------------------------------------------------

Step* plan(py::handle node, Ctx& ctx);
Step* plan_condition(py::handle cond, Ctx& ctx);

std::unique_ptr<Step> new_step(Op op, py::handle node, bool exact) {
    auto step = std::make_unique<Step>();
    step->op = op;
    step->exact = exact;
    step->node = py::reinterpret_borrow<py::object>(node);
    return step;
}

void plan_kids(Step& step, py::handle list, Ctx& ctx) {
    for (py::handle child : list) step.kids.push_back(plan(child, ctx));
}

// Fills a step for an expression node of one of the system's classes (by
// instance test, so a subclass reached through its own `_substitute` is
// planned the same way).
std::unique_ptr<Step> build_expression(py::handle node, Ctx& ctx) {
    const Types& T = types();
    const PyTypeObject* type = Py_TYPE(node.ptr());
    if (has_type(node, T.subscript)) {
        auto s = new_step(Op::Subscript, node, type == T.subscript);
        plan_kids(*s, attr(node, "subscripts"), ctx);
        py::object variable = attr(node, "variable");
        s->target = plan(variable, ctx);
        return s;
    }
    if (has_type(node, T.multiple)) {
        auto s = new_step(Op::Multiple, node, type == T.multiple);
        s->kind = resolve_kind(attr(node, "kind"), {{T.ADD, Kind::Add}, {T.MUL, Kind::Mul}, {T.MAX, Kind::Max}, {T.MIN, Kind::Min}});
        plan_kids(*s, attr(node, "operands"), ctx);
        return s;
    }
    if (has_type(node, T.element)) {
        auto s = new_step(Op::Element, node, type == T.element);
        s->name = attr(node, "name");
        return s;
    }
    if (has_type(node, T.number)) {
        auto s = new_step(Op::Number, node, type == T.number);
        s->value = Num::from_py(attr(node, "value"));
        return s;
    }
    if (has_type(node, T.binary)) {
        auto s = new_step(Op::Binary, node, type == T.binary);
        s->kids.push_back(plan(attr(node, "left"), ctx));
        s->kids.push_back(plan(attr(node, "right"), ctx));
        s->kind = resolve_kind(attr(node, "kind"), {{T.POW, Kind::Pow}, {T.MOD, Kind::Mod}});
        return s;
    }
    if (has_type(node, T.reduction)) {
        auto s = new_step(Op::Reduction, node, type == T.reduction);
        py::object index = attr(node, "index");
        s->index = plan(index, ctx);
        s->name = attr(index, "name");
        s->kids.push_back(plan_condition(attr(node, "condition"), ctx));
        s->kids.push_back(plan(attr(node, "operand"), ctx));
        s->kind = resolve_kind(attr(node, "kind"), {{T.SUM, Kind::Sum}, {T.PROD, Kind::Prod}});
        return s;
    }
    if (has_type(node, T.placeholder)) {
        auto s = new_step(Op::Placeholder, node, type == T.placeholder);
        s->name = attr(node, "name");
        return s;
    }
    if (has_type(node, T.decision)) {
        auto s = new_step(Op::Decision, node, type == T.decision);
        s->name = attr(node, "name");
        return s;
    }
    if (has_type(node, T.unary)) {
        auto s = new_step(Op::Unary, node, type == T.unary);
        s->kids.push_back(plan(attr(node, "operand"), ctx));
        s->kind_obj = attr(node, "kind");
        return s;
    }
    if (has_type(node, T.array_length)) {
        auto s = new_step(Op::ArrayLength, node, type == T.array_length);
        s->kind_obj = attr(node, "axis");
        py::object array = attr(node, "array");
        if (has_type(array, T.placeholder)) {
            s->name = attr(array, "name");
        } else if (has_type(array, T.subscript)) {
            plan_kids(*s, attr(array, "subscripts"), ctx);
            // The indexed node's name is read when the length is asked for,
            // after the subscripts, as the node's own substitution does.
            s->target = plan(attr(array, "variable"), ctx);
        }
        return s;
    }
    if (has_type(node, T.subtraction)) {
        auto s = new_step(Op::Subtraction, node, type == T.subtraction);
        s->kids.push_back(plan(attr(node, "left"), ctx));
        s->kids.push_back(plan(attr(node, "right"), ctx));
        return s;
    }
    return nullptr;
}

std::unique_ptr<Step> build_condition(py::handle cond, Ctx& ctx) {
    const Types& T = types();
    const PyTypeObject* type = Py_TYPE(cond.ptr());
    if (has_type(cond, T.true_cond)) return new_step(Op::True, cond, type == T.true_cond);
    const bool constraint = has_type(cond, T.constraint_cond);
    if (constraint || has_type(cond, T.other_cond)) {
        auto s = new_step(Op::Compare, cond, type == (constraint ? T.constraint_cond : T.other_cond));
        s->kids.push_back(plan(attr(cond, "left"), ctx));
        s->kids.push_back(plan(attr(cond, "right"), ctx));
        py::object kind = attr(cond, "kind");
        s->kind = constraint ? resolve_kind(kind, {{T.EQUAL, Kind::Eq}, {T.LESSTHANEQUAL, Kind::Le}, {T.GREATERTHANEQUAL, Kind::Ge}})
                             : resolve_kind(kind, {{T.NOTEQUAL, Kind::Ne}, {T.LESSTHAN, Kind::Lt}});
        s->constraint = constraint;
        return s;
    }
    if (has_type(cond, T.cond_op)) {
        auto s = new_step(Op::Logic, cond, type == T.cond_op);
        for (py::handle term : attr(cond, "terms")) s->kids.push_back(plan_condition(term, ctx));
        s->kind = resolve_kind(attr(cond, "kind"), {{T.AND, Kind::And}, {T.OR, Kind::Or}, {T.XOR, Kind::Xor}});
        return s;
    }
    return nullptr;
}

Step* remember(Ctx& ctx, py::handle node, std::unique_ptr<Step> step) {
    Step* raw = step.get();
    ctx.steps[node.ptr()] = std::move(step);
    return raw;
}

Step* plan(py::handle node, Ctx& ctx) {
    auto found = ctx.steps.find(node.ptr());
    if (found != ctx.steps.end()) return found->second.get();
    RecursionGuard guard(" while reading an expression");
    std::unique_ptr<Step> step = is_native_node(node) ? build_expression(node, ctx) : nullptr;
    if (!step) step = new_step(Op::Foreign, node, false);
    return remember(ctx, node, std::move(step));
}

Step* plan_condition(py::handle cond, Ctx& ctx) {
    auto found = ctx.steps.find(cond.ptr());
    if (found != ctx.steps.end()) return found->second.get();
    RecursionGuard guard(" while reading a condition");
    std::unique_ptr<Step> step = is_native_condition(cond) ? build_condition(cond, ctx) : nullptr;
    if (!step) step = new_step(Op::ForeignCondition, cond, false);
    return remember(ctx, cond, std::move(step));
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

Poly eval(Step* s, Ctx& ctx);
bool holds(Step* s, Ctx& ctx);

[[noreturn]] void needs_constant(const char* what, py::handle node) {
    raise_substitute_error(std::string(what) + " works on constants, but `" + str_text(node) +
                           "` holds decision variables.");
}

// The constant of an operand that must be a number: an operation with no
// polynomial form (a unary function, a remainder, an exponent, a subscript, a
// bound) cannot take decision variables, and reading only the constant part
// would silently drop them. Terms whose coefficient is zero carry no variable.
const Num& constant_operand(const Poly& p, const char* what, py::handle node) {
    for (const Term& t : p.terms.terms())
        if (!t.coeff.is_exact_zero()) needs_constant(what, node);
    return p.constant;
}

// A subscript or a range bound as an integer. Texts are refused rather than
// parsed: "3" is no number in a model.
std::int64_t index_operand(const Poly& p, const std::string& what, py::handle node) {
    const Num& value = constant_operand(p, what.c_str(), node);
    if (!value.is_number()) {
        raise_substitute_error(what + " (`" + str_text(node) + "`) is " +
                               str_text(py::repr(value.to_py())) + " (" + Py_TYPE(value.as_obj().ptr())->tp_name +
                               "), not a number.");
    }
    return value.to_index();
}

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

std::int64_t register_binary(Ctx& ctx, py::handle name, py::handle subs) {
    if (ctx.native_registry) return as_index(registry::add_variable(ctx.var_map, name, subs));
    py::object add = getattr(ctx.var_map, intern("add_variable"));
    return as_index(add(py::arg("label") = name, py::arg("subscripts") = subs));
}

std::int64_t register_integer(Ctx& ctx, py::handle name, py::handle subs, py::handle lower, py::handle upper) {
    if (ctx.native_registry) {
        return as_index(registry::add_int_variable(ctx.var_map, name, subs, lower, upper, registry::integer_bound_class()));
    }
    py::object add = getattr(ctx.var_map, intern("add_int_variable"));
    return as_index(add(py::arg("label") = name, py::arg("subscripts") = subs, py::arg("lower") = lower,
                        py::arg("upper") = upper));
}

void eval_subscripts(Step* s, Ctx& ctx, Subscripts& out) {
    out.clear();
    for (Step* k : s->kids) {
        Poly p = eval(k, ctx);
        if (p.terms.empty() && p.constant.is_int()) {
            out.push_back(p.constant.as_int());
            continue;
        }
        out.push_back(index_operand(p, "A subscript of `" + str_text(s->target->node) + "`", k->node));
    }
}

// The bounds of an integer variable, lower then upper, each substituted to a
// number: a bound holding decision variables has no meaning.
std::pair<py::object, py::object> integer_bounds(py::handle node, Ctx& ctx) {
    const char* what = "The bound of an integer variable";
    py::object lower_node = attr(node, "lower");
    Poly lower = eval(plan(lower_node, ctx), ctx);
    py::object upper_node = attr(node, "upper");
    Poly upper = eval(plan(upper_node, ctx), ctx);
    py::object lo = constant_operand(lower, what, lower_node).to_py();
    py::object hi = constant_operand(upper, what, upper_node).to_py();
    return {std::move(lo), std::move(hi)};
}

Poly eval_decision(Step* s, Ctx& ctx) {
    const Types& T = types();
    if (py::object values = fixed_values_of(ctx, s->name)) {
        py::object empty = steal_or_throw(PyTuple_New(0));
        return Poly(fixed_value_from_py(getitem(values, empty)));
    }
    py::object kind = attr(s->node, "kind");
    py::object empty = steal_or_throw(PyTuple_New(0));
    std::int64_t index;
    if (kind_is(kind, T.BINARY)) {
        index = register_binary(ctx, s->name, empty);
    } else if (kind_is(kind, T.INTEGER)) {
        // The bounds are substituted at every use, so the registry keeps the
        // bounds of the last one.
        auto [lower, upper] = integer_bounds(s->node, ctx);
        index = register_integer(ctx, s->name, empty, lower, upper);
    } else if (kind_is(kind, T.CONTINUOUS)) {
        raise_substitute_error("Continuous variables are not supported yet.");
    } else {
        raise_substitute_error("Unknown decision variable kind.");
    }
    return Poly::variable(index);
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
    const Types& T = types();
    py::object key = subscripts_to_tuple(subs);
    if (py::object inner = fixed_values_of(ctx, var->name)) {
        if (contains(inner, key)) return Resolved{true, fixed_value_from_py(getitem(inner, key)), 0};
    }
    py::object kind = attr(var->node, "kind");
    if (kind_is(kind, T.BINARY)) return Resolved{false, Num(), register_binary(ctx, var->name, key)};
    if (!kind_is(kind, T.INTEGER)) raise_substitute_error("Unknown decision variable kind.");
    py::object bounds = attr(ctx.var_map, "integer_bound");
    if (contains(bounds, var->name) && contains(getitem(bounds, var->name), key)) {
        return Resolved{false, Num(), as_index(getitem(getitem(attr(ctx.var_map, "var_map"), var->name), key))};
    }
    // Both bounds are substituted before either is indexed; they reach the
    // registry as numpy gives them.
    auto [lower_value, upper_value] = integer_bounds(var->node, ctx);
    py::object lower = bound_at(ctx, lower_value, key, var->name, "lower");
    py::object upper = bound_at(ctx, upper_value, key, var->name, "upper");
    return Resolved{false, Num(), register_integer(ctx, var->name, key, lower, upper)};
}

Poly eval_subscript(Step* s, Ctx& ctx) {
    Subscripts& subs = s->scratch;
    eval_subscripts(s, ctx, subs);
    Step* var = s->target;
    const Types& T = types();
    if (var->op == Op::Decision || (var->op == Op::Foreign && has_type(var->node, T.decision))) {
        // With the real registry an instance resolves the same way for the
        // rest of this substitution: fixed values and indices never change.
        if (ctx.native_registry) {
            auto found = var->resolved.find(std::span<const std::int64_t>(subs));
            if (found == var->resolved.end()) {
                if (!has_type(var->node, T.decision)) raise_substitute_error("Unknown variable type.");
                if (var->name.ptr() == nullptr) var->name = attr(var->node, "name");
                found = var->resolved.emplace(subs, resolve_instance(var, subs, ctx)).first;
            }
            const Resolved& r = found->second;
            return r.fixed ? Poly(r.value) : Poly::variable(r.index);
        }
        if (var->name.ptr() == nullptr) var->name = attr(var->node, "name");
        Resolved r = resolve_instance(var, subs, ctx);
        return r.fixed ? Poly(r.value) : Poly::variable(r.index);
    }
    if (var->op == Op::Placeholder || (var->op == Op::Foreign && has_type(var->node, T.placeholder))) {
        if (var->name.ptr() == nullptr) var->name = attr(var->node, "name");
        return Poly(ctx.placeholder_value(var->name, subs));
    }
    raise_substitute_error("Unknown variable type.");
}

Poly eval_array_length(Step* s, Ctx& ctx) {
    if (s->target) {  // over a subscript: the kids are its subscripts
        eval_subscripts(s, ctx, s->scratch);
        Step* var = s->target;
        if (!var->name) var->name = attr(var->node, "name");
        return Poly(ctx.placeholder_length(var->name, s->scratch, s->kind_obj, false));
    }
    if (!s->name) raise_substitute_error("Unknown variable type.");
    return Poly(ctx.placeholder_length(s->name, Subscripts{}, s->kind_obj, true));
}

Poly eval_unary(Step* s, Ctx& ctx) {
    Poly operand = eval(s->kids[0], ctx);
    const Num& constant = constant_operand(operand, "A unary function", s->kids[0]->node);
    py::object value;
    if (s->exact) {
        value = unary_operation(s->kind_obj, constant.to_double());
    } else {
        value = getattr(s->node, intern("operation"))(constant.to_py());
    }
    return Poly(Num::from_py(value));
}

Poly eval_binary(Step* s, Ctx& ctx) {
    Poly left = eval(s->kids[0], ctx);
    Poly right = eval(s->kids[1], ctx);
    if (s->kind == Kind::Pow) {
        left.power(constant_operand(right, "An exponent", s->kids[1]->node));
        return left;
    }
    if (s->kind == Kind::Mod) {
        const Num& dividend = constant_operand(left, "A remainder", s->kids[0]->node);
        const Num& divisor = constant_operand(right, "A remainder", s->kids[1]->node);
        return Poly(remainder(dividend, divisor));
    }
    raise_substitute_error("Unknown BinaryOpeKind");
}

Poly eval_reduction(Step* s, Ctx& ctx) {
    const bool native_index = s->index->op == Op::Element && s->index->exact;
    std::pair<std::int64_t, std::int64_t> range{0, 0};
    py::object values;
    if (native_index) {
        range = index_range(s->index->node, ctx);
    } else {
        values = getattr(s->index->node, intern("get_index_values"))(ctx.var_map, ctx.data);
    }
    const bool is_sum = s->kind == Kind::Sum;
    Poly acc(Num::of_int(s->kind == Kind::Prod ? 1 : 0));
    if (s->kind == Kind::Bad) return acc;
    Step* condition = s->kids[0];
    Step* operand = s->kids[1];
    auto step = [&]() {
        if (!holds(condition, ctx)) return;
        Poly term = eval(operand, ctx);
        if (is_sum) {
            acc.add(term);
        } else {
            acc.mul(term);
        }
    };
    if (native_index) {
        for (std::int64_t v = range.first; v < range.second; ++v) {
            ctx.bind_element(s->name, v);
            step();
        }
    } else {
        for (py::handle v : values) {
            setitem(ctx.indices(), s->name, v);
            step();
        }
    }
    return acc;
}

Poly eval_multiple(Step* s, Ctx& ctx) {
    if (s->kind == Kind::Bad) raise_substitute_error("Unknown MultipleOpeKind");
    const bool extremum = s->kind == Kind::Max || s->kind == Kind::Min;
    const char* what = s->kind == Kind::Max ? "max()" : "min()";
    Poly acc(Num::of_int(s->kind == Kind::Mul ? 1 : 0));
    bool first = true;
    for (Step* k : s->kids) {
        Poly p = eval(k, ctx);
        if (extremum) {
            if (p.has_terms()) needs_constant(what, k->node);
            if (first || compare(p.constant, acc.constant, s->kind == Kind::Max ? Py_GT : Py_LT)) acc = std::move(p);
        } else if (first) {
            acc = std::move(p);
        } else if (s->kind == Kind::Add) {
            acc.add(p);
        } else {
            acc.mul(p);
        }
        first = false;
    }
    if (first && extremum) raise_substitute_error(std::string(what) + " needs at least one operand.");
    return acc;
}

Poly eval(Step* s, Ctx& ctx) {
    RecursionGuard guard(" while substituting an expression");
    switch (s->op) {
        case Op::Number: return Poly(s->value);
        case Op::Element: return Poly(ctx.element_value(s->name));
        case Op::Placeholder: return Poly(ctx.placeholder_value(s->name, Subscripts{}));
        case Op::Decision: return eval_decision(s, ctx);
        case Op::Subscript: return eval_subscript(s, ctx);
        case Op::ArrayLength: return eval_array_length(s, ctx);
        case Op::Unary: return eval_unary(s, ctx);
        case Op::Binary: return eval_binary(s, ctx);
        case Op::Reduction: return eval_reduction(s, ctx);
        case Op::Multiple: return eval_multiple(s, ctx);
        case Op::Subtraction: {
            Poly left = eval(s->kids[0], ctx);
            Poly right = eval(s->kids[1], ctx);
            left.subtract(right);
            return left;
        }
        case Op::Foreign: return unwrap(getattr(s->node, intern("substitute"))(ctx.var_map, ctx.data));
        default: break;
    }
    raise_format(PyExc_TypeError, "%.200s is not a substitutable expression node", Py_TYPE(s->node.ptr())->tp_name);
}

bool holds(Step* s, Ctx& ctx) {
    RecursionGuard guard(" while substituting a condition");
    switch (s->op) {
        case Op::True: return true;
        case Op::Compare: {
            Poly left = eval(s->kids[0], ctx);
            Poly right = eval(s->kids[1], ctx);
            if (left.has_terms()) needs_constant("A condition", s->kids[0]->node);
            if (right.has_terms()) needs_constant("A condition", s->kids[1]->node);
            switch (s->kind) {
                case Kind::Eq: return compare(left.constant, right.constant, Py_EQ);
                case Kind::Le: return compare(left.constant, right.constant, Py_LE);
                case Kind::Ge: return compare(left.constant, right.constant, Py_GE);
                case Kind::Ne: return compare(left.constant, right.constant, Py_NE);
                case Kind::Lt: return compare(left.constant, right.constant, Py_LT);
                default: break;
            }
            raise_substitute_error(s->constraint ? "Unknown ConstraintKind" : "Unknown OtherConstraintKind");
        }
        case Op::Logic: {
            if (s->kind == Kind::And) {
                for (Step* k : s->kids)
                    if (!holds(k, ctx)) return false;
                return true;
            }
            if (s->kind == Kind::Or) {
                for (Step* k : s->kids)
                    if (holds(k, ctx)) return true;
                return false;
            }
            if (s->kind == Kind::Xor) {
                bool parity = false;
                for (Step* k : s->kids) parity ^= holds(k, ctx);
                return parity;
            }
            raise_substitute_error("Unknown ConditionOperatorKind");
        }
        case Op::ForeignCondition:
            return truth(getattr(s->node, intern("substitute"))(ctx.var_map, ctx.data));
        default: break;
    }
    raise_format(PyExc_TypeError, "%.200s is not a substitutable condition node", Py_TYPE(s->node.ptr())->tp_name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

Ctx::Ctx(py::handle var_map_, py::handle data_) : var_map(var_map_), data(data_) {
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

Poly substitute(py::handle node, Ctx& ctx) { return eval(plan(node, ctx), ctx); }

bool condition_holds(py::handle cond, Ctx& ctx) { return holds(plan_condition(cond, ctx), ctx); }

Poly substitute_own(py::handle node, Ctx& ctx) {
    std::unique_ptr<Step> own = build_expression(node, ctx);
    if (!own) raise_format(PyExc_TypeError, "%.200s is not a substitutable expression node", Py_TYPE(node.ptr())->tp_name);
    return eval(own.get(), ctx);
}

bool condition_own(py::handle cond, Ctx& ctx) {
    std::unique_ptr<Step> own = build_condition(cond, ctx);
    if (!own) raise_format(PyExc_TypeError, "%.200s is not a substitutable condition node", Py_TYPE(cond.ptr())->tp_name);
    return holds(own.get(), ctx);
}

std::pair<std::int64_t, std::int64_t> index_range(py::handle element, Ctx& ctx) {
    py::object start_node = attr(element, "start");
    py::object end_node = attr(element, "end");
    Poly start = substitute(start_node, ctx);
    Poly end = substitute(end_node, ctx);
    const std::string owner = " of element `" + str_text(attr(element, "name")) + "`";
    std::int64_t lo = index_operand(start, "The start" + owner, start_node);
    std::int64_t hi = index_operand(end, "The end" + owner, end_node);
    return {lo, hi};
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
