/*
 * Turns a dimod sample set into a zt.SampleSet. Columns come from the sample set's variables and
 * solutions are decoded from its record. One violation list per constraint label is prepared in
 * label order. append_violations_natively fills them when it can. Otherwise feasible rows get 0.0
 * for every constraint, and each infeasible row's sample is rebuilt and checked through
 * add_violations. Energies go into the evaluation as they are, and objective values are the
 * energies, negated for maximization.
 */
#include "cqm/decoding.hpp"

#include "cqm/builder.hpp"
#include "cqm/dimod.hpp"
#include "interop/call.hpp"

namespace zt::cqm {

using namespace zt::literals;

namespace {

// The record's feasibility column. dimod answers a model without variables
// with a sample set that has neither samples nor an "is_feasible" field:
// without samples there is nothing to read, and the column is empty. A
// sample set with samples must have the field.
py::object feasibility_column(py::handle record, py::ssize_t rows) {
    // A missing field shows as ValueError or KeyError; only when the record has no rows is that
    // read as an empty column, and every other error propagates.
    try {
        return getitem(record, py::str("is_feasible"));
    } catch (py::error_already_set& e) {
        if (rows > 0 || !(e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError))) throw;
        return py::list();
    }
}

}  // namespace

py::object decode_from_cqm_result(const DecodingModule& module, py::handle self, py::handle sampleset) {
    std::vector<Column> columns = read_columns(attr(sampleset, "variables"));
    py::object compiled = attr(self, "compiled_problem");
    py::object record = attr(sampleset, "record");
    Decoded decoded = decode_solutions(module.names, record, attr(compiled, "deci_var_shape"), columns);

    py::object zt_module = module.names.get("zt");
    py::object occurrences = attr(getitem(record, py::str("num_occurrences")), "tolist")();
    py::object zt_record = zt::call_kw(attr(zt_module, "Record"), "solution"_kw = decoded.solution,
                                       "num_occurrences"_kw = occurrences);

    py::dict violations;
    std::vector<py::object> lists;
    // The lists are created in the iteration order of `compiled.constraint`, and `lists` keeps
    // them in that same order as `violations`.
    py::object labels = iterate(attr(compiled, "constraint"));
    while (py::object label = next_item(labels)) {
        py::list list;
        zt::setitem(violations, label, list);
        lists.push_back(list);
    }
    py::object feasible = feasibility_column(record, decoded.rows);
    if (!append_violations_natively(module, compiled, zt_record, decoded, columns, feasible, violations, lists)) {
        py::object zero = py::float_(0.0);
        py::object entries = iterate(feasible);
        Py_ssize_t index = 0;
        // `index` counts record rows, so an infeasible entry rebuilds the sample of that same row
        // of the decoded solution.
        for (; py::object entry = next_item(entries); ++index) {
            if (zt::truth(entry)) {
                for (const py::object& list : lists) {
                    // PyList_Append returns a negative value with a Python error set, which is
                    // rethrown here.
                    if (PyList_Append(list.ptr(), zero.ptr()) < 0) throw py::error_already_set();
                }
                continue;
            }
            py::dict sample = rebuild_sample(compiled, attr(zt_record, "solution"), py::int_(index));
            add_violations(module.names, compiled, sample, violations);
        }
    }

    py::object energy = getitem(record, py::str("energy"));
    // Energy for minimization and -energy otherwise, undoing the -1 applied to the objective when
    // the model was built.
    py::object objective = is_minimization(module.names, compiled)
                               ? getitem(record, py::str("energy"))
                               : call_in_place(PyNumber_Multiply, py::int_(-1), getitem(record, py::str("energy")));
    py::object evaluation = zt::call_kw(attr(zt_module, "Evaluation"), "energy"_kw = attr(energy, "tolist")(),
                                        "objective"_kw = attr(objective, "tolist")(),
                                        "constraint_violations"_kw = violations);
    return zt::call_kw(attr(zt_module, "SampleSet"), "record"_kw = zt_record, "evaluation"_kw = evaluation,
                       "measuring_time"_kw = attr(zt_module, "MeasuringTime")());
}

}  // namespace zt::cqm
