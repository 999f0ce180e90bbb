#include "cqm/bulk.hpp"

#include "cqm/dimod.hpp"
#include "cqm/literals.hpp"
#include "decode/plain.hpp"
#include "interop/call.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>

namespace zt::cqm {

using namespace zt::literals;

namespace {

// A coefficient as the double dimod scales by; false for a value whose
// product with a model is not a plain scaling.
bool coefficient_value(py::handle value, double& out) {
    if (PyFloat_CheckExact(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    if (!zt::is_instance(value, dimod_classes().number)) return false;
    out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        // dimod raises its own error for it on the way through its arithmetic.
        PyErr_Clear();
        return false;
    }
    return true;
}

// A constant added to a model's offset; plain ints and floats only.
bool constant_value(py::handle value, double& out) {
    if (PyFloat_CheckExact(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return false;
    out = static_cast<double>(v);
    return true;
}

bool add_term(const std::int64_t* factors, std::size_t n, double coeff, const std::vector<VarType>& types,
              ModelSum& sum) {
    Product product;
    if (multiply_out(factors, n, types, product) != ProductStatus::Ok) return false;
    sum.add_product(product, coeff);
    return true;
}

// Plain int and float coefficients and constant only: converting any other
// number runs Python code, which could change the terms being walked.
bool all_plain(const zt::Poly& poly) {
    for (const zt::Term& t : poly.terms.terms()) {
        if (t.coeff.is_obj()) return false;
    }
    return !poly.constant.is_obj();
}

double plain_value(const zt::Num& value) {
    return value.is_int() ? static_cast<double>(value.as_int()) : value.as_float();
}

bool sum_native(const zt::Poly& poly, const std::vector<VarType>& types, ModelSum& sum) {
    for (const zt::Term& t : poly.terms.terms()) {
        if (!add_term(t.key.begin(), t.key.size(), plain_value(t.coeff), types, sum)) return false;
    }
    sum.add_offset(plain_value(poly.constant));
    return true;
}

// The same through `coeff` and `constant` as Python gives them.
bool sum_python(py::handle expr, const std::vector<VarType>& types, ModelSum& sum) {
    std::vector<std::int64_t> factors;
    py::object terms = iterate(items_of(attr(expr, "coeff")));
    while (py::object item = next_item(terms)) {
        auto [keys, value] = zt::unpack_pair(item);
        if (!PyTuple_CheckExact(keys.ptr())) return false;
        const Py_ssize_t n = PyTuple_GET_SIZE(keys.ptr());
        factors.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* k = PyTuple_GET_ITEM(keys.ptr(), i);
            if (!PyLong_CheckExact(k)) return false;
            int overflow = 0;
            factors[i] = PyLong_AsLongLongAndOverflow(k, &overflow);
            if (overflow) return false;
        }
        double coeff = 0.0;
        if (!coefficient_value(value, coeff) || !add_term(factors.data(), factors.size(), coeff, types, sum)) {
            return false;
        }
    }
    double constant = 0.0;
    if (!constant_value(attr(expr, "constant"), constant)) return false;
    sum.add_offset(constant);
    return true;
}

// Sums the polynomial `expr` into `sum`; false when it needs dimod's arithmetic.
bool sum_expression(py::handle expr, const std::vector<VarType>& types, ModelSum& sum) {
    // Python may hold (and have changed) the coefficient dict: then it is the
    // polynomial, read as Python reads it.
    if (const zt::SubstitutedExpr* native = zt::decode::native_expr(expr)) {
        if (!native->coeff_dict && all_plain(native->poly)) return sum_native(native->poly, types, sum);
    }
    return sum_python(expr, types, sum);
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

// Interactions go in slices of at most as many as the model has variables:
// the limit of `add_quadratic_from_arrays` in the pinned dimod (cqm/dimod.hpp).
void add_interactions(py::handle data, const ModelSum& sum) {
    const std::size_t total = sum.quad_bias().size();
    if (total == 0) return;
    py::object add = attr(data, "add_quadratic_from_arrays");
    py::array_t<std::int64_t> rows = to_array(sum.quad_row()), cols = to_array(sum.quad_col());
    py::array_t<double> biases = to_array(sum.quad_bias());
    const std::size_t step = sum.variables().size();
    for (std::size_t start = 0; start < total; start += step) {
        py::object slice = steal_or_throw(
            PySlice_New(py::int_(start).ptr(), py::int_(std::min(total, start + step)).ptr(), nullptr));
        add(getitem(rows, slice), getitem(cols, slice), getitem(biases, slice));
    }
}

// A new dimod.QuadraticModel holding `sum`: its variables are added under
// their positions and relabelled, so that the biases go in as arrays, through
// the model's `data` (the pinned dimod's, cqm/dimod.hpp).
py::object to_model(const ModelSum& sum, const Variables& vars) {
    const DimodClasses& dimod = dimod_classes();
    py::object qm = dimod.quadratic_model();
    py::object data = attr(qm, "data");
    const auto& order = sum.variables();
    if (!order.empty()) {
        py::object add_variable = attr(data, "add_variable");
        py::dict labels;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::int64_t v = order[i];
            if (vars.types()[v] == VarType::Binary) {
                add_variable(dimod.vartype_binary);
            } else {
                zt::call_kw(add_variable, dimod.vartype_integer, py::none(), "lower_bound"_kw = vars.lower(v),
                            "upper_bound"_kw = vars.upper(v));
            }
            zt::setitem(labels, py::int_(i), vars.label(v));
        }
        attr(data, "add_linear_from_array")(to_array(sum.linear()));
        add_interactions(data, sum);
        attr(data, "relabel_variables")(labels);
    }
    zt::setattr(data, zt::intern("offset"), py::float_(sum.offset()));
    return qm;
}

}  // namespace

Converter::Converter(Variables& vars, py::object conversion, bool own)
    : vars_(vars), conversion_(std::move(conversion)), own_(own) {
    bulk_ = own_ && vars_.index();
    if (bulk_) {
        row_.emplace(vars_.types().size());
        total_.emplace(vars_.types().size());
    }
}

py::object Converter::convert(py::handle expr) {
    if (bulk_) {
        row_->clear();
        if (sum_expression(expr, vars_.types(), *row_)) return to_model(*row_, vars_);
    }
    return call(expr);
}

py::object Converter::convert_sum(py::handle rows) {
    if (bulk_ && sum_rows(rows)) return to_model(*total_, vars_);
    py::object total = zt::call_kw(dimod_classes().quadratic_model, "offset"_kw = 0.0);
    py::object it = iterate(attr(rows, "values")());
    while (py::object row = next_item(it)) total = call_in_place(PyNumber_InPlaceAdd, total, call(row));
    return total;
}

bool Converter::sum_rows(py::handle rows) {
    total_->clear();
    py::object it = iterate(attr(rows, "values")());
    while (py::object row = next_item(it)) {
        row_->clear();
        if (!sum_expression(row, vars_.types(), *row_)) return false;
        total_->add_model(*row_);
    }
    return true;
}

py::object Converter::call(py::handle expr) {
    if (own_) return literal_conversion(expr, vars_.models());
    return conversion_(expr, vars_.models());
}

}  // namespace zt::cqm
