// zentara_transpiler.core.substitute.subs_lowering: converts zentara expression
// and condition trees into substitutable trees.
//
// Two functools.singledispatch dispatchers choose a conversion by the class of
// the zentara node (a subclass takes its parent's conversion). Every conversion
// lowers its children through the public converters, so that each level of the
// tree puts its own text in front of a SubstituteError on the way up and the
// caller sees the whole path from the root down to the failing node.
//
// The module reads its collaborators (`zt`, `subs_expr`, `SubstituteError`,
// the public converters, the dispatchers and `is_scalar`) from its own
// namespace at the time of each use (zt::ModuleNames), so a caller or test
// that rebinds one of them is honoured.
//
// Models are often written as long chains (`a + b + c + ...` nests one AddOp
// per term), far deeper than the interpreter's recursion limit allows for
// Python-level recursion. So while the public converter and the dispatcher are
// the module's own and the dispatcher picks one of the module's conversions,
// the conversion runs natively: each conversion is a coroutine that suspends at
// every child, and one loop (interop/coroutine.hpp) drives a heap-allocated
// stack of them. Anything rebound or registered from Python is called through
// Python as usual.
//
// A node met again on its own path (a tree that contains itself) is refused
// with a SubstituteError (lowering/path.hpp).
#include "interop/args.hpp"
#include "interop/call.hpp"
#include "interop/coroutine.hpp"
#include "interop/module_names.hpp"
#include "lowering/path.hpp"

#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::is_instance;
using zt::iterate;
using zt::next_item;
using zt::lowering::class_name;
using zt::lowering::OnPath;
using zt::lowering::Prefix;

// ---------------------------------------------------------------------------
// Module namespace access
// ---------------------------------------------------------------------------

py::object type_of(py::handle value) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
}

// ---------------------------------------------------------------------------
// Conversions as coroutines (interop/coroutine.hpp)
// ---------------------------------------------------------------------------

using Task = zt::co::Task<py::object>;

// Per-module state, created once at import and kept for the life of the
// process: the module's names (the public converters and the dispatchers are
// remembered, so that a rebound one is recognised as such) and the module's
// own conversions.
enum class Kind { Expression, Condition };

struct Env;
using Conversion = Task (*)(Env& env, py::object node, py::object el_map);

struct Env {
    zt::ModuleNames* names = nullptr;
    // Handler function -> conversion. The functions are held in `handlers`,
    // so no other object can take one's address.
    std::unordered_map<PyObject*, Conversion> native;
    std::vector<py::object> handlers;

    py::object get(const char* name) const { return names->get(name); }

    static const char* converter_name(Kind k) {
        return k == Kind::Expression ? "make_substitutable" : "convert_to_subs_condition";
    }
    static const char* dispatcher_name(Kind k) {
        return k == Kind::Expression ? "_make_substitutable" : "_convert_to_subs_condition";
    }
};

// ---------------------------------------------------------------------------
// The path of nodes being converted (lowering/path.hpp)
// ---------------------------------------------------------------------------

[[noreturn]] void raise_substitute_error(Env& env, const std::string& text);

// Puts `node` on the path, or raises SubstituteError when it is already there.
OnPath enter_path(Env& env, py::handle node) {
    if (std::optional<std::string> text = zt::lowering::repetition(node)) raise_substitute_error(env, *text);
    return OnPath::enter(node);
}

std::exception_ptr with_path(Env& env, py::handle expr, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& caught) {
        try {
            py::object error_cls = env.get("SubstituteError");
            if (!caught.matches(error_cls)) return error;
            const Prefix prefix = zt::lowering::prefix_of(expr);
            if (prefix == Prefix::Nothing) return error;
            std::string text = (prefix == Prefix::ClassName ? class_name(expr) : zt::str_text(expr)) + " -> " +
                               zt::str_text(caught.value());
            zt::raise_chained(error_cls.ptr(), text, caught, /*as_cause=*/false);
        } catch (py::error_already_set&) {
            return std::current_exception();
        }
    } catch (...) {
    }
    return error;
}

// Started conversion: either its result, or a native task still to run; the
// node stays on the path until the conversion has finished.
struct Started {
    py::object result;
    Task task;
    OnPath on_path;
};

