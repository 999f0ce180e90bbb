#include "decode/fast_evaluation.hpp"

#include "decode/instance_plan.hpp"
#include "decode/violation.hpp"

namespace zt::decode {

void append_to_label(py::handle lists, py::handle label, py::handle value) {
    if (PyList_Append(getitem(lists, label).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

namespace {

py::object copy_sample(py::handle element) {
    return zt::steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), element.ptr()));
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
    FastEvaluation(py::handle compiled, const EvaluationModule& module, py::list& objective_values,
                   py::dict& violations, py::dict& penalties)
        : compiled_(compiled),
          module_(module),
          objective_values_(objective_values),
          violations_(violations),
          penalties_(penalties) {}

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
                usable_ = module_.collaborators_are_own() && plan(sequence);
                planned = true;
            }
            py::object copy;
            if (usable_ && (sequence ? add_to_block(element, copy) : evaluate_single(element, copy))) {
                if (block_.full()) flush();
                continue;
            }
            flush();
            if (!copy) copy = copy_sample(element);
            module_.evaluate_sample(copy);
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
        PlainSample sample;
        if (!dict || !sample.read(dict)) return false;
        std::vector<double> objective(1);
        auto value = [&](const RowPlan& row, double* out) {
            if (!row.flat.has_terms) return true;
            std::optional<double> v = plain_value(*row.poly, sample);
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
            std::size_t rows = 1;  // the objective's
            for (const auto* labels : {&plan_.constraints, &plan_.penalties})
                for (const LabelPlan& l : *labels) rows += l.rows.size();
            block_.reset(plan_.batch.width(), SampleBlock::stride_for(plan_.batch.width(), rows));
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
            if (constraints) {
                // A NaN row stays in the sum: see NonPositiveRows.
                entry = sample_violation(label, values[l], b, n, NonPositiveRows::SetToZero, module_.float64,
                                         row_buffer_,
                                         [&](py::handle rows) { return module_.violation(label.label, rows); });
            } else if (label.all_terms) {
                row_buffer_.resize(count);
                for (std::size_t r = 0; r < count; ++r) row_buffer_[r] = values[l][r * n + b];
                entry = native_penalty_total();
            } else {
                entry = module_.penalty_total(row_values(label, values[l], b, n));
            }
            append_to_label(constraints ? violations_ : penalties_, label.label, entry);
        }
    }

    py::object native_penalty_total() {
        if (row_buffer_.empty()) return py::int_(0);
        return py::float_(builtin_float_sum(row_buffer_.data(), row_buffer_.size()));
    }

    py::handle compiled_;
    const EvaluationModule& module_;
    py::list& objective_values_;
    py::dict& violations_;
    py::dict& penalties_;

    bool usable_ = false;
    InstancePlan plan_;
    SampleBlock block_;
    std::vector<double> row_buffer_;
};

}  // namespace

void evaluate_samples(py::handle compiled, py::handle samples, const EvaluationModule& module,
                      py::list& objective_values, py::dict& violations, py::dict& penalties) {
    FastEvaluation(compiled, module, objective_values, violations, penalties).run(samples);
}

}  // namespace zt::decode
