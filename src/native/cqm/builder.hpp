// The work of DimodBuilder: the constrained model of a compiled instance, and
// its objective with weighted custom penalties.
#pragma once

#include "interop/module_names.hpp"

namespace zt::cqm {

// The kind of the constraint `label`: `problem.constraints[label].condition.kind`.
py::object constraint_kind(py::handle compiled, py::handle label);

// Whether the compiled problem's sense is the `MINIMIZE` of `ProblemSense` as
// `names` (the exporting module's record) binds it.
bool is_minimization(const ModuleNames& names, py::handle compiled);

// The DimodBuilder of `compiled`: every constraint row, penalty and the
// objective as dimod models. The collaborators (`_expr_conversion`,
// `subs_expr`, `ProblemSense`, `DimodBuilder`) are read from `names`, the
// exporting module's record, where they are used.
py::object transpile_as_dimod_cqm(const ModuleNames& names, py::handle compiled);

// The builder's constrained model with its objective set: the objective plus
// each custom penalty named in `penalty_weight` (a dict, or None) times its
// weight.
py::object get_model(py::handle self, py::handle penalty_weight);

}  // namespace zt::cqm
