// dimod (and the numpy and `numbers` classes) as the CQM export uses them.
//
// The export relies on two things of the dimod it is pinned to (dimod==0.12.24
// in pyproject.toml; `scripts/pins.py` prints the pins) beyond the documented
// model API. Both are used only in cqm/bulk.cpp, and the tests of the export
// compare every model with the one dimod's own arithmetic builds, so a dimod
// that changes either fails them:
//  - a QuadraticModel's `data`, the model underneath it, whose
//    `add_variable(vartype, label, lower_bound=, upper_bound=)`,
//    `add_linear_from_array`, `add_quadratic_from_arrays`,
//    `relabel_variables` and `offset` fill a model from arrays in one call
//    each instead of one Python call per term;
//  - `add_quadratic_from_arrays` refuses a call holding more interactions
//    than the model has variables (it compares the two lengths), so
//    interactions go in slices of at most that many.
#pragma once

#include "interop/py.hpp"

namespace zt::cqm {

// Looked up once, at the import of the module that exports (before any caller
// could rebind them), and kept for the life of the process.
struct DimodClasses {
    py::object quadratic_model;
    py::object constrained_model;
    py::object binary;
    py::object integer;
    py::object vartype_binary;
    py::object vartype_integer;
    py::object number;  // numbers.Number
    py::object numpy;   // numpy itself, for the decoding's own conversions
    py::object ndarray;
    py::object float64;
};
const DimodClasses& dimod_classes();

// `op(a, b)` of the interpreter's number protocol (dimod's model arithmetic).
py::object call_in_place(binaryfunc op, py::handle a, py::handle b);

}  // namespace zt::cqm
