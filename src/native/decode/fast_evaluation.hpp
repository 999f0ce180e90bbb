// `evaluate` over samples of plain numbers, evaluated natively in place of the
// module's per-sample reading (`calc_expr`) wherever nothing a caller can
// observe differs.
#pragma once

#include "interop/py.hpp"

#include <functional>

namespace zt::decode {

// What the module that binds `evaluate` supplies: its own reading, which the
// native path stands in for and falls back to, and whether it may stand in.
// Only the module reads its namespace; each function looks its collaborators
// up where the module's own reading does.
struct EvaluationModule {
    // Whether every collaborator the native path replaces is still the module's own.
    std::function<bool()> collaborators_are_own;
    // One sample (a dict) through the module's reading, recorded in the lists.
    std::function<void(py::handle sample)> evaluate_sample;
    // A constraint label's violation, a penalty label's total, from the row
    // values of one sample (a list), as the module's reading computes them.
    std::function<py::object(py::handle label, py::handle row_values)> violation;
    std::function<py::object(py::handle row_values)> penalty_total;
    // numpy's float64, the type of the violations numpy's sum gives.
    py::handle float64;
};

// Appends `value` to the list `lists[label]`.
void append_to_label(py::handle lists, py::handle label, py::handle value);

// Evaluates every sample of `samples` on `compiled`, in order, appending per
// sample its objective value to `objective_values`, each constraint label's
// violation to the list of `violations` under that label and each penalty
// label's total to that of `penalties`: natively where it may stand in, through
// `module.evaluate_sample` for every other sample.
void evaluate_samples(py::handle compiled, py::handle samples, const EvaluationModule& module,
                      py::list& objective_values, py::dict& violations, py::dict& penalties);

}  // namespace zt::decode
