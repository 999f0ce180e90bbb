// zentara_transpiler.core.decode.evaluate: the values of a compiled instance's
// objective, constraint rows and penalty rows on samples, and the violations
// and penalty totals that `evaluate` condenses them into.
//
// Collaborators (`compute_value`, `calc_expr`, `eval_constraint`,
// `CalculatedExpression`, `np`, `zt`, `subs_expr`, `sum`) are looked up in the
// module's namespace at every use, so rebinding one is honoured; the native
// path stands in for them only while each is the module's own.
#include "decode/fast_evaluation.hpp"
#include "decode/instance_plan.hpp"
#include "decode/violation.hpp"
#include "interop/args.hpp"
#include "interop/classes.hpp"
#include "interop/module_names.hpp"
#include "interop/numpy_types.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::items_of;
using zt::iterate;
using zt::next_item;

// This module's names, and those of `compute_value`'s module, whose private
// `_compute_value` the public one calls. Made at import, never freed.
zt::ModuleNames* names = nullptr;
const zt::ModuleNames* value_names = nullptr;  // compute_value's own record
// numpy's float64, the type of the violations numpy's sum gives.
py::handle float64;

// label -> forall tuple -> value of every row of `rows_by_label`, each row
// through the namespace's `compute_value`.
py::dict evaluate_rows(py::handle sample, py::handle rows_by_label) {
    py::dict result;
    py::object labels = iterate(items_of(rows_by_label));
    while (py::object item = next_item(labels)) {
        auto [label, rows] = zt::unpack_pair(item);
        py::dict values;
        zt::setitem(result, label, values);
        py::object it = iterate(items_of(rows));
        while (py::object row = next_item(it)) {
            auto [forall, poly] = zt::unpack_pair(row);
            zt::setitem(values, forall, names->get("compute_value")(sample, poly));
        }
    }
    return result;
}

py::object eval_constraint(py::handle sample, py::handle compiled) {
    zt::check_arg_type(sample, &PyDict_Type, "sample");
    return evaluate_rows(sample, attr(compiled, "constraint"));
}

