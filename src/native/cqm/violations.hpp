// The constraint violations of a decoded sample set's infeasible samples:
// through the decoding module's `eval_constraint` and numpy, or measured
// natively where that gives the same values and runs no caller code.
#pragma once

#include "cqm/solutions.hpp"

#include <functional>
#include <vector>

namespace zt::cqm {

// What the module that decodes supplies: its record of names, read where each
// is used (`np`, `zt`, `eval_constraint`, `subs_expr`, `ProblemSense`), and
// whether every collaborator the native measure stands in for is still the
// modules' own (asked where the measure starts).
struct DecodingModule {
    const ModuleNames& names;
    std::function<bool()> collaborators_are_own;
};

// Appends one infeasible sample's violation of every constraint label.
void add_violations(const ModuleNames& names, py::handle compiled, py::handle sample, py::handle violations);

// Appends every record row's violations, in record order: a feasible row's
// 0.0 to every list of `all_lists` (the lists of `violations`, in its order),
// an infeasible row's violation to the list of each of its labels, measured
// natively. False, with nothing appended, when the native measure cannot
// stand in: the caller then measures every row through `add_violations`.
bool append_violations_natively(const DecodingModule& module, py::handle compiled, py::handle zt_record,
                                Decoded& decoded, const std::vector<Column>& columns, py::handle feasible,
                                py::handle violations, const std::vector<py::object>& all_lists);

}  // namespace zt::cqm
