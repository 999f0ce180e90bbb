/*
 * Computes a constraint label's violation on one sample. sample_violation copies sample b's row
 * values out of the flat values (row r at r * n + b). When every row has terms, label_violation
 * compacts and sums them natively, and only a finite total is returned, wrapped in the given
 * float64 type. Any other case builds the row list with row_values and hands it to the caller's
 * numpy route.
 */
#include "decode/violation.hpp"

#include <cmath>

namespace zt::decode {

// Kept rows are moved to the front of `rows` in place, and kept never passes the read position.
// Example: {2, -1, NaN} keeps only {2} under LeftOut, and becomes {2, 0, NaN} under SetToZero,
// which sums to NaN.
double label_violation(std::vector<double>& rows, bool equal, NonPositiveRows rule) {
    std::size_t kept = 0;
    for (double v : rows) {
        if (equal) {
            rows[kept++] = std::fabs(v);
        } else if (v > 0) {
            rows[kept++] = v;
        } else if (rule == NonPositiveRows::SetToZero) {
            rows[kept++] = v <= 0 ? 0.0 : v;  // NaN stays
        }
    }
    return numpy_sum(rows.data(), kept);
}

py::object numpy_label_violation(const std::function<py::object()>& np, py::handle row_values,
                                 const std::function<bool()>& equal, NonPositiveRows rule) {
    py::object values = attr(np(), "array")(row_values);
    if (equal()) {
        values = attr(np(), "abs")(values);
    } else if (rule == NonPositiveRows::SetToZero) {
        // Rows <= 0 are overwritten with 0.0 through a boolean mask, so the array keeps its
        // length.
        py::object mask = steal_or_throw(PyObject_RichCompare(values.ptr(), py::int_(0).ptr(), Py_LE));
        setitem(values, mask, py::float_(0.0));
    } else {
        py::object positive = steal_or_throw(PyObject_RichCompare(values.ptr(), py::int_(0).ptr(), Py_GT));
        values = getitem(values, positive);
    }
    return attr(np(), "sum")(values);
}

py::list row_values(const LabelPlan& label, const std::vector<double>& values, std::size_t b, std::size_t n) {
    const std::size_t count = label.rows.size();
    py::list out(count);
    for (std::size_t r = 0; r < count; ++r) {
        const RowPlan& row = label.rows[r];
        py::object v = row.flat.has_terms ? py::float_(values[r * n + b]) : row.constant;
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), v.release().ptr());
    }
    return out;
}

py::object sample_violation(const LabelPlan& label, const std::vector<double>& values, std::size_t b, std::size_t n,
                            NonPositiveRows rule, py::handle float64, std::vector<double>& rows,
                            const std::function<py::object(py::handle row_values)>& numpy_route) {
    if (label.all_terms) {
        rows.resize(label.rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = values[r * n + b];
        const double total = label_violation(rows, label.equal, rule);
        if (std::isfinite(total)) return py::reinterpret_borrow<py::object>(float64)(py::float_(total));
    }
    return numpy_route(row_values(label, values, b, n));
}

}  // namespace zt::decode
