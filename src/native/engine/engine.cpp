#include "engine/engine.hpp"

#include "engine/types.hpp"
#include "poly/errors.hpp"
#include "poly/substituted.hpp"
#include "registry/registry.hpp"

#include <cmath>
#include <complex>

namespace zt::engine {

namespace {

PyObject* attr_name(const char* name) { return intern(name); }

py::object field(py::handle node, const char* name) { return getattr(node, attr_name(name)); }

// Kinds are compared with `==`; members of one enum compare by identity.
bool kind_is(py::handle kind, PyObject* member) {
    if (kind.ptr() == member) return true;
    if (Py_TYPE(kind.ptr()) == Py_TYPE(member)) return false;
    return truth(steal_or_throw(PyObject_RichCompare(kind.ptr(), member, Py_EQ)));
}

bool has_type(py::handle obj, PyTypeObject* type) { return PyObject_TypeCheck(obj.ptr(), type); }

std::int64_t as_index(py::handle result) {
    check_result_type(result, &PyLong_Type, "int");
    long long v = PyLong_AsLongLong(result.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::int64_t register_binary(Ctx& ctx, py::handle name, py::handle subs) {
    if (ctx.native_registry) return as_index(registry::add_variable(ctx.var_map, name, subs));
    py::object add = getattr(ctx.var_map, attr_name("add_variable"));
    return as_index(add(py::arg("label") = name, py::arg("subscripts") = subs));
}

std::int64_t register_integer(Ctx& ctx, py::handle name, py::handle subs, py::handle lower, py::handle upper) {
    if (ctx.native_registry) {
        return as_index(registry::add_int_variable(ctx.var_map, name, subs, lower, upper, registry::integer_bound_class()));
    }
    py::object add = getattr(ctx.var_map, attr_name("add_int_variable"));
    return as_index(add(py::arg("label") = name, py::arg("subscripts") = subs, py::arg("lower") = lower,
                        py::arg("upper") = upper));
}

// The fixed value of (name, subs), or null when the instance is not fixed.
py::object fixed_value(Ctx& ctx, py::handle name, py::handle subs) {
    py::object fixed = ctx.fixed_variables();
    if (!contains(fixed, name)) return py::object();
    py::object inner = getitem(fixed, name);
    if (!contains(inner, subs)) return py::object();
    return getitem(inner, subs);
}

Subscripts eval_subscripts(py::handle list, Ctx& ctx) {
    Subscripts out;
    py::object fast = steal_or_throw(PySequence_Fast(list.ptr(), "subscripts must be a list"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Poly p = substitute(PySequence_Fast_GET_ITEM(fast.ptr(), i), ctx);
        out.push_back(p.constant.to_index());
    }
    return out;
}

[[noreturn]] void needs_constant(const char* what, py::handle node) {
    raise_substitute_error(std::string(what) + " works on constants, but `" + str_text(node) +
                           "` holds decision variables.");
}

Poly substitute_number(py::handle node) { return Poly(Num::from_py(field(node, "value"))); }

Poly substitute_element(py::handle node, Ctx& ctx) { return Poly(ctx.element_value(field(node, "name"))); }

Poly substitute_placeholder(py::handle node, Ctx& ctx) {
    return Poly(ctx.placeholder_value(field(node, "name"), Subscripts{}));
}

Poly substitute_decision_variable(py::handle node, Ctx& ctx) {
    const Types& T = types();
    py::object name = field(node, "name");
    py::object fixed = ctx.fixed_variables();
    if (contains(fixed, name)) {
        py::object empty = steal_or_throw(PyTuple_New(0));
        return Poly(Num::from_py(getitem(getitem(fixed, name), empty)));
    }
    py::object kind = field(node, "kind");
    py::object empty = steal_or_throw(PyTuple_New(0));
    std::int64_t index;
    if (kind_is(kind, T.BINARY)) {
        index = register_binary(ctx, name, empty);
    } else if (kind_is(kind, T.INTEGER)) {
        Poly lower = substitute(field(node, "lower"), ctx);
        Poly upper = substitute(field(node, "upper"), ctx);
        index = register_integer(ctx, name, empty, lower.constant.to_py(), upper.constant.to_py());
    } else if (kind_is(kind, T.CONTINUOUS)) {
        raise_substitute_error("Continuous variables are not supported yet.");
    } else {
        raise_substitute_error("Unknown decision variable kind.");
    }
    return Poly::variable(index);
}

Poly substitute_subscript(py::handle node, Ctx& ctx) {
    const Types& T = types();
    Subscripts subs = eval_subscripts(field(node, "subscripts"), ctx);
    py::object variable = field(node, "variable");
    if (has_type(variable, T.decision)) {
        py::object name = field(variable, "name");
        py::object key = subscripts_to_tuple(subs);
        if (py::object value = fixed_value(ctx, name, key)) return Poly(Num::from_py(value));
        py::object kind = field(variable, "kind");
        std::int64_t index;
        if (kind_is(kind, T.BINARY)) {
            index = register_binary(ctx, name, key);
        } else if (kind_is(kind, T.INTEGER)) {
            py::object bounds = field(ctx.var_map, "integer_bound");
            if (contains(bounds, name) && contains(getitem(bounds, name), key)) {
                index = as_index(getitem(getitem(field(ctx.var_map, "var_map"), name), key));
            } else {
                // Both bounds are substituted before either is indexed; they
                // reach the registry as numpy gives them.
                py::handle np_array = T.np_array;
                Poly lower_poly = substitute(field(variable, "lower"), ctx);
                Poly upper_poly = substitute(field(variable, "upper"), ctx);
                py::object lower = np_array(lower_poly.constant.to_py());
                py::object upper = np_array(upper_poly.constant.to_py());
                if (field(lower, "ndim").cast<long>() > 0) lower = getitem(lower, key);
                if (field(upper, "ndim").cast<long>() > 0) upper = getitem(upper, key);
                index = register_integer(ctx, name, key, lower, upper);
            }
        } else {
            raise_substitute_error("Unknown decision variable kind.");
        }
        return Poly::variable(index);
    }
    if (has_type(variable, T.placeholder)) return Poly(ctx.placeholder_value(field(variable, "name"), subs));
    raise_substitute_error("Unknown variable type.");
}

Poly substitute_array_length(py::handle node, Ctx& ctx) {
    const Types& T = types();
    py::object array = field(node, "array");
    py::object axis = field(node, "axis");
    if (has_type(array, T.placeholder)) {
        return Poly(ctx.placeholder_length(field(array, "name"), Subscripts{}, axis, true));
    }
    if (has_type(array, T.subscript)) {
        Subscripts subs = eval_subscripts(field(array, "subscripts"), ctx);
        py::object name = field(field(array, "variable"), "name");
        return Poly(ctx.placeholder_length(name, subs, axis, false));
    }
    raise_substitute_error("Unknown variable type.");
}

Poly substitute_unary(py::handle node, Ctx& ctx) {
    Poly operand = substitute(field(node, "operand"), ctx);
    py::object value;
    if (Py_TYPE(node.ptr()) == types().unary) {
        value = unary_operation(field(node, "kind"), operand.constant.to_double());
    } else {
        value = getattr(node, attr_name("operation"))(operand.constant.to_py());
    }
    return Poly(Num::from_py(value));
}

Poly substitute_binary(py::handle node, Ctx& ctx) {
    const Types& T = types();
    Poly left = substitute(field(node, "left"), ctx);
    Poly right = substitute(field(node, "right"), ctx);
    py::object kind = field(node, "kind");
    if (kind_is(kind, T.POW)) {
        left.power(right.constant);
        return left;
    }
    if (kind_is(kind, T.MOD)) return Poly(remainder(left.constant, right.constant));
    raise_substitute_error("Unknown BinaryOpeKind");
}

Poly substitute_reduction(py::handle node, Ctx& ctx) {
    const Types& T = types();
    py::object index = field(node, "index");
    py::object condition = field(node, "condition");
    py::object operand = field(node, "operand");
    py::object kind = field(node, "kind");
    const bool native_index = Py_TYPE(index.ptr()) == T.element;
    std::pair<std::int64_t, std::int64_t> range{0, 0};
    py::object values;
    if (native_index) {
        range = index_range(index, ctx);
    } else {
        values = getattr(index, attr_name("get_index_values"))(ctx.var_map, ctx.data);
    }
    const bool is_sum = kind_is(kind, T.SUM);
    const bool is_prod = !is_sum && kind_is(kind, T.PROD);
    Poly acc(Num::of_int(is_prod ? 1 : 0));
    if (!is_sum && !is_prod) return acc;
    py::object name = field(index, "name");
    auto step = [&]() {
        if (!condition_holds(condition, ctx)) return;
        Poly term = substitute(operand, ctx);
        if (is_sum) {
            acc.add(term);
        } else {
            acc.mul(term);
        }
    };
    if (native_index) {
        for (std::int64_t v = range.first; v < range.second; ++v) {
            ctx.bind_element(name, v);
            step();
        }
    } else {
        for (py::handle v : values) {
            setitem(ctx.indices(), name, v);
            step();
        }
    }
    return acc;
}

Poly substitute_multiple(py::handle node, Ctx& ctx) {
    const Types& T = types();
    py::object kind = field(node, "kind");
    py::object operands = field(node, "operands");
    const bool is_add = kind_is(kind, T.ADD);
    const bool is_mul = !is_add && kind_is(kind, T.MUL);
    const bool is_max = !is_add && !is_mul && kind_is(kind, T.MAX);
    const bool is_min = !is_add && !is_mul && !is_max && kind_is(kind, T.MIN);
    if (!(is_add || is_mul || is_max || is_min)) raise_substitute_error("Unknown MultipleOpeKind");
    bool first = true;
    Poly acc(Num::of_int(is_mul ? 1 : 0));
    for (py::handle operand : operands) {
        Poly p = substitute(operand, ctx);
        if (is_max || is_min) {
            if (p.has_terms()) needs_constant(is_max ? "max()" : "min()", operand);
            if (first || compare(p.constant, acc.constant, is_max ? Py_GT : Py_LT)) acc = std::move(p);
        } else if (first) {
            acc = std::move(p);
        } else if (is_add) {
            acc.add(p);
        } else {
            acc.mul(p);
        }
        first = false;
    }
    if (first && (is_max || is_min)) raise_substitute_error(std::string(is_max ? "max()" : "min()") +
                                                            " needs at least one operand.");
    return acc;
}

Poly substitute_subtraction(py::handle node, Ctx& ctx) {
    Poly left = substitute(field(node, "left"), ctx);
    Poly right = substitute(field(node, "right"), ctx);
    left.subtract(right);
    return left;
}

// Both sides of a comparison must substitute to constants.
std::pair<Num, Num> compared_sides(py::handle cond, Ctx& ctx) {
    py::object left_node = field(cond, "left");
    py::object right_node = field(cond, "right");
    Poly left = substitute(left_node, ctx);
    Poly right = substitute(right_node, ctx);
    if (left.has_terms()) needs_constant("A condition", left_node);
    if (right.has_terms()) needs_constant("A condition", right_node);
    return {std::move(left.constant), std::move(right.constant)};
}

}  // namespace

Ctx::Ctx(py::handle var_map_, py::handle data_) : var_map(var_map_), data(data_) {
    const Types& T = types();
    native_registry = Py_TYPE(var_map.ptr()) == T.var_registry;
    if (Py_TYPE(data.ptr()) == T.instance_data) native_data = data.cast<InstanceData*>();
}

py::object Ctx::indices() const {
    if (native_data) return native_data->indices;
    return getattr(data, attr_name("indices"));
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
    return getattr(data, attr_name("fixed_variables"));
}

Num Ctx::placeholder_value(py::handle name, const Subscripts& subs) const {
    if (native_data) return native_data->value(name, subs);
    py::object get = getattr(data, attr_name("get_value"));
    return Num::from_py(get(name, subscripts_to_tuple(subs)));
}

Num Ctx::placeholder_length(py::handle name, const Subscripts& subs, py::handle axis, bool axis_by_keyword) const {
    if (native_data && PyLong_CheckExact(axis.ptr())) {
        long long a = PyLong_AsLongLong(axis.ptr());
        if (a == -1 && PyErr_Occurred()) throw py::error_already_set();
        return Num::of_int(native_data->length(name, subs, a));
    }
    py::object get = getattr(data, attr_name("get_length"));
    py::object tuple = subscripts_to_tuple(subs);
    return Num::from_py(axis_by_keyword ? get(name, tuple, py::arg("axis") = axis) : get(name, tuple, axis));
}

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
    RecursionGuard guard(" while substituting an expression");
    if (is_native_node(node)) return substitute_own(node, ctx);
    py::object result = getattr(node, attr_name("substitute"))(ctx.var_map, ctx.data);
    return unwrap(result);
}

Poly substitute_own(py::handle node, Ctx& ctx) {
    const Types& T = types();
    if (has_type(node, T.subscript)) return substitute_subscript(node, ctx);
    if (has_type(node, T.multiple)) return substitute_multiple(node, ctx);
    if (has_type(node, T.element)) return substitute_element(node, ctx);
    if (has_type(node, T.number)) return substitute_number(node);
    if (has_type(node, T.binary)) return substitute_binary(node, ctx);
    if (has_type(node, T.reduction)) return substitute_reduction(node, ctx);
    if (has_type(node, T.placeholder)) return substitute_placeholder(node, ctx);
    if (has_type(node, T.decision)) return substitute_decision_variable(node, ctx);
    if (has_type(node, T.unary)) return substitute_unary(node, ctx);
    if (has_type(node, T.array_length)) return substitute_array_length(node, ctx);
    if (has_type(node, T.subtraction)) return substitute_subtraction(node, ctx);
    raise_format(PyExc_TypeError, "%.200s is not a substitutable expression node", Py_TYPE(node.ptr())->tp_name);
}

bool condition_holds(py::handle cond, Ctx& ctx) {
    RecursionGuard guard(" while substituting a condition");
    if (is_native_condition(cond)) return condition_own(cond, ctx);
    return truth(getattr(cond, attr_name("substitute"))(ctx.var_map, ctx.data));
}

bool condition_own(py::handle cond, Ctx& ctx) {
    const Types& T = types();
    if (has_type(cond, T.true_cond)) return true;
    if (has_type(cond, T.constraint_cond)) {
        auto [left, right] = compared_sides(cond, ctx);
        py::object kind = field(cond, "kind");
        if (kind_is(kind, T.EQUAL)) return compare(left, right, Py_EQ);
        if (kind_is(kind, T.LESSTHANEQUAL)) return compare(left, right, Py_LE);
        if (kind_is(kind, T.GREATERTHANEQUAL)) return compare(left, right, Py_GE);
        raise_substitute_error("Unknown ConstraintKind");
    }
    if (has_type(cond, T.other_cond)) {
        auto [left, right] = compared_sides(cond, ctx);
        py::object kind = field(cond, "kind");
        if (kind_is(kind, T.NOTEQUAL)) return compare(left, right, Py_NE);
        if (kind_is(kind, T.LESSTHAN)) return compare(left, right, Py_LT);
        raise_substitute_error("Unknown OtherConstraintKind");
    }
    if (has_type(cond, T.cond_op)) {
        py::object kind = field(cond, "kind");
        py::object terms = field(cond, "terms");
        if (kind_is(kind, T.AND)) {
            for (py::handle t : terms)
                if (!condition_holds(t, ctx)) return false;
            return true;
        }
        if (kind_is(kind, T.OR)) {
            for (py::handle t : terms)
                if (condition_holds(t, ctx)) return true;
            return false;
        }
        if (kind_is(kind, T.XOR)) {
            bool parity = false;
            for (py::handle t : terms) parity ^= condition_holds(t, ctx);
            return parity;
        }
        raise_substitute_error("Unknown ConditionOperatorKind");
    }
    raise_format(PyExc_TypeError, "%.200s is not a substitutable condition node", Py_TYPE(cond.ptr())->tp_name);
}

std::pair<std::int64_t, std::int64_t> index_range(py::handle element, Ctx& ctx) {
    Poly start = substitute(field(element, "start"), ctx);
    Poly end = substitute(field(element, "end"), ctx);
    std::int64_t lo = start.constant.to_index();
    std::int64_t hi = end.constant.to_index();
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
    return py::cast(std::move(value));
}

Poly unwrap(py::handle substituted) {
    if (!has_type(substituted, types().substituted)) {
        raise_format(PyExc_TypeError, "substitute() must return a SubstitutedExpression, not %.200s",
                     Py_TYPE(substituted.ptr())->tp_name);
    }
    SubstitutedExpr& value = substituted.cast<SubstitutedExpr&>();
    value.sync();
    return value.poly;
}

}  // namespace zt::engine