// The public converter's work up to the point where a native conversion would
// run: the map check, the dispatch, and a Python call where the dispatcher or
// the chosen handler is not the module's own.
Started start(Env& env, Kind kind, py::handle expr, py::handle el_map) {
    zt::check_arg_type(el_map, &PyDict_Type, "el_map");
    Started out;
    out.on_path = enter_path(env, expr);
    try {
        const char* dispatcher_name = Env::dispatcher_name(kind);
        if (!env.names->is_own(dispatcher_name)) {
            out.result = env.get(dispatcher_name)(expr, el_map);
        } else {
            // What the singledispatch wrapper does when called.
            py::handle dispatcher = env.names->original(dispatcher_name);
            py::object handler = attr(dispatcher, "dispatch")(attr(expr, "__class__"));
            auto found = env.native.find(handler.ptr());
            if (found != env.native.end()) {
                out.task = found->second(env, py::reinterpret_borrow<py::object>(expr),
                                         py::reinterpret_borrow<py::object>(el_map));
                return out;
            }
            out.result = handler(expr, el_map);
        }
    } catch (py::error_already_set&) {
        std::rethrow_exception(with_path(env, expr, std::current_exception()));
    }
    zt::check_result_type(out.result, &PyTuple_Type, "tuple");
    return out;
}

// make_substitutable / convert_to_subs_condition.
py::object convert(Env& env, Kind kind, py::handle expr, py::handle el_map) {
    Started started = start(env, kind, expr, el_map);
    if (!started.task) return started.result;
    try {
        return zt::co::Driver().run(std::move(started.task));
    } catch (py::error_already_set&) {
        std::rethrow_exception(with_path(env, expr, std::current_exception()));
    }
}

// `co_await Lower(...)` lowers one child through the public converter and
// gives the pair it hands back. A native conversion runs as a child task of
// the awaiting one; its error gets the child's text in front, as the public
// converter's own would. The map may only be a dict or None; a None map is
// refused at its next use.
class Lower {
public:
    Lower(Env& env, Kind kind, py::object child, py::object el_map)
        : env_(env), kind_(kind), child_(std::move(child)), el_map_(std::move(el_map)) {}

    bool await_ready() {
        const char* converter_name = Env::converter_name(kind_);
        if (!env_.names->is_own(converter_name)) {
            result_ = env_.get(converter_name)(child_, el_map_);
            return true;
        }
        Started started = start(env_, kind_, child_, el_map_);
        on_path_ = std::move(started.on_path);
        if (!started.task) {
            result_ = std::move(started.result);
            return true;
        }
        pending_ = std::move(started.task);
        return false;
    }

    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> parent) {
        pending_.start_under(parent);
    }

    std::pair<py::object, py::object> await_resume() {
        if (pending_) {
            try {
                result_ = pending_.take();
            } catch (...) {
                std::rethrow_exception(with_path(env_, child_, std::current_exception()));
            }
        }
        auto [node, map] = zt::unpack_pair(result_);
        zt::check_result_type(map, &PyDict_Type, "dict");
        return {std::move(node), std::move(map)};
    }

private:
    Env& env_;
    Kind kind_;
    py::object child_;
    py::object el_map_;
    Task pending_;
    py::object result_;
    OnPath on_path_;  // the child's, until its error has its text in front
};

Lower lower_expr(Env& env, py::object child, py::object el_map) {
    return Lower(env, Kind::Expression, std::move(child), std::move(el_map));
}

Lower lower_condition(Env& env, py::object child, py::object el_map) {
    return Lower(env, Kind::Condition, std::move(child), std::move(el_map));
}

// Lowers the items of `items` in order, each with the map the one before it
// handed back; gives the lowered items and the last map.
zt::co::Task<std::pair<py::list, py::object>> lower_each(Env& env, Kind kind, py::object items, py::object el_map) {
    py::list lowered;
    py::object it = iterate(items);
    while (py::object item = next_item(it)) {
        auto [node, map] = co_await Lower(env, kind, item, el_map);
        el_map = map;
        lowered.append(node);
    }
    co_return std::pair<py::list, py::object>(std::move(lowered), std::move(el_map));
}

