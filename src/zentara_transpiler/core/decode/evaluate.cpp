// zentara_transpiler.core.decode.evaluate: the values of a compiled instance's
// objective, constraint rows and penalty rows on samples, and the violations
// and penalty totals that `evaluate` condenses them into.
//
// Collaborators (`compute_value`, `calc_expr`, `eval_constraint`,
// `CalculatedExpression`, `np`, `zt`, `subs_expr`) are looked up in the
// module's namespace at every use, so rebinding one is honoured.
#include "interop/args.hpp"
#include "interop/classes.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::global;
using zt::items_of;
using zt::iterate;
using zt::next_item;

// label -> forall tuple -> value of every row of `rows_by_label`, each row
// through the namespace's `compute_value`.
py::dict evaluate_rows(py::handle ns, py::handle sample, py::handle rows_by_label) {
    py::dict result;
    py::object labels = iterate(items_of(rows_by_label));
    while (py::object item = next_item(labels)) {
        auto [label, rows] = zt::unpack_pair(item);
        py::dict values;
        zt::setitem(result, label, values);
        py::object it = iterate(items_of(rows));
        while (py::object row = next_item(it)) {
            auto [forall, poly] = zt::unpack_pair(row);
            zt::setitem(values, forall, global(ns, "compute_value")(sample, poly));
        }
    }
    return result;
}

py::object eval_constraint(py::handle ns, py::handle sample, py::handle compiled) {
    zt::check_arg_type(sample, &PyDict_Type, "sample");
    return evaluate_rows(ns, sample, attr(compiled, "constraint"));
}

