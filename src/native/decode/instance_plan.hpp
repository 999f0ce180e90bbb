// The polynomials of a compiled instance, read once for native evaluation.
//
// A plan is made only where reading the instance natively is what Python's
// reading of it gives and runs no caller code: the instance, its problem, its
// constraints and their conditions are of the system's own classes (read
// through their instance attributes), row maps are exact dicts, and every
// polynomial is our own SubstitutedExpression.
#pragma once

#include "decode/batch.hpp"

#include <vector>

namespace zt::decode {

// The system's own classes whose objects a plan reads; loaded once (with
// load_caches), at the import of each module that plans: loading releases the
// GIL.
struct OwnClasses {
    py::object compiled_instance, problem, constraint, condition, kind, equal, var_registry;
};
const OwnClasses& own_classes();

// One polynomial: the object (held while it is read), its native terms, and
// either its flattened form or, without terms, its constant, which is then
// its value.
struct RowPlan {
    py::object owner;
    const SubstitutedExpr* poly = nullptr;
    FlatPoly flat;
    py::object constant;
};

struct LabelPlan {
    py::object label;
    bool equal = false;      // constraints: the label's kind is EQUAL
    bool all_terms = true;   // every row has terms (so every row value is a float)
    std::vector<RowPlan> rows;
};

class InstancePlan {
public:
    // Reads the objective (`with_objective`), the constraint rows and (with
    // `with_penalties`) the penalty rows of `compiled`. With `flatten` the
    // polynomials go into `batch`; without, rows with terms keep only their
    // native terms, to be walked when evaluated. False when the instance
    // cannot be read natively; the plan is then unusable.
    bool plan(py::handle compiled, bool with_objective, bool with_penalties, bool flatten);

    BatchPlan batch;
    RowPlan objective;
    std::vector<LabelPlan> constraints;
    std::vector<LabelPlan> penalties;

private:
    bool plan_poly(py::handle obj, RowPlan& row, bool flatten);
    bool plan_rows(py::handle compiled, const char* field, std::vector<LabelPlan>& out, bool constraints, bool flatten);
};

// `obj.name`, or null (with the error cleared) when reading it fails; the
// Python reading then reads it again and raises where it should.
py::object try_attr(py::handle obj, const char* name);

}  // namespace zt::decode