// ---------------------------------------------------------------------------
// Helpers of the conversions
// ---------------------------------------------------------------------------

// A node class or kind enumeration of the substitutable-expression package.
py::object node_cls(Env& env, const char* name) { return attr(env.get("subs_expr"), name); }

// A class of the modelling library.
py::object zt_cls(Env& env, const char* name) { return attr(env.get("zt"), name); }

[[noreturn]] void raise_substitute_error(Env& env, const std::string& text) {
    zt::raise(env.get("SubstituteError").ptr(), text);
}

void store_element(py::handle el_map, py::handle name, py::handle element) {
    // The interpreter's own text: callers rely on it exactly as written.
    if (el_map.is_none()) zt::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    zt::setitem(el_map, name, element);
}

bool map_has(py::handle el_map, py::handle name) {
    // The interpreter's own text: callers rely on it exactly as written.
    if (el_map.is_none()) zt::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    return zt::contains(el_map, name);
}

// One class of the modelling library and the kind it lowers to. A comparison
// row with `swap_sides` is stored with its sides exchanged.
struct KindRow {
    const char* zt_class;
    const char* member;
    bool swap_sides = false;
};

// The first row of `table` whose class `expr` is an instance of, tested in order.
const KindRow& choose_row(Env& env, py::handle expr, const std::vector<KindRow>& table) {
    for (const KindRow& row : table)
        if (is_instance(expr, zt_cls(env, row.zt_class))) return row;
    // Only reachable by calling a conversion directly with a class it does not
    // serve; the dispatchers never do.
    // The interpreter's own text: callers rely on it exactly as written.
    zt::raise(PyExc_UnboundLocalError, "cannot access local variable 'kind' where it is not associated with a value");
}

py::object kind_member(Env& env, const char* enum_name, const KindRow& row) {
    return attr(node_cls(env, enum_name), row.member);
}

py::object choose_kind(Env& env, py::handle expr, const char* enum_name, const std::vector<KindRow>& table) {
    return kind_member(env, enum_name, choose_row(env, expr, table));
}

py::object is_scalar(Env& env, py::handle expr) {
    py::tuple variable_types = py::make_tuple(zt_cls(env, "Element"), zt_cls(env, "BinaryVar"),
                                              zt_cls(env, "IntegerVar"), zt_cls(env, "Subscript"),
                                              zt_cls(env, "Placeholder"));
    if (!is_instance(expr, variable_types)) return py::bool_(true);
    py::object ndim = attr(expr, "ndim");
    py::int_ zero(0);
    return zt::steal_or_throw(PyObject_RichCompare(ndim.ptr(), zero.ptr(), Py_EQ));
}

// ---------------------------------------------------------------------------
// Expression conversions
// ---------------------------------------------------------------------------

Task lower_number(Env& env, py::object expr, py::object el_map) {
    py::object number = node_cls(env, "Number");
    co_return py::make_tuple(number(attr(expr, "value")), el_map);
}

