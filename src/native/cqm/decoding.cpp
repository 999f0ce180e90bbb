#include "cqm/decoding.hpp"

#include "cqm/builder.hpp"
#include "cqm/dimod.hpp"

namespace zt::cqm {

using namespace pybind11::literals;

namespace {

// The record's feasibility column. dimod answers a model without variables
// with a sample set that has neither samples nor an "is_feasible" field:
// without samples there is nothing to read, and the column is empty. A
// sample set with samples must have the field.
py::object feasibility_column(py::handle record, py::ssize_t rows) {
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
    py::object zt_record = attr(zt_module, "Record")("solution"_a = decoded.solution,
                                                     "num_occurrences"_a = occurrences);

    py::dict violations;
    std::vector<py::object> lists;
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
        for (; py::object entry = next_item(entries); ++index) {
            if (zt::truth(entry)) {
                for (const py::object& list : lists) {
                    if (PyList_Append(list.ptr(), zero.ptr()) < 0) throw py::error_already_set();
                }
                continue;
            }
            py::dict sample = rebuild_sample(compiled, attr(zt_record, "solution"), py::int_(index));
            add_violations(module.names, compiled, sample, violations);
        }
    }

    py::object energy = getitem(record, py::str("energy"));
    py::object objective = is_minimization(module.names, compiled)
                               ? getitem(record, py::str("energy"))
                               : call_in_place(PyNumber_Multiply, py::int_(-1), getitem(record, py::str("energy")));
    py::object evaluation = attr(zt_module, "Evaluation")("energy"_a = attr(energy, "tolist")(),
                                                          "objective"_a = attr(objective, "tolist")(),
                                                          "constraint_violations"_a = violations);
    return attr(zt_module, "SampleSet")("record"_a = zt_record, "evaluation"_a = evaluation,
                                        "measuring_time"_a = attr(zt_module, "MeasuringTime")());
}

}  // namespace zt::cqm
