// zentara_transpiler.core.compile.compile: compile_model, the driver of a whole
// compilation, with the expansion of constraints and penalties into rows, the
// derivation of fixed variables from simple constraints and the scans for
// placeholders and decision-variable shapes.
//
// The registry numbers a decision-variable instance when substitution first
// meets it, so the order of the steps here fixes every variable index of the
// result: simple constraints first (against throw-away registries), then the
// objective, the constraint rows in forall order, and the penalty rows.
//
// The polynomials themselves are built natively by the substitution engine,
// once per objective and per row, never per term here.
// Collaborators are looked up in the module's namespace where they are used,
// as the module's Python code would, so a caller or test that rebinds one of
// them is honoured.
#include "compile/forall.hpp"
#include "engine/engine.hpp"
#include "engine/types.hpp"
#include "interop/args.hpp"
#include "interop/call.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::is_instance;
using zt::items_of;
using zt::iterate;
using zt::next_item;

py::object values_of(py::handle mapping) { return attr(mapping, "values")(); }

py::object subtract(py::handle left, py::handle right) {
    return zt::steal_or_throw(PyNumber_Subtract(left.ptr(), right.ptr()));
}

// `constraint.condition.left - constraint.condition.right`, the condition read
// once for each side.
py::object row_expression(py::handle constraint) {
    py::object left = attr(attr(constraint, "condition"), "left");
    py::object right = attr(attr(constraint, "condition"), "right");
    return subtract(left, right);
}

// The sides of a constraint's row. When both are nodes of the system's own
// classes their difference is a plain subtraction node, which the row
// substitution evaluates side by side without building it.
struct RowSides {
    py::object left, right, node;
};

RowSides row_sides(py::handle constraint) {
    py::object left = attr(attr(constraint, "condition"), "left");
    py::object right = attr(attr(constraint, "condition"), "right");
    if (zt::engine::is_native_node(left) && zt::engine::is_native_node(right)) return {left, right, py::object()};
    return {py::object(), py::object(), subtract(left, right)};
}

py::object substitute(py::handle node, py::handle var_map, py::handle data) {
    return attr(node, "substitute")(var_map, data);
}

zt::ModuleNames* module_names = nullptr;

// A collaborator as the module's code would read it now.
py::object named(const char* n) { return module_names->get(n); }

// ---------------------------------------------------------------------------
// Rows of constraints and penalties
// ---------------------------------------------------------------------------

// Substitutes the rows of one constraint or penalty in one engine context, so
// that the nodes of the constraint are read once for all its rows and each
// variable instance is looked up in the registry once. The result of each row
// is what the node's public `substitute` would give: the rows share no state
// but the registry and the instance data, which the rows see change in order.
class RowSubstituter {
public:
    RowSubstituter(py::handle var_map, py::handle data) : ctx_(var_map, data) {}

    py::object operator()(const RowSides& row) {
        if (!row.node) {
            zt::Poly left = zt::engine::substitute(row.left, ctx_);
            zt::Poly right = zt::engine::substitute(row.right, ctx_);
            left.subtract(right);
            return zt::engine::wrap(std::move(left));
        }
        if (zt::engine::is_native_node(row.node)) return zt::engine::wrap(zt::engine::substitute(row.node, ctx_));
        return substitute(row.node, ctx_.var_map, ctx_.data);
    }

private:
    zt::engine::Ctx ctx_;
};

// Expands one constraint or penalty into its rows. `expression_of` gives the
// node of one row; a failing row is reported with `kind`, the label and the
// values of its forall elements.
template <class ExpressionOf>
py::dict expand_rows(const char* kind, py::handle owner, py::handle label, py::handle data, py::handle var_map,
                     ExpressionOf expression_of) {
    py::dict rows;
    py::object combinations = named("unroll_forall")(attr(owner, "forall"), data);
    RowSubstituter substitute_row(var_map, data);
    zt::forall::for_each_combination(combinations, owner, data, [&](py::handle combination) {
        RowSides sides = expression_of(owner);
        py::object row;
        try {
            row = substitute_row(sides);
        } catch (py::error_already_set& e) {
            py::object substitute_error = named("SubstituteError");
            if (!e.matches(substitute_error)) throw;
            // Callers rely on this text exactly as written.
            std::string text = std::string("In ") + kind + " `" + zt::format_text(label) + "` " +
                               zt::forall::text(attr(owner, "forall"), combination) + ": " + zt::format_text(e.value());
            zt::raise_chained(substitute_error.ptr(), text, e, true);
        }
        rows[zt::steal_or_throw(PySequence_Tuple(combination.ptr()))] = row;
    });
    return rows;
}