// An element becomes the substitutable Element itself when it runs over a
// range or up to a scalar bound, and the array indexed by the element when it
// runs over an array's entries. The map entry under the name is what sums,
// products and foralls take as their index, so it is written only once all
// that the conversion builds has succeeded.
Task lower_element(Env& env, py::object expr, py::object el_map) {
    py::object name = attr(expr, "name");
    py::object belong_to = attr(expr, "belong_to");

    if (is_instance(belong_to, zt_cls(env, "Range"))) {
        auto [range_start, map1] = co_await lower_expr(env, attr(belong_to, "start"), el_map);
        auto [range_end, map2] = co_await lower_expr(env, attr(belong_to, "end"), map1);
        py::object el_expr = zt::call_kw(node_cls(env, "Element"), name, "start"_kw = range_start,
                                         "end"_kw = range_end);
        // The last range or scalar conversion of a name wins.
        store_element(map2, name, el_expr);
        co_return py::make_tuple(el_expr, map2);
    }

    if (zt::truth(env.get("is_scalar")(belong_to))) {
        py::object range_start = node_cls(env, "Number")(0);
        auto [range_end, map1] = co_await lower_expr(env, belong_to, el_map);
        py::object el_expr = zt::call_kw(node_cls(env, "Element"), name, "start"_kw = range_start,
                                         "end"_kw = range_end);
        store_element(map1, name, el_expr);
        co_return py::make_tuple(el_expr, map1);
    }

    // The array is lowered on every conversion, even when the name is known,
    // so that elements nested in it are met each time.
    auto [array, map1] = co_await lower_expr(env, belong_to, el_map);
    // Callers rely on this text exactly as written, misspelling included.
    if (!is_instance(array, node_cls(env, "Placeholder")) && !is_instance(array, node_cls(env, "Subscript")))
        raise_substitute_error(
            env, "Error in Algebric expression conversion. Please check expression or ask to Korvel team.");
    py::object element;
    if (map_has(map1, name)) {
        // First writer wins: all array elements of one name share one index
        // node, whatever stored it.
        element = zt::getitem(map1, name);
    } else {
        py::object length = zt::call_kw(node_cls(env, "ArrayLength"), array, "axis"_kw = 0);
        element = zt::call_kw(node_cls(env, "Element"), name, "start"_kw = node_cls(env, "Number")(0),
                              "end"_kw = length);
        store_element(map1, name, element);
    }
    co_return py::make_tuple(zt::getitem(array, element), map1);
}

Task lower_terms(Env& env, py::object expr, py::object el_map) {
    auto [operands, map] = co_await lower_each(env, Kind::Expression, attr(expr, "terms"), el_map);
    py::object kind = choose_kind(env, expr, "MultipleOpeKind",
                                  {{"AddOp", "ADD"}, {"MulOp", "MUL"}, {"MaxOp", "MAX"}, {"MinOp", "MIN"}});
    co_return py::make_tuple(zt::call_kw(node_cls(env, "MultipleOperator"), operands, "kind"_kw = kind), map);
}

Task lower_unary(Env& env, py::object expr, py::object el_map) {
    auto [operand, map] = co_await lower_expr(env, attr(expr, "operand"), el_map);
    py::object kind = choose_kind(env, expr, "UnaryOpeKind",
                                  {{"LnOp", "LN"},
                                   {"Log2Op", "LOG2"},
                                   {"Log10Op", "LOG10"},
                                   {"CeilOp", "CEIL"},
                                   {"FloorOp", "FLOOR"},
                                   {"AbsOp", "ABS"}});
    co_return py::make_tuple(node_cls(env, "UnaryNode")(operand, kind), map);
}

// The fields to read depend on the class, so the class is tested first.
Task lower_binary(Env& env, py::object expr, py::object el_map) {
    const bool is_mod = is_instance(expr, zt_cls(env, "ModOp"));
    auto [left, map1] = co_await lower_expr(env, attr(expr, is_mod ? "left" : "base"), el_map);
    auto [right, map2] = co_await lower_expr(env, attr(expr, is_mod ? "right" : "exponent"), map1);
    py::object kind = attr(node_cls(env, "BinaryOpeKind"), is_mod ? "MOD" : "POW");
    co_return py::make_tuple(zt::call_kw(node_cls(env, "BinaryNode"), left, right, "kind"_kw = kind), map2);
}

// The index of the reduction is the map's Element for the index name, not what
// lowering the index returned: for an element over an array that is the
// subscripted array, while the reduction iterates the element itself.
Task lower_reduction(Env& env, py::object expr, py::object el_map) {
    auto [lowered_index, map1] = co_await lower_expr(env, attr(expr, "index"), el_map);
    (void)lowered_index;
    py::object index = zt::getitem(map1, attr(attr(expr, "index"), "name"));
    // Callers rely on this text exactly as written.
    if (!is_instance(index, node_cls(env, "Element")))
        raise_substitute_error(
            env, "Error: " + class_name(index) + " is not supported as index. Please ask to Korvel team.");
    auto [operand, map2] = co_await lower_expr(env, attr(expr, "operand"), map1);
    auto [condition, map3] = co_await lower_condition(env, attr(expr, "condition"), map2);
    py::object kind = choose_kind(env, expr, "ReductionOpeKind", {{"SumOp", "SUM"}, {"ProdOp", "PROD"}});
    co_return py::make_tuple(zt::call_kw(node_cls(env, "ReductionNode"), "index"_kw = index, "condition"_kw = condition,
                                         "operand"_kw = operand, "kind"_kw = kind),
                             map3);
}