py::object calc_expr(py::handle sample, py::handle compiled) {
    zt::check_arg_type(sample, &PyDict_Type, "sample");
    py::object objective = names->get("compute_value")(sample, attr(compiled, "objective"));
    py::object constraint = names->get("eval_constraint")(sample, compiled);
    py::object penalty = evaluate_rows(sample, attr(compiled, "penalty"));
    py::dict kwargs;
    kwargs["objective"] = objective;
    kwargs["constraint"] = constraint;
    kwargs["penalty"] = penalty;
    py::object cls = names->get("CalculatedExpression");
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

// One sample's violation of one constraint label (decode/violation.hpp),
// with numpy and the label's kind read from the namespace where they are used.
py::object violation(py::handle compiled, py::handle label, py::handle row_values) {
    auto equal = [&] {
        py::object kind = attr(attr(zt::getitem(attr(attr(compiled, "problem"), "constraints"), label), "condition"),
                               "kind");
        py::object equal = attr(attr(names->get("subs_expr"), "ConstraintKind"), "EQUAL");
        return zt::truth(zt::steal_or_throw(PyObject_RichCompare(kind.ptr(), equal.ptr(), Py_EQ)));
    };
    // An evaluation keeps a NaN row in the sum, so it reports the violation it could not measure.
    return zt::decode::numpy_label_violation([] { return names->get("np"); }, row_values, equal,
                                             zt::decode::NonPositiveRows::SetToZero);
}

py::object penalty_total(py::handle row_values) { return names->get("sum")(row_values, py::int_(0)); }

// One sample through calc_expr, recorded in the lists `evaluate` builds.
void evaluate_one(py::handle compiled, py::handle sample, py::list& objective_values, py::dict& violations,
                  py::dict& penalties) {
    py::object result = names->get("calc_expr")(sample, compiled);
    objective_values.append(attr(result, "objective"));
    py::object rows = iterate(items_of(attr(result, "constraint")));
    while (py::object item = next_item(rows)) {
        auto [label, row_values] = zt::unpack_pair(item);
        zt::decode::append_to_label(violations, label, violation(compiled, label, values_list(row_values)));
    }
    rows = iterate(items_of(attr(result, "penalty")));
    while (py::object item = next_item(rows)) {
        auto [label, row_values] = zt::unpack_pair(item);
        zt::decode::append_to_label(penalties, label, penalty_total(values_list(row_values)));
    }
}

// Whether the native path may stand in for calc_expr: every collaborator it
// replaces is the module's own.
bool collaborators_are_own() {
    return names->all_own({"calc_expr", "eval_constraint", "compute_value", "CalculatedExpression", "np", "np.array",
                           "np.abs", "np.sum", "sum", "subs_expr", "subs_expr.ConstraintKind",
                           "subs_expr.ConstraintKind.EQUAL"}) &&
           value_names->is_own("_compute_value");
}

py::object evaluate(py::handle samples, py::handle compiled) {
    py::list objective_values;
    py::dict violations = empty_lists(attr(compiled, "constraint"));
    py::dict penalties = empty_lists(attr(compiled, "penalty"));

    zt::decode::EvaluationModule module;
    module.collaborators_are_own = collaborators_are_own;
    module.evaluate_sample = [&](py::handle sample) {
        evaluate_one(compiled, sample, objective_values, violations, penalties);
    };
    module.violation = [&](py::handle label, py::handle row_values) { return violation(compiled, label, row_values); };
    module.penalty_total = penalty_total;
    module.float64 = float64;
    zt::decode::evaluate_samples(compiled, samples, module, objective_values, violations, penalties);

    py::object np = names->get("np");
    py::dict array_kwargs;
    array_kwargs["dtype"] = attr(np, "float64");
    py::object objective = zt::steal_or_throw(
        PyObject_Call(attr(np, "array").ptr(), py::make_tuple(objective_values).ptr(), array_kwargs.ptr()));
    py::dict kwargs;
    kwargs["objective"] = objective;
    kwargs["constraint_violations"] = violations;
    kwargs["penalty"] = penalties;
    py::object evaluation = attr(names->get("zt"), "Evaluation");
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

// The parameter `compield_problem` is spelt as callers rely on, misspelling included.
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
    py::module_ value_module = py::module_::import("zentara_transpiler.core.decode.compute_value");
    m.attr("compute_value") = value_module.attr("compute_value");

    const char* rows = "dict[str, dict[tuple[int, ...], float]]";
    zt::make_dataclass(m, "CalculatedExpression", {{"objective", "float"}, {"constraint", rows}, {"penalty", rows}},
                       "The values of one sample.\n\n"
                       "Attributes:\n"
                       "    objective (float): The objective's value.\n"
                       "    constraint (dict[str, dict[tuple[int, ...], float]]): The value of every constraint row.\n"
                       "    penalty (dict[str, dict[tuple[int, ...], float]]): The value of every penalty row.");

    zt::def_function(
        m, Signature("calc_expr", {"sample", "compiled_problem"}), [](const Args& a) { return calc_expr(a[0], a[1]); },
        kCalcExprDoc);
    // The parameter `compield_problem` is spelt as callers rely on, misspelling included.
    zt::def_function(
        m, Signature("eval_constraint", {"sample", "compield_problem"}),
        [](const Args& a) { return eval_constraint(a[0], a[1]); }, kEvalConstraintDoc);
    zt::def_function(
        m, Signature("evaluate", {"samples", "compiled_problem"}), [](const Args& a) { return evaluate(a[0], a[1]); },
        kEvaluateDoc);

    names = zt::ModuleNames::create(
        m, {"calc_expr", "eval_constraint", "compute_value", "CalculatedExpression", "np", "np.array", "np.abs",
            "np.sum", "sum", "subs_expr", "subs_expr.ConstraintKind", "subs_expr.ConstraintKind.EQUAL"});
    value_names = &zt::ModuleNames::of("zentara_transpiler.core.decode.compute_value");
    float64 = zt::numpy_types().float64;
    // The classes as they are now, before any caller could rebind them, and the
    // caches, loaded before any loop could meet a first use (which imports
    // modules, and so runs Python code).
    zt::decode::own_classes();
}
