// The sparse solutions of a dimod sample set's record, per decision variable
// of the compiled instance, and the samples rebuilt from them.
#pragma once

#include "interop/module_names.hpp"

#include <vector>

namespace zt::cqm {

// One column of the sample set: its variable's name and subscripts, and the
// decision variable (by position in `deci_var_shape`) it belongs to, or -1.
struct Column {
    py::object name;
    std::vector<py::object> subscripts;
    Py_ssize_t slot = -1;
};

// What the decoding of the record keeps: the solution map, and for measuring
// violations natively, which entries were stored (row-major, a copy of
// numpy's mask) and the array of their values in that order.
struct Decoded {
    py::dict solution;
    py::ssize_t rows = 0;
    py::ssize_t columns = 0;
    std::vector<char> stored;
    py::object values;  // the stored values, a one-dimensional array
};

// Every label is a pair of a name and an iterable subscript part; checked
// before anything is decoded.
std::vector<Column> read_columns(py::handle variables);

// The sparse solutions of every sample, read row by row from the record, so
// that solution k belongs to record row k. Values are the sample array's own
// elements, as the sample set hands them out.
// numpy is `np` as `names` (the decoding module's record) binds it.
Decoded decode_solutions(const ModuleNames& names, py::handle record, py::handle shapes, std::vector<Column>& columns);

// The sample of record row `index` rebuilt from the decoded solutions: variable
// index -> value of every stored entry.
py::dict rebuild_sample(py::handle compiled, py::handle solution, py::handle index);

}  // namespace zt::cqm