// Substitution evaluates a subscript only over a placeholder or a decision
// variable, so a subscript of a subscript folds into one node.
Task lower_subscript(Env& env, py::object expr, py::object el_map) {
    auto [subscripts, map1] = co_await lower_each(env, Kind::Expression, attr(expr, "subscripts"), el_map);
    auto [variable, map] = co_await lower_expr(env, attr(expr, "variable"), map1);
    py::object placeholder_cls = node_cls(env, "Placeholder");
    py::object deci_var_cls = node_cls(env, "DecisionVariable");
    py::object subscript_cls = node_cls(env, "Subscript");
    if (is_instance(variable, placeholder_cls) || is_instance(variable, deci_var_cls))
        co_return py::make_tuple(subscript_cls(variable, subscripts), map);
    // Callers rely on this text exactly as written.
    if (!is_instance(variable, subscript_cls))
        raise_substitute_error(env, "Error: `" + class_name(variable) +
                                        "` is not supported as variable of `Subscript`. Please ask to Korvel team.");
    py::object merged = zt::steal_or_throw(PyNumber_Add(attr(variable, "subscripts").ptr(), subscripts.ptr()));
    co_return py::make_tuple(subscript_cls(attr(variable, "variable"), merged), map);
}

Task lower_placeholder(Env& env, py::object expr, py::object el_map) {
    py::object name = attr(expr, "name");
    zt::check_result_type(name, &PyUnicode_Type, "unicode");
    py::object ndim = attr(expr, "ndim");
    zt::check_result_type(ndim, &PyLong_Type, "int");
    co_return py::make_tuple(node_cls(env, "Placeholder")(name, ndim), el_map);
}

Task lower_array_length(Env& env, py::object expr, py::object el_map) {
    auto [array, map] = co_await lower_expr(env, attr(expr, "array"), el_map);
    py::object placeholder_cls = node_cls(env, "Placeholder");
    py::object deci_var_cls = node_cls(env, "DecisionVariable");
    py::object subscript_cls = node_cls(env, "Subscript");
    // Callers rely on this text exactly as written.
    if (!is_instance(array, placeholder_cls) && !is_instance(array, deci_var_cls) && !is_instance(array, subscript_cls))
        raise_substitute_error(
            env, "Error: " + zt::str_text(type_of(array)) + " is not supported as array. Please ask to Korvel team.");
    // Read only once the array is known to be usable.
    py::object axis = attr(expr, "axis");
    zt::check_result_type(axis, &PyLong_Type, "int");
    co_return py::make_tuple(zt::call_kw(node_cls(env, "ArrayLength"), array, "axis"_kw = axis), map);
}

// Every occurrence of a variable becomes a new DecisionVariable; the children
// go shape first, then the lower and the upper bound of an integer variable.
Task lower_decision_variable(Env& env, py::object expr, py::object el_map) {
    py::object name = attr(expr, "name");
    zt::check_result_type(name, &PyUnicode_Type, "unicode");
    auto [shape_list, map0] = co_await lower_each(env, Kind::Expression, attr(expr, "shape"), el_map);
    py::object shape = zt::steal_or_throw(PyList_AsTuple(shape_list.ptr()));
    py::object deci_var_cls = node_cls(env, "DecisionVariable");
    if (is_instance(expr, zt_cls(env, "BinaryVar")))
        co_return py::make_tuple(attr(deci_var_cls, "create_binaryvar")(name, shape), map0);
    auto [lower, map1] = co_await lower_expr(env, attr(expr, "lower_bound"), map0);
    auto [upper, map2] = co_await lower_expr(env, attr(expr, "upper_bound"), map1);
    py::object deci_var = zt::call_kw(attr(deci_var_cls, "create_intvar"), name, shape, "lower"_kw = lower,
                                      "upper"_kw = upper);
    co_return py::make_tuple(deci_var, map2);
}