py::object constraint_substitute(py::handle constraint, py::handle data, py::handle var_map) {
    py::object const_label = attr(constraint, "name");
    // A failing row is wrapped twice on purpose: the inner text names the row
    // (its forall values), this one the constraint, and it also covers errors
    // of unrolling the forall, which belong to no row. Callers match both.
    try {
        return expand_rows("constraint", constraint, const_label, data, var_map, row_sides);
    } catch (py::error_already_set& e) {
        py::object substitute_error = named("SubstituteError");
        if (!e.matches(substitute_error)) throw;
        zt::raise_chained(substitute_error.ptr(),
                          "In constraint `" + zt::format_text(const_label) + "`: " + zt::format_text(e.value()), e,
                          false);
    }
}

py::object penalty_substitute(py::handle penalty, py::handle data, py::handle var_map) {
    py::object pena_label = attr(penalty, "name");
    return expand_rows("penalty", penalty, pena_label, data, var_map,
                       [](py::handle owner) { return RowSides{{}, {}, attr(owner, "expression")}; });
}

// ---------------------------------------------------------------------------
// Fixed variables from simple constraints
// ---------------------------------------------------------------------------

py::object fixed_vars_from_simple_constraint(py::handle problem, py::handle instance_data) {
    py::object inputed_fixed_vars = attr(instance_data, "fixed_variables");
    py::dict non_simple_constraints;
    py::object it = iterate(items_of(attr(problem, "constraints")));
    while (py::object item = next_item(it)) {
        auto [label, constraint] = zt::unpack_pair(item);
        py::object fixed = named("convert_to_fixed_vars")(constraint, instance_data);
        if (fixed.is_none()) {
            non_simple_constraints[label] = constraint;
            continue;
        }
        py::object entries = iterate(items_of(fixed));
        while (py::object entry = next_item(entries)) {
            auto [var_label, fixed_var_value] = zt::unpack_pair(entry);
            const bool known = zt::contains(inputed_fixed_vars, var_label);
            // A simple constraint whose forall admits nothing fixes nothing. Its
            // name is not entered with an empty map: substitution reads a
            // scalar variable whose name is present as fixed and would then
            // find no value for it.
            if (!known) {
                Py_ssize_t size = PyObject_Length(fixed_var_value.ptr());
                if (size < 0) throw py::error_already_set();
                if (size == 0) continue;
            }
            // Values the instance data already hold are the user's input and
            // win over the model's simple constraints, per subscript tuple.
            if (known) attr(fixed_var_value, "update")(zt::getitem(inputed_fixed_vars, var_label));
            zt::setitem(inputed_fixed_vars, var_label, fixed_var_value);
        }
    }
    return py::make_tuple(inputed_fixed_vars, non_simple_constraints);
}

// ---------------------------------------------------------------------------
// Scans
// ---------------------------------------------------------------------------

void extend(py::handle list, py::handle more) { attr(list, "extend")(more); }

py::object get_ph_vars(py::handle problem) {
    py::object placeholder = attr(named("subs_expr"), "Placeholder");
    py::object ph_vars = attr(attr(problem, "objective"), "extract_type")(placeholder);
    zt::check_result_type(ph_vars, &PyList_Type, "list");
    py::object it = iterate(values_of(attr(problem, "constraints")));
    while (py::object constraint = next_item(it)) {
        py::object const_expr = row_expression(constraint);
        extend(ph_vars, attr(const_expr, "extract_type")(placeholder));
    }
    it = iterate(values_of(attr(problem, "penalties")));
    while (py::object penalty = next_item(it)) {
        extend(ph_vars, attr(attr(penalty, "expression"), "extract_type")(placeholder));
    }
    return ph_vars;
}

py::object extract_deci_var(py::handle predicate, py::handle expr) {
    py::object found = attr(expr, "extract")(predicate);
    zt::check_result_type(found, &PyList_Type, "list");
    return found;
}

py::object decision_variables(py::handle predicate, py::handle problem) {
    py::object variables = extract_deci_var(predicate, attr(problem, "objective"));
    py::object it = iterate(values_of(attr(problem, "constraints")));
    while (py::object constraint = next_item(it)) {
        extend(variables, extract_deci_var(predicate, row_expression(constraint)));
    }
    it = iterate(values_of(attr(problem, "penalties")));
    while (py::object penalty = next_item(it)) {
        extend(variables, extract_deci_var(predicate, attr(penalty, "expression")));
    }
    // First occurrence fixes a name's position, the last node of the name is kept.
    py::dict by_name;
    for (py::handle node : variables) by_name[attr(node, "name")] = node;
    return by_name;
}