py::object calc_expr(py::handle ns, py::handle sample, py::handle compiled) {
    zt::check_arg_type(sample, &PyDict_Type, "sample");
    py::object objective = global(ns, "compute_value")(sample, attr(compiled, "objective"));
    py::object constraint = global(ns, "eval_constraint")(sample, compiled);
    py::object penalty = evaluate_rows(ns, sample, attr(compiled, "penalty"));
    py::dict kwargs;
    kwargs["objective"] = objective;
    kwargs["constraint"] = constraint;
    kwargs["penalty"] = penalty;
    py::object cls = global(ns, "CalculatedExpression");
    return zt::steal_or_throw(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// A new map with an empty list under every key of `mapping`, in its order.
py::dict empty_lists(py::handle mapping) {
    py::dict out;
    py::object keys = iterate(mapping);
    while (py::object key = next_item(keys)) zt::setitem(out, key, py::list());
    return out;
}

py::object values_list(py::handle mapping) {
    return zt::steal_or_throw(PySequence_List(attr(mapping, "values")().ptr()));
}

// One sample's violation of one constraint label: the sum of the absolute
// values of the rows for an equality, of their positive parts otherwise (a
// row holds left minus right of a less-or-equal comparison).
py::object violation(py::handle ns, py::handle compiled, py::handle label, py::handle row_values) {
    py::object np = global(ns, "np");
    py::object values = attr(np, "array")(values_list(row_values));
    py::object kind = attr(attr(zt::getitem(attr(attr(compiled, "problem"), "constraints"), label), "condition"), "kind");
    py::object equal = attr(attr(global(ns, "subs_expr"), "ConstraintKind"), "EQUAL");
    if (zt::truth(zt::steal_or_throw(PyObject_RichCompare(kind.ptr(), equal.ptr(), Py_EQ)))) {
        values = attr(global(ns, "np"), "abs")(values);
    } else {
        py::object mask = zt::steal_or_throw(PyObject_RichCompare(values.ptr(), py::int_(0).ptr(), Py_LE));
        zt::setitem(values, mask, py::float_(0.0));
    }
    return attr(global(ns, "np"), "sum")(values);
}

py::object penalty_total(py::handle row_values) {
    py::object builtin_sum = py::module_::import("builtins").attr("sum");
    return builtin_sum(values_list(row_values), py::int_(0));
}

void append(py::handle lists, py::handle label, py::handle value) {
    if (PyList_Append(zt::getitem(lists, label).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object evaluate(py::handle ns, py::handle samples, py::handle compiled) {
    py::list objective_values;
    py::dict violations = empty_lists(attr(compiled, "constraint"));
    py::dict penalties = empty_lists(attr(compiled, "penalty"));

    py::object it = iterate(samples);
    while (py::object element = next_item(it)) {
        py::object sample = zt::steal_or_throw(PyObject_CallOneArg((PyObject*)&PyDict_Type, element.ptr()));
        py::object result = global(ns, "calc_expr")(sample, compiled);
        objective_values.append(attr(result, "objective"));

        py::object rows = iterate(items_of(attr(result, "constraint")));
        while (py::object item = next_item(rows)) {
            auto [label, row_values] = zt::unpack_pair(item);
            append(violations, label, violation(ns, compiled, label, row_values));
        }
        rows = iterate(items_of(attr(result, "penalty")));
        while (py::object item = next_item(rows)) {
            auto [label, row_values] = zt::unpack_pair(item);
            append(penalties, label, penalty_total(row_values));
        }
    }

    py::object np = global(ns, "np");
    py::dict array_kwargs;
    array_kwargs["dtype"] = attr(np, "float64");
    py::object objective = zt::steal_or_throw(
        PyObject_Call(attr(np, "array").ptr(), py::make_tuple(objective_values).ptr(), array_kwargs.ptr()));
    py::dict kwargs;
    kwargs["objective"] = objective;
    kwargs["constraint_violations"] = violations;
    kwargs["penalty"] = penalties;
    py::object evaluation = attr(global(ns, "zt"), "Evaluation");
    return zt::steal_or_throw(PyObject_Call(evaluation.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

const char* kEvaluateDoc =
    "evaluate(samples, compiled_problem)\n--\n\n"
    "Evaluate samples against a compiled instance.\n\n"
    "Args:\n"
    "    samples (typ.Iterable[dict[int, int | float]]): The samples; each element is copied with dict().\n"
    "    compiled_problem (CompiledInstance): The compiled instance.\n\n"
    "Returns:\n"
    "    zt.Evaluation: Per sample the objective value (a float64 array), per constraint label the "
    "violation and per penalty label the total of its rows.";

const char* kCalcExprDoc =
    "calc_expr(sample, compiled_problem)\n--\n\n"
    "The values of the objective, every constraint row and every penalty row on one sample.\n\n"
    "Returns:\n"
    "    CalculatedExpression: The values.";

const char* kEvalConstraintDoc =
    "eval_constraint(sample, compield_problem)\n--\n\n"
    "The value of every constraint row on one sample: label -> forall index tuple -> value.";

}  // namespace

PYBIND11_MODULE(evaluate, m) {
    m.doc() = "Evaluation of samples against a compiled instance.";
    m.attr("np") = py::module_::import("numpy");
    m.attr("zt") = py::module_::import("zentara");
    m.attr("CompiledInstance") = py::module_::import("zentara_transpiler.core").attr("CompiledInstance");
    m.attr("subs_expr") = py::module_::import("zentara_transpiler.core.substitute").attr("substitutable_expr");
    m.attr("compute_value") =
        py::module_::import("zentara_transpiler.core.decode.compute_value").attr("compute_value");

    const char* rows = "dict[str, dict[tuple[int, ...], float]]";
    zt::make_dataclass(m, "CalculatedExpression", {{"objective", "float"}, {"constraint", rows}, {"penalty", rows}},
                       "The values of one sample.\n\n"
                       "Attributes:\n"
                       "    objective (float): The objective's value.\n"
                       "    constraint (dict[str, dict[tuple[int, ...], float]]): The value of every constraint row.\n"
                       "    penalty (dict[str, dict[tuple[int, ...], float]]): The value of every penalty row.");

    py::handle ns = py::object(m.attr("__dict__")).release();
    zt::def_function(m, Signature("evaluate", {"samples", "compiled_problem"}),
                     [ns](const Args& a) { return evaluate(ns, a[0], a[1]); }, kEvaluateDoc);
    zt::def_function(m, Signature("calc_expr", {"sample", "compiled_problem"}),
                     [ns](const Args& a) { return calc_expr(ns, a[0], a[1]); }, kCalcExprDoc);
    zt::def_function(m, Signature("eval_constraint", {"sample", "compield_problem"}),
                     [ns](const Args& a) { return eval_constraint(ns, a[0], a[1]); }, kEvalConstraintDoc);
}