// ---------------------------------------------------------------------------
// Condition conversions
// ---------------------------------------------------------------------------

Task lower_absent_condition(Env& env, py::object, py::object el_map) {
    co_return py::make_tuple(node_cls(env, "TrueCondition")(), el_map);
}

// Greater-or-equal and greater-than are stored with their sides exchanged, so
// that every inequality downstream reads `left - right <= 0` (or `< 0`). Both
// sides are lowered in written order first, which fixes the order in which
// their elements enter the map.
Task lower_comparison(Env& env, py::object condition, py::object el_map, const char* node_name, const char* enum_name,
                      std::vector<KindRow> table) {
    auto [left, map1] = co_await lower_expr(env, attr(condition, "left"), el_map);
    auto [right, map2] = co_await lower_expr(env, attr(condition, "right"), map1);
    const KindRow& row = choose_row(env, condition, table);
    py::object kind = kind_member(env, enum_name, row);
    if (row.swap_sides) std::swap(left, right);
    co_return py::make_tuple(zt::call_kw(node_cls(env, node_name), left, right, "kind"_kw = kind), map2);
}

Task lower_constraint_condition(Env& env, py::object condition, py::object el_map) {
    return lower_comparison(env, std::move(condition), std::move(el_map), "ConstraintCondition", "ConstraintKind",
                            {{"EqualOp", "EQUAL"},
                             {"LessThanEqualOp", "LESSTHANEQUAL"},
                             {"GreaterThanEqualOp", "LESSTHANEQUAL", /*swap_sides=*/true}});
}

Task lower_other_condition(Env& env, py::object condition, py::object el_map) {
    return lower_comparison(
        env, std::move(condition), std::move(el_map), "OtherConstraintCondition", "OtherConstraintKind",
        {{"NotEqualOp", "NOTEQUAL"}, {"LessThanOp", "LESSTHAN"}, {"GreaterThanOp", "LESSTHAN", /*swap_sides=*/true}});
}

Task lower_logical(Env& env, py::object condition, py::object el_map) {
    auto [terms, map] = co_await lower_each(env, Kind::Condition, attr(condition, "terms"), el_map);
    py::object kind = choose_kind(env, condition, "ConditionOperatorKind",
                                  {{"AndOp", "AND"}, {"OrOp", "OR"}, {"XorOp", "XOR"}});
    co_return py::make_tuple(zt::call_kw(node_cls(env, "ConditionOperator"), terms, "kind"_kw = kind), map);
}

// ---------------------------------------------------------------------------
// Module initialisation
// ---------------------------------------------------------------------------

// A dispatcher: functools.singledispatch over a base function that serves
// every class without a conversion of its own.
void def_dispatcher(py::module_& m, Env& env, Kind kind, const char* result_annotation) {
    const char* name = Env::dispatcher_name(kind);
    const char* what = kind == Kind::Expression ? "expression" : "condition";
    py::object base = zt::make_function(
        Signature(name, {"expr", "el_map"}),
        [&env, what](const Args& a) -> py::object {
            zt::check_arg_type(a[1], &PyDict_Type, "el_map");
            // Callers rely on this text exactly as written.
            raise_substitute_error(env,
                                   "Cannot convert " + zt::str_text(type_of(a[0])) + " to substitutable " + what + ".");
        },
        m);
    py::object dispatcher = m.attr("singledispatch")(base);
    py::dict annotations;
    annotations["el_map"] = py::str("dict[str, subs_expr.Element]");
    annotations["return"] = py::str(result_annotation);
    dispatcher.attr("__annotations__") = annotations;
    dispatcher.attr("__module__") = m.attr("__name__");
    dispatcher.attr("__qualname__") = py::str(name);
    m.attr(name) = dispatcher;
}

void def_converter(py::module_& m, Env& env, Kind kind) {
    m.attr(Env::converter_name(kind)) = zt::make_function(
        Signature(Env::converter_name(kind), {"expr", "el_map"}),
        [&env, kind](const Args& a) { return convert(env, kind, a[0], a[1]); }, m);
}