py::object eval_deci_var_shape(py::handle problem, py::handle data) {
    py::object deci_vars = named("_decision_variables")(problem);
    py::dict deci_shape;
    // Shapes are evaluated against a registry of their own, so the
    // compilation's registry gains nothing here.
    py::object empty_var_map = named("VarRegistry")(py::dict(), 0, py::dict());
    py::object it = iterate(items_of(deci_vars));
    while (py::object item = next_item(it)) {
        auto [label, variable] = zt::unpack_pair(item);
        py::list shape_value;
        for (py::handle s : attr(variable, "shape")) {
            if (s.is_none()) {
                shape_value.append(py::none());
                continue;
            }
            py::object constant = attr(substitute(s, empty_var_map, data), "constant");
            shape_value.append(zt::steal_or_throw(PyNumber_Long(constant.ptr())));
        }
        deci_shape[label] = zt::steal_or_throw(PyList_AsTuple(shape_value.ptr()));
    }
    return deci_shape;
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

py::object compile_model(py::handle problem, py::handle instance, py::handle fixed_arg) {
    zt::check_arg_type(instance, &PyDict_Type, "instance");
    zt::check_arg_type(fixed_arg, &PyDict_Type, "fixed_variables", true);
    py::object fixed_variables = fixed_arg.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(fixed_arg);

    py::object substitutable_problem = named("convert_problem_to_substutitable")(problem);
    py::object ph_vars = named("_get_ph_vars")(substitutable_problem);
    py::list ph_names;
    for (py::handle p : ph_vars) ph_names.append(attr(p, "name"));

    py::object instance_data = zt::call_kw(named("InstanceData"), instance, fixed_variables, ph_names,
                                           "indices"_kw = py::dict());
    py::object var_map = zt::call_kw(named("VarRegistry"), py::dict(), "var_num"_kw = 0,
                                     "integer_bound"_kw = py::dict());

    auto [fixed_vars, non_simple_constraint] = zt::unpack_pair(
        named("fixed_vars_from_simple_constraint")(substitutable_problem, instance_data));
    zt::setattr(instance_data, zt::intern("fixed_variables"), fixed_vars);

    py::object objective;
    try {
        objective = substitute(attr(substitutable_problem, "objective"), var_map, instance_data);
    } catch (py::error_already_set& e) {
        py::object substitute_error = named("SubstituteError");
        if (!e.matches(substitute_error)) throw;
        // Callers rely on this text exactly as written.
        zt::raise_chained(substitute_error.ptr(), "In objective: " + zt::format_text(e.value()), e, false);
    }

    py::dict constraint;
    py::object it = iterate(items_of(non_simple_constraint));
    while (py::object item = next_item(it)) {
        auto [const_label, constraint_expr] = zt::unpack_pair(item);
        constraint[const_label] = named("constraint_substitute")(constraint_expr, instance_data, var_map);
    }

    py::dict penalty;
    it = iterate(items_of(attr(substitutable_problem, "penalties")));
    while (py::object item = next_item(it)) {
        auto [pena_label, penalty_expr] = zt::unpack_pair(item);
        penalty[pena_label] = named("penalty_substitute")(penalty_expr, instance_data, var_map);
    }

    py::object sense = attr(substitutable_problem, "sense");
    py::object shapes = named("eval_deci_var_shape")(substitutable_problem, instance_data);
    return zt::call_kw(named("CompiledInstance"), "sense"_kw = sense, "objective"_kw = objective,
                       "constraint"_kw = constraint, "penalty"_kw = penalty, "var_map"_kw = var_map,
                       "data"_kw = instance_data, "problem"_kw = substitutable_problem, "deci_var_shape"_kw = shapes);
}

const char* kCompileModelDoc =
    "compile_model(problem, instance, fixed_variables=None)\n--\n\n"
    "Compile a problem and its instance data into a compiled instance.\n\n"
    "Args:\n"
    "    problem (zt.Problem): The problem to compile.\n"
    "    instance (dict[str, np.ndarray | list | int | float]): The instance data to compile.\n"
    "    fixed_variables (typ.Optional[dict[str, dict[tuple[int, ...], float]]]): The fixed variables. "
    "Defaults to None.\n\n"
    "Returns:\n"
    "    CompiledInstance: The compiled instance.";

const char* kFixedVarsDoc =
    "fixed_vars_from_simple_constraint(problem, instance_data)\n--\n\n"
    "Extract fixed variables from simple constraints.\n\n"
    "A simple constraint is one that can be turned into fixed variables: a constraint on x[0] with the "
    "value 1 becomes the map of x with the subscript tuple (0,) set to 1. The fixed variables already in "
    "the instance data take precedence over simple constraints, because they are the user's input while "
    "a simple constraint is only part of the model.\n\n"
    "Args:\n"
    "    problem (Problem): The problem to compile.\n"
    "    instance_data (InstanceData): The instance data.\n\n"
    "Returns:\n"
    "    typ.Tuple[dict[str, dict[tuple[int, ...], float]], dict[str, Constraint]]: The fixed variables and "
    "the constraints that are not simple.";

}  // namespace

