// zentara_transpiler.core.decode.evaluate: the values of a compiled instance's
// objective, constraint rows and penalty rows on samples, and the violations
// and penalty totals that `evaluate` condenses them into.
//
// Collaborators (`compute_value`, `calc_expr`, `eval_constraint`,
// `CalculatedExpression`, `np`, `zt`, `subs_expr`, `sum`) are looked up in the
// module's namespace at every use, so rebinding one is honoured; the native
// path stands in for them only while each is the module's own.
#include "decode/instance_plan.hpp"
#include "decode/violation.hpp"
#include "interop/args.hpp"
#include "interop/classes.hpp"
#include "interop/module_names.hpp"

#include <algorithm>
#include <cmath>

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::items_of;
using zt::iterate;
using zt::next_item;
using zt::decode::LabelPlan;
using zt::decode::RowPlan;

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

// One sample's violation of one constraint label: the sum of the absolute
// values of the rows for an equality, of their positive parts otherwise (a
// row holds left minus right of a less-or-equal comparison).
py::object violation(py::handle compiled, py::handle label, py::handle row_values) {
    py::object values = attr(names->get("np"), "array")(row_values);
    py::object kind = attr(attr(zt::getitem(attr(attr(compiled, "problem"), "constraints"), label), "condition"),
                           "kind");
    py::object equal = attr(attr(names->get("subs_expr"), "ConstraintKind"), "EQUAL");
    if (zt::truth(zt::steal_or_throw(PyObject_RichCompare(kind.ptr(), equal.ptr(), Py_EQ)))) {
        values = attr(names->get("np"), "abs")(values);
    } else {
        py::object mask = zt::steal_or_throw(PyObject_RichCompare(values.ptr(), py::int_(0).ptr(), Py_LE));
        zt::setitem(values, mask, py::float_(0.0));
    }
    return attr(names->get("np"), "sum")(values);
}

py::object penalty_total(py::handle row_values) { return names->get("sum")(row_values, py::int_(0)); }

void append(py::handle lists, py::handle label, py::handle value) {
    if (PyList_Append(zt::getitem(lists, label).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// One sample through calc_expr, recorded in the lists `evaluate` builds.
void evaluate_one(py::handle compiled, py::handle sample, py::list& objective_values, py::dict& violations,
                  py::dict& penalties) {
    py::object result = names->get("calc_expr")(sample, compiled);
    objective_values.append(attr(result, "objective"));
    py::object rows = iterate(items_of(attr(result, "constraint")));
    while (py::object item = next_item(rows)) {
        auto [label, row_values] = zt::unpack_pair(item);
        append(violations, label, violation(compiled, label, values_list(row_values)));
    }
    rows = iterate(items_of(attr(result, "penalty")));
    while (py::object item = next_item(rows)) {
        auto [label, row_values] = zt::unpack_pair(item);
        append(penalties, label, penalty_total(values_list(row_values)));
    }
}

py::object copy_sample(py::handle element) {
    return zt::steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), element.ptr()));
}

// Whether the native path may stand in for calc_expr: every collaborator it
// replaces is the module's own.
bool collaborators_are_own() {
    return names->all_own({"calc_expr", "eval_constraint", "compute_value", "CalculatedExpression", "np", "np.array",
                           "np.abs", "np.sum", "sum", "subs_expr", "subs_expr.ConstraintKind",
                           "subs_expr.ConstraintKind.EQUAL"}) &&
           value_names->is_own("_compute_value");
}

// A list or tuple of (int, value) tuples: copying it into a dict runs no code
// of the caller's.
bool plain_pairs(py::handle element) {
    PyObject* e = element.ptr();
    if (!PyList_CheckExact(e) && !PyTuple_CheckExact(e)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(e);
    PyObject** items = PySequence_Fast_ITEMS(e);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        if (!PyLong_CheckExact(key) && !PyBool_Check(key)) return false;
    }
    return true;
}

// `evaluate` over samples of plain numbers, evaluated natively. It is used
// only where nothing a caller can observe differs from calc_expr per sample:
// the collaborators are the module's own, the compiled instance is of the
// system's own classes with native polynomials of plain numbers, and every
// sample is evaluated on the instance as it stands when calc_expr would read
// it. Samples of a list or tuple are read ahead in blocks (nothing of the
// caller's runs between them) and evaluated on polynomials flattened once;
// samples of any other iterable are evaluated one by one on the native terms,
// read again after each step of the iteration. Every other sample takes
// calc_expr.
class FastEvaluation {
public:
    FastEvaluation(py::handle compiled, py::list& objective_values, py::dict& violations, py::dict& penalties)
        : compiled_(compiled), objective_values_(objective_values), violations_(violations), penalties_(penalties) {}