// The public converters, `is_scalar` and the two dispatchers, in the order a
// module body would bind them.
void init_converters(py::module_& m, Env& env) {
    zt::def_function(m, Signature("is_scalar", {"expr"}), [&env](const Args& a) { return is_scalar(env, a[0]); });
    def_converter(m, env, Kind::Expression);
    def_dispatcher(m, env, Kind::Expression, "tuple[subs_expr.SubstitutableExpr, dict[str, subs_expr.Element]]");
    def_converter(m, env, Kind::Condition);
    def_dispatcher(m, env, Kind::Condition, "tuple[subs_expr.SubstitutableCondition, dict[str, subs_expr.Element]]");
}

struct Registration {
    std::vector<const char*> classes;  // nullptr stands for the type of None
    Conversion conversion;
};

// Defines one conversion named `_` and registers it on the dispatcher for each
// of its classes, last to first as stacked decorators take effect (only the
// order of the dispatcher's table shows it).
void register_conversions(py::module_& m, Env& env, Kind kind, const std::vector<Registration>& table) {
    const char* node_param = kind == Kind::Expression ? "expr" : "condition";
    for (const auto& row : table) {
        Conversion conversion = row.conversion;
        py::object fn = zt::make_function(
            Signature("_", {node_param, "el_map"}),
            [&env, conversion](const Args& a) -> py::object {
                zt::check_arg_type(a[1], &PyDict_Type, "el_map");
                return zt::co::Driver().run(conversion(env, py::reinterpret_borrow<py::object>(a[0]),
                                                       py::reinterpret_borrow<py::object>(a[1])));
            },
            m);
        py::object register_fn = attr(m.attr(Env::dispatcher_name(kind)), "register");
        py::object zt = m.attr("zt");
        for (auto it = row.classes.rbegin(); it != row.classes.rend(); ++it)
            register_fn(*it ? attr(zt, *it) : type_of(Py_None), fn);
        m.attr("_") = fn;
        env.native[fn.ptr()] = conversion;
        env.handlers.push_back(std::move(fn));
    }
}

void init_expression_conversions(py::module_& m, Env& env) {
    register_conversions(m, env, Kind::Expression,
                         {
                             {{"NumberLit"}, lower_number},
                             {{"Element"}, lower_element},
                             {{"AddOp", "MulOp", "MaxOp", "MinOp"}, lower_terms},
                             {{"LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp"}, lower_unary},
                             {{"ModOp", "PowOp"}, lower_binary},
                             {{"SumOp", "ProdOp"}, lower_reduction},
                             {{"Subscript"}, lower_subscript},
                             {{"Placeholder"}, lower_placeholder},
                             {{"ArrayLength"}, lower_array_length},
                             {{"BinaryVar", "IntegerVar"}, lower_decision_variable},
                         });
}

void init_condition_conversions(py::module_& m, Env& env) {
    register_conversions(m, env, Kind::Condition,
                         {
                             {{nullptr}, lower_absent_condition},
                             {{"EqualOp", "LessThanEqualOp", "GreaterThanEqualOp"}, lower_constraint_condition},
                             {{"NotEqualOp", "LessThanOp", "GreaterThanOp"}, lower_other_condition},
                             {{"AndOp", "OrOp", "XorOp"}, lower_logical},
                         });
}

}  // namespace

PYBIND11_MODULE(subs_lowering, m) {
    m.doc() = "Lowering of zentara expressions and conditions into substitutable expression trees.";
    // The conversions refer to this state for the life of the process.
    Env& env = *new Env();

    // `typ` is kept for callers, who rely on it exactly as written; this module does not read it.
    m.attr("typ") = py::module_::import("typing");
    m.attr("singledispatch") = py::module_::import("functools").attr("singledispatch");
    m.attr("zt") = py::module_::import("zentara");
    m.attr("SubstituteError") = py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError");
    m.attr("subs_expr") = py::module_::import("zentara_transpiler.core.substitute.substitutable_expr");

    init_converters(m, env);
    init_expression_conversions(m, env);
    init_condition_conversions(m, env);
    env.names = zt::ModuleNames::create(
        m, {"make_substitutable", "convert_to_subs_condition", "_make_substitutable", "_convert_to_subs_condition"});
}