PYBIND11_MODULE(compile, m) {
    m.doc() = "compile_model: compiles a zentara problem with its instance data into a CompiledInstance.";
    // Kept for callers, who rely on them exactly as written (not used here).
    m.attr("typ") = py::module_::import("typing");
    m.attr("np") = py::module_::import("numpy");
    m.attr("zt") = py::module_::import("zentara");
    py::module_ core = py::module_::import("zentara_transpiler.core");
    m.attr("VarRegistry") = core.attr("VarRegistry");
    m.attr("InstanceData") = core.attr("InstanceData");
    m.attr("SubstituteError") = py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError");
    py::module_ substitute_pkg = py::module_::import("zentara_transpiler.core.substitute");
    m.attr("subs_expr") = substitute_pkg.attr("substitutable_expr");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("SubstitutedExpression") = substitute_pkg.attr("SubstitutedExpression");
    m.attr("CompiledInstance") =
        py::module_::import("zentara_transpiler.core.compile.compiled_problem").attr("CompiledInstance");
    py::module_ model = py::module_::import("zentara_transpiler.core.compile.make_substitutable");
    // Callers rely on these names exactly as written (misspelling included); only the first is used here.
    for (const char* name : {"convert_problem_to_substutitable", "Problem", "Constraint", "CustomPenalty"})
        m.attr(name) = model.attr(name);
    m.attr("convert_to_fixed_vars") =
        py::module_::import("zentara_transpiler.core.compile.simple_constraint").attr("convert_to_fixed_vars");
    m.attr(
        "unroll_forall") = py::module_::import("zentara_transpiler.core.compile.unroll_forall").attr("unroll_forall");

    // The predicate of the scan for decision variables, made once and owned by
    // the function that uses it: it looks the class up through the module
    // namespace at every call.
    py::object is_deci_var = zt::make_function(
        Signature("<lambda>", {"x"}),
        [](const Args& a) -> py::object {
            return py::bool_(is_instance(a[0], attr(named("subs_expr"), "DecisionVariable")));
        },
        m);

    zt::def_function(
        m, Signature("compile_model", {"problem", "instance", "fixed_variables"}, 3, 2),
        [](const Args& a) { return compile_model(a[0], a[1], a.get_or(2, py::none())); }, kCompileModelDoc);
    zt::def_function(
        m, Signature("fixed_vars_from_simple_constraint", {"problem", "instance_data"}),
        [](const Args& a) { return fixed_vars_from_simple_constraint(a[0], a[1]); }, kFixedVarsDoc);
    zt::def_function(m, Signature("constraint_substitute", {"constraint", "data", "var_map"}),
                     [](const Args& a) { return constraint_substitute(a[0], a[1], a[2]); });
    zt::def_function(m, Signature("penalty_substitute", {"penalty", "data", "var_map"}),
                     [](const Args& a) { return penalty_substitute(a[0], a[1], a[2]); });
    zt::def_function(m, Signature("eval_deci_var_shape", {"problem", "data"}),
                     [](const Args& a) { return eval_deci_var_shape(a[0], a[1]); });
    zt::def_function(m, Signature("_decision_variables", {"problem"}),
                     [](const Args& a) { return decision_variables(a.captured(0), a[0]); }, nullptr, {is_deci_var});
    zt::def_function(m, Signature("_get_ph_vars", {"problem"}), [](const Args& a) { return get_ph_vars(a[0]); });
    module_names = zt::ModuleNames::create(m, {});
}