    void run(py::handle samples) {
        const bool sequence = PyList_CheckExact(samples.ptr()) || PyTuple_CheckExact(samples.ptr());
        py::object it = sequence ? py::object() : iterate(samples);
        Py_ssize_t position = 0;
        bool planned = false;
        while (py::object element = next_sample(samples, it, position)) {
            // Iterating anything but a list or tuple may run the caller's
            // code, which may change the compiled instance: read it again.
            if (!sequence || !planned) {
                flush();
                usable_ = collaborators_are_own() && plan(sequence);
                planned = true;
            }
            py::object copy;
            if (usable_ && (sequence ? add_to_block(element, copy) : evaluate_single(element, copy))) {
                if (block_.full()) flush();
                continue;
            }
            flush();
            if (!copy) copy = copy_sample(element);
            evaluate_one(compiled_, copy, objective_values_, violations_, penalties_);
            planned = false;  // calc_expr and its collaborators may run caller code
            zt::check_signals();
        }
        flush();
    }

private:
    static py::object next_sample(py::handle samples, py::handle it, Py_ssize_t& position) {
        if (!it) {
            // The length is read at every step, as the list iterator does.
            if (position >= PySequence_Fast_GET_SIZE(samples.ptr())) return py::object();
            return py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(samples.ptr(), position++));
        }
        return next_item(it);
    }

    // The dict to read a sample from: the element itself when it is an exact
    // dict, else a copy when making it runs no caller code (`copy` keeps it).
    static PyObject* plain_dict(py::handle element, py::object& copy) {
        if (PyDict_CheckExact(element.ptr())) return element.ptr();
        if (!plain_pairs(element)) return nullptr;
        copy = copy_sample(element);
        return copy.ptr();
    }

    bool add_to_block(py::handle element, py::object& copy) {
        PyObject* dict = plain_dict(element, copy);
        return dict && block_.add(dict, plan_.batch);
    }

    // Evaluates one sample on the native terms as they stand now and records
    // it; false (nothing recorded) when a number is not plain.
    bool evaluate_single(py::handle element, py::object& copy) {
        PyObject* dict = plain_dict(element, copy);
        zt::decode::PlainSample sample;
        if (!dict || !sample.read(dict)) return false;
        std::vector<double> objective(1);
        auto value = [&](const RowPlan& row, double* out) {
            if (!row.flat.has_terms) return true;
            std::optional<double> v = zt::decode::plain_value(*row.poly, sample);
            if (v) *out = *v;
            return v.has_value();
        };
        if (!value(plan_.objective, objective.data())) return false;
        std::vector<std::vector<double>> constraint_values, penalty_values;
        for (auto [labels, values] :
             {std::pair{&plan_.constraints, &constraint_values}, {&plan_.penalties, &penalty_values}}) {
            for (const LabelPlan& label : *labels) {
                std::vector<double>& row_values = values->emplace_back(label.rows.size());
                for (std::size_t r = 0; r < label.rows.size(); ++r)
                    if (!value(label.rows[r], &row_values[r])) return false;
            }
        }
        record(objective, constraint_values, penalty_values, 1);
        return true;
    }

    bool plan(bool flatten) {
        if (!plan_.plan(compiled_, true, true, flatten)) return false;
        if (flatten) {
            // A block holds as many samples as keep the sample table and the
            // row values within a few megabytes.
            std::size_t rows = 1;
            for (const auto* labels : {&plan_.constraints, &plan_.penalties})
                for (const LabelPlan& l : *labels) rows += l.rows.size();
            const std::size_t per_sample = (plan_.batch.width() + rows) * sizeof(double);
            const std::size_t stride = std::clamp<std::size_t>((std::size_t{8} << 20) / per_sample, 1, 64);
            block_.reset(plan_.batch.width(), stride);
        }
        return true;
    }

    // Evaluates the block of samples on the flattened polynomials and records
    // them in order.
    void flush() {
        const std::size_t n = block_.size();
        if (n == 0) return;
        std::vector<double> objective(n);
        if (plan_.objective.flat.has_terms)
            plan_.batch.evaluate(plan_.objective.flat, block_.table(), block_.stride(), n, objective.data());
        std::vector<std::vector<double>> constraint_values = evaluate_rows(plan_.constraints, n);
        std::vector<std::vector<double>> penalty_values = evaluate_rows(plan_.penalties, n);
        block_.clear();
        record(objective, constraint_values, penalty_values, n);
        zt::check_signals();
    }

    // Per label, the values of its rows: row r of sample b at [r * n + b].
    std::vector<std::vector<double>> evaluate_rows(const std::vector<LabelPlan>& labels, std::size_t n) const {
        std::vector<std::vector<double>> out;
        out.reserve(labels.size());
        for (const LabelPlan& label : labels) {
            std::vector<double>& values = out.emplace_back(label.rows.size() * n);
            for (std::size_t r = 0; r < label.rows.size(); ++r) {
                if (label.rows[r].flat.has_terms)
                    plan_.batch.evaluate(label.rows[r].flat, block_.table(), block_.stride(), n, values.data() + r * n);
            }
        }
        return out;
    }

    // Records `n` samples, each as evaluate records one: its objective value,
    // then every constraint label's violation, then every penalty label's total.
    void record(const std::vector<double>& objective, const std::vector<std::vector<double>>& constraint_values,
                const std::vector<std::vector<double>>& penalty_values, std::size_t n) {
        for (std::size_t b = 0; b < n; ++b) {
            objective_values_.append(plan_.objective.flat.has_terms ? py::float_(objective[b])
                                                                    : plan_.objective.constant);
            record_labels(plan_.constraints, constraint_values, b, n, true);
            record_labels(plan_.penalties, penalty_values, b, n, false);
        }
    }

    void record_labels(const std::vector<LabelPlan>& labels, const std::vector<std::vector<double>>& values,
                       std::size_t b, std::size_t n, bool constraints) {
        for (std::size_t l = 0; l < labels.size(); ++l) {
            const LabelPlan& label = labels[l];
            const std::size_t count = label.rows.size();
            py::object entry;
            if (label.all_terms) {
                row_buffer_.resize(count);
                for (std::size_t r = 0; r < count; ++r) row_buffer_[r] = values[l][r * n + b];
                entry = constraints ? native_violation(label, values[l], b, n) : native_penalty_total();
            } else {
                py::list row_values = rows_list(label, values[l], b, n);
                entry = constraints ? violation(compiled_, label.label, row_values) : penalty_total(row_values);
            }
            append(constraints ? violations_ : penalties_, label.label, entry);
        }
    }

    // The row values of sample b as calc_expr gives them: floats for rows
    // with terms, the constant of a row without.
    static py::list rows_list(const LabelPlan& label, const std::vector<double>& values, std::size_t b, std::size_t n) {
        const std::size_t count = label.rows.size();
        py::list row_values(count);
        for (std::size_t r = 0; r < count; ++r) {
            const RowPlan& row = label.rows[r];
            py::object v = row.flat.has_terms ? py::float_(values[r * n + b]) : row.constant;
            PyList_SET_ITEM(row_values.ptr(), r, v.release().ptr());
        }
        return row_values;
    }

    // The violation of float rows: numpy's sum of their absolute values, or
    // of the rows with those not above 0 set to 0.0 (NaN stays). A sum that
    // is not finite may be one numpy reports (an overflow warns, or raises
    // under np.errstate): numpy sums it then.
    py::object native_violation(const LabelPlan& label, const std::vector<double>& values, std::size_t b,
                                std::size_t n) {
        const double total = zt::decode::label_violation(row_buffer_, label.equal,
                                                         zt::decode::NonPositiveRows::SetToZero);
        if (!std::isfinite(total)) return violation(compiled_, label.label, rows_list(label, values, b, n));
        return py::reinterpret_borrow<py::object>(float64)(py::float_(total));
    }

    py::object native_penalty_total() {
        if (row_buffer_.empty()) return py::int_(0);
#if PY_VERSION_HEX < 0x030C0000
        return py::float_(zt::decode::builtin_float_sum(row_buffer_.data(), row_buffer_.size()));
#else
        // Later interpreters sum floats with compensation: ask the builtin.
        py::list row_values;
        for (double v : row_buffer_) row_values.append(py::float_(v));
        return penalty_total(row_values);
#endif
    }

    py::handle compiled_;
    py::list& objective_values_;
    py::dict& violations_;
    py::dict& penalties_;

    bool usable_ = false;
    zt::decode::InstancePlan plan_;
    zt::decode::SampleBlock block_;
    std::vector<double> row_buffer_;
};

py::object evaluate(py::handle samples, py::handle compiled) {
    py::list objective_values;
    py::dict violations = empty_lists(attr(compiled, "constraint"));
    py::dict penalties = empty_lists(attr(compiled, "penalty"));

    FastEvaluation fast(compiled, objective_values, violations, penalties);
    fast.run(samples);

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

// Callers rely on this name exactly as written, misspelling included.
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
    // Callers rely on this name exactly as written, misspelling included.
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
    float64 = py::object(py::module_::import("numpy").attr("float64")).release();  // kept for the process
    // The classes as they are now, before any caller could rebind them, and the
    // caches, loaded before any loop could meet a first use (which releases the GIL).
    zt::decode::own_classes();
}
