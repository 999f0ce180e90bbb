// zentara_transpiler.core.dimod.as_dimod: the dimod constrained quadratic model
// of a compiled instance (DimodBuilder, transpile_as_dimod_cqm), its objective
// with weighted custom penalties (get_model) and the decoding of dimod sample
// sets (decode_from_cqm_result).
//
// Models are built in bulk: the terms of each polynomial are summed natively
// with the arithmetic dimod's model operations would apply (cqm/model_sum.hpp)
// and handed to dimod as arrays, one model per polynomial. A polynomial that
// this cannot reproduce exactly (an unknown index, a product dimod refuses, a
// coefficient or constant of an unusual type) goes through dimod's own model
// arithmetic instead, so that it gives the same model or the same error.
//
// Collaborators (`_expr_conversion`, `DimodBuilder`, `eval_constraint`, `zt`,
// `np`, `subs_expr`, `ProblemSense`) are looked up in the module's namespace
// at every call, so rebinding one is honoured; a native path stands in for one
// only while it is the module's own.
#include "cqm/model_sum.hpp"
#include "decode/instance_plan.hpp"
#include "decode/violation.hpp"
#include "interop/args.hpp"
#include "interop/classes.hpp"
#include "interop/module_names.hpp"
#include "poly/substituted.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace py = pybind11;
using namespace pybind11::literals;
using zt::Args;
using zt::Signature;
using zt::cqm::ModelSum;
using zt::cqm::Product;
using zt::cqm::ProductStatus;
using zt::cqm::VarType;

namespace {

using zt::attr;
using zt::getitem;
using zt::items_of;
using zt::iterate;
using zt::next_item;
using zt::steal_or_throw;

// This module's names, and those whose own functions `eval_constraint` calls
// (evaluate's `compute_value`, compute_value's `_compute_value`): a native
// path stands in for them only while each is the module's own. Made at
// import, never freed.
zt::ModuleNames* names = nullptr;
// The records evaluate and compute_value made at their own import.
const zt::ModuleNames* evaluate_names = nullptr;
const zt::ModuleNames* value_names = nullptr;

// dimod's and numpy's classes, looked up once at import and kept for the life
// of the process.
struct Handles {
    py::handle quadratic_model;
    py::handle constrained_model;
    py::handle binary;
    py::handle integer;
    py::handle vartype_binary;
    py::handle vartype_integer;
    py::handle number;  // numbers.Number
    py::handle substituted_type;
    py::handle numpy;  // numpy itself, for the decoding's own conversions
    py::handle ndarray;
    py::handle float64;
};
Handles H;

py::object call_in_place(binaryfunc op, py::handle a, py::handle b) { return steal_or_throw(op(a.ptr(), b.ptr())); }

// ---------------------------------------------------------------------------
// dimod's model arithmetic, as the conversion is written term by term.

py::object literal_conversion(py::handle expr, py::handle var_map) {
    py::object qm = py::reinterpret_borrow<py::object>(H.quadratic_model)();
    py::object terms = iterate(items_of(attr(expr, "coeff")));
    while (py::object item = next_item(terms)) {
        auto [keys, coeff_value] = zt::unpack_pair(item);
        py::object term = py::reinterpret_borrow<py::object>(H.quadratic_model)("offset"_a = 1);
        py::object factors = iterate(keys);
        while (py::object k = next_item(factors)) {
            term = call_in_place(PyNumber_InPlaceMultiply, term, getitem(var_map, k));
        }
        qm = call_in_place(PyNumber_InPlaceAdd, qm, call_in_place(PyNumber_Multiply, term, coeff_value));
    }
    return call_in_place(PyNumber_InPlaceAdd, qm, attr(expr, "constant"));
}

// ---------------------------------------------------------------------------
// The registry's instances as dimod variables.

struct Instance {
    py::object index;
    py::object label;  // (name, subscript tuple)
    py::object model;  // the one-variable model; a binary one is made on first need
    bool integer;
};

class Variables {
public:
    void add(py::object index, py::object label, py::object model, py::object lower, py::object upper) {
        const bool integer = static_cast<bool>(model);
        instances_.push_back({std::move(index), std::move(label), std::move(model), integer});
        bounds_.emplace_back(std::move(lower), std::move(upper));
    }

    // Index tables for the bulk path; false when some index is not a small
    // non-negative int (a registry read back from a hand-made serialised form).
    bool index() {
        const std::size_t limit = 8 * instances_.size() + 64;
        std::size_t size = 0;
        std::vector<std::size_t> at;
        at.reserve(instances_.size());
        for (const Instance& inst : instances_) {
            if (!PyLong_CheckExact(inst.index.ptr())) return false;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(inst.index.ptr(), &overflow);
            if (overflow || v < 0 || static_cast<unsigned long long>(v) >= limit) return false;
            at.push_back(static_cast<std::size_t>(v));
            size = std::max(size, at.back() + 1);
        }
        types_.assign(size, VarType::Absent);
        labels_.assign(size, py::object());
        lower_.assign(size, py::object());
        upper_.assign(size, py::object());
        // A repeated index takes the last instance, as the map of models does.
        for (std::size_t i = 0; i < at.size(); ++i) {
            types_[at[i]] = instances_[i].integer ? VarType::Integer : VarType::Binary;
            labels_[at[i]] = instances_[i].label;
            lower_[at[i]] = bounds_[i].first;
            upper_[at[i]] = bounds_[i].second;
        }
        return true;
    }

    // variable index -> one-variable model, in registry order.
    py::dict& models() {
        if (!models_) {
            py::dict out;
            for (Instance& inst : instances_) {
                if (!inst.model) inst.model = py::reinterpret_borrow<py::object>(H.binary)(inst.label);
                zt::setitem(out, inst.index, inst.model);
            }
            models_ = std::move(out);
        }
        return *models_;
    }

    const std::vector<VarType>& types() const { return types_; }
    const py::object& label(std::int64_t index) const { return labels_[index]; }
    const py::object& lower(std::int64_t index) const { return lower_[index]; }
    const py::object& upper(std::int64_t index) const { return upper_[index]; }

private:
    std::vector<Instance> instances_;
    std::vector<std::pair<py::object, py::object>> bounds_;
    std::vector<VarType> types_;
    std::vector<py::object> labels_, lower_, upper_;
    std::optional<py::dict> models_;
};

// Step 1 of the transpilation: one variable per registered instance, an
// integer one (with its bounds, as the registry holds them) for a name that
// has bounds.
Variables read_variables(py::handle registry) {
    Variables vars;
    py::object bounds = attr(registry, "integer_bound");
    py::object names = iterate(items_of(attr(registry, "var_map")));
    while (py::object item = next_item(names)) {
        auto [name, instances] = zt::unpack_pair(item);
        const bool integer = zt::contains(bounds, name);
        py::object it = iterate(items_of(instances));
        while (py::object entry = next_item(it)) {
            auto [subscripts, index] = zt::unpack_pair(entry);
            py::object label = py::make_tuple(name, subscripts);
            if (!integer) {
                vars.add(index, label, py::object(), py::object(), py::object());
                continue;
            }
            py::object bound = getitem(getitem(bounds, name), subscripts);
            py::object lower = attr(bound, "lower");
            py::object upper = attr(bound, "upper");
            py::object model = py::reinterpret_borrow<py::object>(H.integer)(label, "lower_bound"_a = lower,
                                                                             "upper_bound"_a = upper);
            vars.add(index, label, model, lower, upper);
        }
    }
    return vars;
}

// ---------------------------------------------------------------------------
// Bulk conversion.

// A coefficient as the double dimod scales by; false for a value whose
// product with a model is not a plain scaling.
bool coefficient_value(py::handle value, double& out) {
    if (PyFloat_CheckExact(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    if (!zt::is_instance(value, H.number)) return false;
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
    if (zt::cqm::multiply_out(factors, n, types, product) != ProductStatus::Ok) return false;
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
    if (Py_TYPE(expr.ptr()) == reinterpret_cast<PyTypeObject*>(H.substituted_type.ptr())) {
        const auto& native = expr.cast<const zt::SubstitutedExpr&>();
        if (!native.coeff_dict && all_plain(native.poly)) return sum_native(native.poly, types, sum);
    }
    return sum_python(expr, types, sum);
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

// dimod refuses a call of add_quadratic_from_arrays that holds more
// interactions than the model has variables (it compares the length with the
// variable count), so the interactions go in slices of at most that many.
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
// their positions and relabelled, so that the biases go in as arrays.
py::object to_model(const ModelSum& sum, const Variables& vars) {
    py::object qm = py::reinterpret_borrow<py::object>(H.quadratic_model)();
    py::object data = attr(qm, "data");
    const auto& order = sum.variables();
    if (!order.empty()) {
        py::object add_variable = attr(data, "add_variable");
        py::dict labels;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::int64_t v = order[i];
            if (vars.types()[v] == VarType::Binary) {
                add_variable(H.vartype_binary);
            } else {
                add_variable(H.vartype_integer, py::none(), "lower_bound"_a = vars.lower(v),
                             "upper_bound"_a = vars.upper(v));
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

// Converts polynomials of one transpilation: in bulk while the module's own
// `_expr_conversion` is in place, through the bound one otherwise.
class Converter {
public:
    Converter(Variables& vars, py::object conversion, bool own)
        : vars_(vars), conversion_(std::move(conversion)), own_(own) {
        bulk_ = own_ && vars_.index();
        if (bulk_) {
            row_.emplace(vars_.types().size());
            total_.emplace(vars_.types().size());
        }
    }

    py::object convert(py::handle expr) {
        if (bulk_) {
            row_->clear();
            if (sum_expression(expr, vars_.types(), *row_)) return to_model(*row_, vars_);
        }
        return call(expr);
    }

    // The sum of the converted rows, on top of the model with offset 0.0.
    py::object convert_sum(py::handle rows) {
        if (bulk_ && sum_rows(rows)) return to_model(*total_, vars_);
        py::object total = py::reinterpret_borrow<py::object>(H.quadratic_model)("offset"_a = 0.0);
        py::object it = iterate(attr(rows, "values")());
        while (py::object row = next_item(it)) total = call_in_place(PyNumber_InPlaceAdd, total, call(row));
        return total;
    }

private:
    bool sum_rows(py::handle rows) {
        total_->clear();
        py::object it = iterate(attr(rows, "values")());
        while (py::object row = next_item(it)) {
            row_->clear();
            if (!sum_expression(row, vars_.types(), *row_)) return false;
            total_->add_model(*row_);
        }
        return true;
    }

    py::object call(py::handle expr) {
        if (own_) return literal_conversion(expr, vars_.models());
        return conversion_(expr, vars_.models());
    }

    Variables& vars_;
    py::object conversion_;
    bool own_ = false;  // `conversion_` is the module's own `_expr_conversion`
    bool bulk_ = false;
    std::optional<ModelSum> row_, total_;
};

// ---------------------------------------------------------------------------
// transpile_as_dimod_cqm

py::object constraint_kind(py::handle compiled, py::handle label) {
    py::object constraint = getitem(attr(attr(compiled, "problem"), "constraints"), label);
    return attr(attr(constraint, "condition"), "kind");
}

bool is_minimization(py::handle compiled) {
    py::object minimize = attr(names->get("ProblemSense"), "MINIMIZE");
    return attr(attr(compiled, "problem"), "sense").equal(minimize);
}

void add_constraints(py::handle compiled, py::handle cqm, Converter& converter) {
    static const std::pair<const char*, int> kComparisons[] = {
        {"EQUAL", Py_EQ}, {"LESSTHANEQUAL", Py_LE}, {"GREATERTHANEQUAL", Py_GE}};
    py::object zero = py::int_(0);
    py::object underscore = py::str("_");
    py::object labels = iterate(items_of(attr(compiled, "constraint")));
    while (py::object item = next_item(labels)) {
        auto [label, rows] = zt::unpack_pair(item);
        py::object it = iterate(items_of(rows));
        while (py::object row = next_item(it)) {
            auto [subs, cons] = zt::unpack_pair(row);
            py::object const_expr = converter.convert(cons);
            py::object kind = constraint_kind(compiled, label);
            py::object kinds = attr(names->get("subs_expr"), "ConstraintKind");
            std::optional<int> op;
            for (const auto& [member, comparison] : kComparisons) {
                if (kind.equal(attr(kinds, member))) {
                    op = comparison;
                    break;
                }
            }
            // Callers rely on this text exactly as written.
            if (!op) zt::raise(PyExc_ValueError, "unknown condition");
            py::object comparison = steal_or_throw(PyObject_RichCompare(const_expr.ptr(), zero.ptr(), *op));
            py::object text = call_in_place(PyNumber_Add, call_in_place(PyNumber_Add, label, underscore),
                                            py::str(subs));
            attr(cqm, "add_constraint")(comparison, "label"_a = text);
        }
    }
}

py::object transpile_as_dimod_cqm(py::handle compiled) {
    Variables vars = read_variables(attr(compiled, "var_map"));
    py::object conversion = names->get("_expr_conversion");
    Converter converter(vars, conversion, names->is_own("_expr_conversion"));
    py::object cqm = py::reinterpret_borrow<py::object>(H.constrained_model)();
    add_constraints(compiled, cqm, converter);

    py::dict penalties;
    py::object it = iterate(items_of(attr(compiled, "penalty")));
    while (py::object item = next_item(it)) {
        auto [label, rows] = zt::unpack_pair(item);
        zt::setitem(penalties, label, converter.convert_sum(rows));
    }

    py::object objective = converter.convert(attr(compiled, "objective"));
    if (!is_minimization(compiled)) objective = call_in_place(PyNumber_InPlaceMultiply, objective, py::int_(-1));
    return names->get("DimodBuilder")(compiled, cqm, objective, penalties);
}

py::object expr_conversion(py::handle expr, py::handle var_map) {
    zt::check_arg_type(var_map, &PyDict_Type, "var_map");
    return literal_conversion(expr, var_map);
}

// ---------------------------------------------------------------------------
// DimodBuilder.get_model

py::object get_model(py::handle self, py::handle penalty_weight) {
    zt::check_arg_type(penalty_weight, &PyDict_Type, "penalty_weight", true);
    py::object weights = penalty_weight.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(penalty_weight);
    py::object model = attr(self, "_model");
    // Callers rely on this name exactly as written, misspelling included.
    py::object penalties = attr(self, "custome_penalties");
    if (py::len(penalties) == 0) {
        attr(model, "set_objective")(attr(self, "_objective"));
        return model;
    }
    py::object objective = attr(attr(self, "_objective"), "copy")();
    py::object it = iterate(items_of(weights));
    while (py::object item = next_item(it)) {
        auto [label, weight] = zt::unpack_pair(item);
        py::object weighted = call_in_place(PyNumber_Multiply, weight, getitem(penalties, label));
        objective = call_in_place(PyNumber_InPlaceAdd, objective, weighted);
    }
    attr(model, "set_objective")(objective);
    return model;
}

// ---------------------------------------------------------------------------
// DimodBuilder.decode_from_cqm_result

// One column of the sample set: its variable's name and subscripts, and the
// decision variable (by position in `deci_var_shape`) it belongs to, or -1.
struct Column {
    py::object name;
    std::vector<py::object> subscripts;
    Py_ssize_t slot = -1;
};

// Every label is a pair of a name and an iterable subscript part; checked
// before anything is decoded.
std::vector<Column> read_columns(py::handle variables) {
    std::vector<Column> columns;
    py::object it = iterate(variables);
    while (py::object label = next_item(it)) {
        auto [name, subscripts] = zt::unpack_pair(label);
        Column column{name, {}};
        py::object subs = iterate(subscripts);
        while (py::object s = next_item(subs)) column.subscripts.push_back(s);
        columns.push_back(std::move(column));
    }
    return columns;
}

// A decision variable of `deci_var_shape` and its solutions, one per sample.
struct Slot {
    py::object shape;
    Py_ssize_t axes = 0;
    py::list solutions;
};

Py_ssize_t count_items(py::handle iterable) {
    Py_ssize_t n = 0;
    py::object it = iterate(iterable);
    while (py::object item = next_item(it)) ++n;
    return n;
}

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

// The sparse solutions of every sample, read row by row from the record, so
// that solution k belongs to record row k. Values are the sample array's own
// elements, as the sample set hands them out.
Decoded decode_solutions(py::handle record, py::handle shapes, std::vector<Column>& columns) {
    Decoded out;
    py::dict slot_of;
    std::vector<Slot> slots;
    py::object it = iterate(items_of(shapes));
    while (py::object item = next_item(it)) {
        auto [name, shape] = zt::unpack_pair(item);
        Slot slot{shape, 0, py::list()};
        zt::setitem(out.solution, name, slot.solutions);
        zt::setitem(slot_of, name, py::int_(slots.size()));
        slots.push_back(std::move(slot));
    }

    py::object np = names->get("np");
    py::array samples = py::array(attr(np, "asarray")(getitem(record, py::str("sample"))));
    const py::ssize_t rows = samples.ndim() >= 1 ? samples.shape(0) : 0;
    if (rows == 0) return out;
    const auto ncols = static_cast<py::ssize_t>(columns.size());
    if (samples.ndim() != 2 || samples.shape(1) != ncols) {
        zt::raise_format(PyExc_ValueError, "the sample set's record holds samples of %zd variables, expected %zd",
                         samples.ndim() == 2 ? samples.shape(1) : Py_ssize_t{-1}, ncols);
    }
    for (Slot& slot : slots) slot.axes = count_items(slot.shape);

    py::list known;
    for (Column& column : columns) {
        PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), column.name.ptr());
        if (!slot && PyErr_Occurred()) throw py::error_already_set();
        column.slot = slot ? PyLong_AsSsize_t(slot) : -1;
        known.append(py::bool_(slot != nullptr));
    }
    // Entries equal to 0.0 (-0.0 and false included, NaN not) and entries of
    // unknown names are dropped.
    py::object nonzero = attr(np, "not_equal")(samples, 0.0);
    py::object kept = call_in_place(PyNumber_And, nonzero, attr(np, "array")(known, "dtype"_a = "bool"));
    auto mask = py::array_t < bool, py::array::c_style | py::array::forcecast > ::ensure(kept);
    if (!mask) throw py::error_already_set();
    if (mask.ndim() != 2 || mask.shape(0) != rows || mask.shape(1) != ncols) {
        zt::raise(PyExc_ValueError, "the sample set's values cannot be compared with 0.0 one by one");
    }
    // The mask is copied before any other Python code runs: a namespace's
    // `np` could hand out an array that code later resizes.
    out.rows = rows;
    out.columns = ncols;
    out.stored.assign(reinterpret_cast<const char*>(mask.data()),
                      reinterpret_cast<const char*>(mask.data()) + static_cast<std::size_t>(rows * ncols));
    out.values = getitem(samples, kept);
    py::object values = iterate(out.values);
    const char* m = out.stored.data();

    std::vector<py::object> index_lists, value_lists;
    for (py::ssize_t r = 0; r < rows; ++r) {
        // The loop calls no Python code: let Ctrl-C through now and then.
        if (r % 1024 == 1023) zt::check_signals();
        index_lists.assign(slots.size(), py::object());
        value_lists.assign(slots.size(), py::object());
        for (std::size_t s = 0; s < slots.size(); ++s) {
            py::object lists = steal_or_throw(PyTuple_New(slots[s].axes));
            for (Py_ssize_t d = 0; d < slots[s].axes; ++d) {
                PyTuple_SET_ITEM(lists.ptr(), d, steal_or_throw(PyList_New(0)).release().ptr());
            }
            index_lists[s] = std::move(lists);
            value_lists[s] = steal_or_throw(PyList_New(0));
        }
        for (py::ssize_t c = 0; c < ncols; ++c) {
            if (!m[r * ncols + c]) continue;
            const Column& column = columns[c];
            const std::size_t s = static_cast<std::size_t>(column.slot);
            if (static_cast<Py_ssize_t>(column.subscripts.size()) > slots[s].axes) {
                // The interpreter's own text: callers rely on it exactly as written.
                zt::raise(PyExc_IndexError, "tuple index out of range");
            }
            for (std::size_t d = 0; d < column.subscripts.size(); ++d) {
                PyObject* list = PyTuple_GET_ITEM(index_lists[s].ptr(), d);
                if (PyList_Append(list, column.subscripts[d].ptr()) < 0) throw py::error_already_set();
            }
            py::object value = next_item(values);
            if (!value) zt::raise(PyExc_RuntimeError, "the sample array changed while it was decoded");
            if (PyList_Append(value_lists[s].ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        for (std::size_t s = 0; s < slots.size(); ++s) {
            slots[s].solutions.append(py::make_tuple(index_lists[s], value_lists[s], slots[s].shape));
        }
    }
    return out;
}

// The sample of record row `index` rebuilt from the decoded solutions: variable
// index -> value of every stored entry.
py::dict rebuild_sample(py::handle compiled, py::handle solution, py::handle index) {
    py::dict sample;
    py::object registry = attr(attr(compiled, "var_map"), "var_map");
    py::object it = iterate(items_of(solution));
    while (py::object item = next_item(it)) {
        auto [name, per_sample] = zt::unpack_pair(item);
        std::vector<py::object> parts = zt::unpack_exact(getitem(per_sample, index), 3);
        std::vector<py::object> axes;
        py::object lists = iterate(parts[0]);
        while (py::object list = next_item(lists)) axes.push_back(list);
        const Py_ssize_t count = py::len(parts[1]);
        for (Py_ssize_t j = 0; j < count; ++j) {
            py::object position = py::int_(j);
            py::object subscripts = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(axes.size())));
            for (std::size_t d = 0; d < axes.size(); ++d) {
                py::object entry = steal_or_throw(PyNumber_Long(getitem(axes[d], position).ptr()));
                PyTuple_SET_ITEM(subscripts.ptr(), d, entry.release().ptr());
            }
            zt::setitem(sample, getitem(getitem(registry, name), subscripts), getitem(parts[1], position));
        }
    }
    return sample;
}

// One label's violation from its row values (a list), with numpy as the
// namespace binds it: the sum of the absolute values for an equality, of the
// values > 0 otherwise.
py::object label_violation(py::handle row_values, bool equal) {
    py::object np = names->get("np");
    py::object values = attr(np, "array")(row_values);
    if (equal) return attr(np, "sum")(attr(np, "abs")(values));
    py::object positive = steal_or_throw(PyObject_RichCompare(values.ptr(), py::int_(0).ptr(), Py_GT));
    return attr(np, "sum")(getitem(values, positive));
}

// Appends one infeasible sample's violation of every constraint label.
void add_violations(py::handle compiled, py::handle sample, py::handle violations) {
    py::object rows = names->get("eval_constraint")(sample, compiled);
    py::object equal = attr(attr(names->get("subs_expr"), "ConstraintKind"), "EQUAL");
    py::object it = iterate(items_of(rows));
    while (py::object item = next_item(it)) {
        auto [label, row_map] = zt::unpack_pair(item);
        py::object row_values = steal_or_throw(PySequence_List(attr(row_map, "values")().ptr()));
        const bool is_equal = constraint_kind(compiled, label).equal(equal);
        attr(getitem(violations, label), "append")(label_violation(row_values, is_equal));
    }
}

// The violations of the infeasible samples measured natively, in blocks, with
// the arithmetic and order of the Python reading: `eval_constraint` (the
// module's own) evaluates each row on the rebuilt sample, whose values are
// the sample array's numpy scalars; numpy then sums each label.
//
// It is used only where that reading runs no caller code and gives the same
// bits: the collaborators on the way are the modules' own, the instance and
// its registry are of the system's own classes with native polynomials of
// plain numbers, the stored values are of a numpy type whose arithmetic with
// floats is float64's (bools, ints, float64), the subscripts are ints and the
// names strings, and numpy ignores underflow (its default), which the scalar
// arithmetic may meet where doubles say nothing. A sample whose row values
// are not all finite (numpy's scalars may have warned on the way) goes through
// `eval_constraint`, as does a sample with an entry the registry lacks (its
// KeyError is raised in its turn); a label whose native sum is not finite is
// summed by numpy, which reports the overflow as it does.
class NativeViolations {
public:
    NativeViolations(py::handle compiled, py::handle zt_record, Decoded& decoded, const std::vector<Column>& columns)
        : compiled_(compiled), zt_record_(zt_record), decoded_(decoded), columns_(columns) {}

    // Reads what the native measure needs; false when it cannot stand in.
    bool prepare(py::handle feasible) {
        if (!names->all_own({"eval_constraint", "np", "np.array", "np.abs", "np.sum", "subs_expr",
                             "subs_expr.ConstraintKind", "subs_expr.ConstraintKind.EQUAL", "zt", "zt.Record"}) ||
            !evaluate_names->is_own("compute_value") || !value_names->is_own("_compute_value"))
            return false;
        py::object record_cls = names->get("zt.Record");
        if (Py_TYPE(zt_record_.ptr()) != reinterpret_cast<PyTypeObject*>(record_cls.ptr())) return false;
        py::object solution = zt::decode::try_attr(zt_record_, "solution");
        if (!solution || solution.ptr() != decoded_.solution.ptr()) return false;
        if (!numpy_ignores_underflow() || !read_feasible(feasible)) return false;
        if (!plan_.plan(compiled_, false, false, true)) return false;
        if (!read_values() || !resolve_columns()) return false;
        std::size_t rows = 0;
        for (const LabelPlan& l : plan_.constraints) rows += l.rows.size();
        const std::size_t per_sample = (plan_.batch.width() + rows) * sizeof(double);
        block_.reset(plan_.batch.width(), std::clamp<std::size_t>((std::size_t{8} << 20) / per_sample, 1, 64));
        return true;
    }

    // Appends every row's violations, in record order: a feasible row's 0.0 to
    // every list of `all_lists` (the violation map's), an infeasible row's
    // violation to the list of each of its labels. False (nothing appended)
    // when a label of the constraint rows has no list in `violations`: the
    // Python reading then raises where it should.
    bool run(py::handle violations, const std::vector<py::object>& all_lists) {
        violations_ = violations;
        for (const LabelPlan& label : plan_.constraints) {
            PyObject* list = PyDict_GetItemWithError(violations.ptr(), label.label.ptr());
            if (!list) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            lists_.push_back(py::reinterpret_borrow<py::object>(list));
        }
        all_lists_ = &all_lists;
        std::vector<std::size_t> row_start(static_cast<std::size_t>(decoded_.rows) + 1, 0);
        const char* stored = decoded_.stored.data();
        for (py::ssize_t r = 0; r < decoded_.rows; ++r) {
            std::size_t count = 0;
            for (py::ssize_t c = 0; c < decoded_.columns; ++c) count += stored[r * decoded_.columns + c] != 0;
            row_start[static_cast<std::size_t>(r) + 1] = row_start[static_cast<std::size_t>(r)] + count;
        }
        // The values were selected with the mask before it was copied; if it
        // changed in between, the counts differ and the values are not used.
        if (row_start.back() != values_.size()) return false;
        std::vector<double> cell(static_cast<std::size_t>(decoded_.columns));
        for (std::size_t r = 0; r < feasible_.size(); ++r) {
            if (feasible_[r]) continue;
            Pending entry{r, Pending::kPython};
            if (fill(r, row_start[r], cell)) entry.slot = block_.size() - 1;
            pending_.push_back(entry);
            if (block_.full()) flush(r + 1);
        }
        flush(feasible_.size());
        return true;
    }

private:
    using LabelPlan = zt::decode::LabelPlan;

    struct Pending {
        static constexpr std::size_t kPython = SIZE_MAX;
        std::size_t row;
        std::size_t slot;  // in the block, or kPython
    };

    // A column's variable as the rebuilt sample sees it.
    struct Target {
        enum Kind : std::uint8_t { Unused, Position, Python } kind = Unused;
        std::uint32_t position = 0;
    };

    bool numpy_ignores_underflow() {
        py::object state = attr(H.numpy, "geterr")();
        py::object under = zt::getitem(state, py::str("under"));
        return PyUnicode_CheckExact(under.ptr()) && PyUnicode_CompareWithASCIIString(under.ptr(), "ignore") == 0;
    }

    // The feasibility column as truth values, when iterating it runs no code:
    // a one-dimensional numpy array of bools, one per record row.
    bool read_feasible(py::handle feasible) {
        if (!exact_ndarray(feasible)) return false;
        py::array column = py::reinterpret_borrow<py::array>(feasible);
        if (column.ndim() != 1 || column.shape(0) != decoded_.rows || column.dtype().kind() != 'b') return false;
        auto flags = py::array_t < bool, py::array::c_style | py::array::forcecast > ::ensure(column);
        if (!flags) throw py::error_already_set();
        feasible_.assign(flags.data(), flags.data() + flags.shape(0));
        return true;
    }

    static bool exact_ndarray(py::handle obj) {
        return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(H.ndarray.ptr());
    }

    // The stored values as float64, converted as numpy converts each scalar
    // in its arithmetic with a float.
    bool read_values() {
        if (decoded_.rows == 0) return true;
        py::handle values = decoded_.values;
        if (!exact_ndarray(values)) return false;
        py::array array = py::reinterpret_borrow<py::array>(values);
        const char kind = array.dtype().kind();
        if (array.ndim() != 1 || !(kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && array.itemsize() == 8)))
            return false;
        auto doubles = py::array_t < double, py::array::c_style | py::array::forcecast > ::ensure(array);
        if (!doubles) throw py::error_already_set();
        values_.assign(doubles.data(), doubles.data() + doubles.shape(0));
        return true;
    }

    // Each stored column's variable index, looked up as the rebuilt sample
    // looks it up, when that runs no code: a name that is an exact string in
    // a registry keyed by strings, subscripts that are ints or bools. A
    // column that cannot be looked up so, or is missing (KeyError), sends
    // every sample that stores it through the Python reading.
    bool resolve_columns() {
        const zt::decode::OwnClasses& own = zt::decode::own_classes();
        py::object registry = zt::decode::try_attr(compiled_, "var_map");
        if (!registry || Py_TYPE(registry.ptr()) != reinterpret_cast<PyTypeObject*>(own.var_registry.ptr()))
            return false;
        py::object by_name = zt::decode::try_attr(registry, "var_map");
        if (!by_name || !PyDict_CheckExact(by_name.ptr()) || !string_keyed_instances(by_name)) return false;
        targets_.assign(columns_.size(), Target{});
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const Column& column = columns_[c];
            if (column.slot < 0) continue;  // never stored
            targets_[c] = resolve(by_name, column);
        }
        // The rebuilt sample writes the entries name by name in the solution
        // map's order, then column by column: a later entry of the same index
        // wins.
        order_.clear();
        for (std::size_t c = 0; c < columns_.size(); ++c)
            if (columns_[c].slot >= 0) order_.push_back(c);
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t a, std::size_t b) { return columns_[a].slot < columns_[b].slot; });
        return true;
    }

    // Every name an exact string mapping to a dict keyed by tuples of ints.
    static bool string_keyed_instances(py::handle by_name) {
        PyObject* name;
        PyObject* instances;
        Py_ssize_t pos = 0;
        while (PyDict_Next(by_name.ptr(), &pos, &name, &instances)) {
            if (!PyUnicode_CheckExact(name) || !PyDict_CheckExact(instances)) return false;
            PyObject* key;
            PyObject* index;
            Py_ssize_t at = 0;
            while (PyDict_Next(instances, &at, &key, &index)) {
                if (!PyTuple_CheckExact(key)) return false;
                for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(key); ++d)
                    if (!PyLong_CheckExact(PyTuple_GET_ITEM(key, d))) return false;
            }
        }
        return true;
    }

    Target resolve(py::handle by_name, const Column& column) {
        const Target python{Target::Python, 0};
        if (!PyUnicode_CheckExact(column.name.ptr())) return python;
        py::object subscripts = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(column.subscripts.size())));
        for (std::size_t d = 0; d < column.subscripts.size(); ++d) {
            PyObject* s = column.subscripts[d].ptr();
            if (!PyLong_CheckExact(s) && !PyBool_Check(s)) return python;
            PyTuple_SET_ITEM(subscripts.ptr(), static_cast<Py_ssize_t>(d),
                             steal_or_throw(PyNumber_Long(s)).release().ptr());
        }
        PyObject* instances = PyDict_GetItemWithError(by_name.ptr(), column.name.ptr());
        if (!instances) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return python;
        }
        PyObject* index = PyDict_GetItemWithError(instances, subscripts.ptr());
        if (!index) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return python;
        }
        if (!PyLong_CheckExact(index)) return python;
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
        if (overflow != 0) return python;
        const std::uint32_t position = plan_.batch.position(i);
        if (position == zt::decode::IndexPositions::kNone) return Target{};
        return Target{Target::Position, position};
    }

    // Writes row r's stored values into the next sample of the block; false
    // (nothing added) when one of them needs the Python reading.
    bool fill(std::size_t r, std::size_t start, std::vector<double>& cell) {
        const char* stored = decoded_.stored.data() + r * static_cast<std::size_t>(decoded_.columns);
        for (std::size_t c = 0; c < cell.size(); ++c) {
            if (!stored[c]) continue;
            if (targets_[c].kind == Target::Python) return false;
            cell[c] = values_[start++];
        }
        for (std::size_t c : order_)
            if (stored[c] && targets_[c].kind == Target::Position) block_.put(targets_[c].position, cell[c]);
        block_.commit();
        return true;
    }

    // Evaluates the block and appends the violations of every row before
    // `end` not yet appended, in order.
    void flush(std::size_t end) {
        const std::size_t n = block_.size();
        std::vector<std::vector<double>> values;
        values.reserve(plan_.constraints.size());
        for (const LabelPlan& label : plan_.constraints) {
            std::vector<double>& v = values.emplace_back(label.rows.size() * n);
            for (std::size_t r = 0; r < label.rows.size() && n > 0; ++r)
                if (label.rows[r].flat.has_terms)
                    plan_.batch.evaluate(label.rows[r].flat, block_.table(), block_.stride(), n, v.data() + r * n);
        }
        block_.clear();
        std::size_t next = 0;
        py::object zero = py::float_(0.0);
        for (; emitted_ < end; ++emitted_) {
            if (feasible_[emitted_]) {
                for (const py::object& list : *all_lists_)
                    if (PyList_Append(list.ptr(), zero.ptr()) < 0) throw py::error_already_set();
                continue;
            }
            const Pending entry = pending_[next++];
            if (entry.slot == Pending::kPython || !record(values, entry.slot, n)) {
                py::object solution = attr(zt_record_, "solution");
                py::dict sample = rebuild_sample(compiled_, solution, py::int_(entry.row));
                add_violations(compiled_, sample, violations_);
            }
        }
        pending_.clear();
        zt::check_signals();
    }

    // Appends sample b's violation of every label; false (nothing appended)
    // when a row value is not finite.
    bool record(const std::vector<std::vector<double>>& values, std::size_t b, std::size_t n) {
        for (std::size_t l = 0; l < plan_.constraints.size(); ++l)
            for (std::size_t r = 0; r < plan_.constraints[l].rows.size(); ++r)
                if (plan_.constraints[l].rows[r].flat.has_terms && !std::isfinite(values[l][r * n + b])) return false;
        for (std::size_t l = 0; l < plan_.constraints.size(); ++l) {
            const LabelPlan& label = plan_.constraints[l];
            py::object violation;
            if (label.all_terms) {
                rows_.resize(label.rows.size());
                for (std::size_t r = 0; r < rows_.size(); ++r) rows_[r] = values[l][r * n + b];
                const double total = zt::decode::label_violation(rows_, label.equal,
                                                                 zt::decode::NonPositiveRows::LeftOut);
                if (std::isfinite(total)) violation = py::reinterpret_borrow<py::object>(H.float64)(py::float_(total));
            }
            if (!violation) violation = label_violation(rows_list(label, values[l], b, n), label.equal);
            if (PyList_Append(lists_[l].ptr(), violation.ptr()) < 0) throw py::error_already_set();
        }
        return true;
    }

    // Sample b's row values of a label: floats for rows with terms (their
    // value as numpy's scalars would give it), the constant of a row without.
    static py::list rows_list(const LabelPlan& label, const std::vector<double>& values, std::size_t b, std::size_t n) {
        py::list out(label.rows.size());
        for (std::size_t r = 0; r < label.rows.size(); ++r) {
            py::object v = label.rows[r].flat.has_terms ? py::float_(values[r * n + b]) : label.rows[r].constant;
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), v.release().ptr());
        }
        return out;
    }

    py::handle compiled_;
    py::handle zt_record_;
    Decoded& decoded_;
    const std::vector<Column>& columns_;
    py::handle violations_;

    zt::decode::InstancePlan plan_;
    zt::decode::SampleBlock block_;
    std::vector<char> feasible_;
    std::vector<double> values_;
    std::vector<Target> targets_;
    std::vector<std::size_t> order_;
    std::vector<Pending> pending_;
    std::vector<py::object> lists_;  // per label of the plan
    const std::vector<py::object>* all_lists_ = nullptr;
    std::vector<double> rows_;
    std::size_t emitted_ = 0;
};

py::object decode_from_cqm_result(py::handle self, py::handle sampleset) {
    std::vector<Column> columns = read_columns(attr(sampleset, "variables"));
    py::object compiled = attr(self, "compiled_problem");
    py::object record = attr(sampleset, "record");
    Decoded decoded = decode_solutions(record, attr(compiled, "deci_var_shape"), columns);

    py::object zt_module = names->get("zt");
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
    py::object feasible = getitem(record, py::str("is_feasible"));
    NativeViolations native(compiled, zt_record, decoded, columns);
    if (!native.prepare(feasible) || !native.run(violations, lists)) {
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
            add_violations(compiled, sample, violations);
        }
    }

    py::object energy = getitem(record, py::str("energy"));
    py::object objective = is_minimization(compiled)
                               ? getitem(record, py::str("energy"))
                               : call_in_place(PyNumber_Multiply, py::int_(-1), getitem(record, py::str("energy")));
    py::object evaluation = attr(zt_module, "Evaluation")("energy"_a = attr(energy, "tolist")(),
                                                          "objective"_a = attr(objective, "tolist")(),
                                                          "constraint_violations"_a = violations);
    return attr(zt_module, "SampleSet")("record"_a = zt_record, "evaluation"_a = evaluation,
                                        "measuring_time"_a = attr(zt_module, "MeasuringTime")());
}

// ---------------------------------------------------------------------------

const char* kBuilderDoc =
    "Dimod model builder.\n\n"
    "Attributes:\n"
    "    compiled_problem (CompiledInstance): Compiled model.\n"
    "    _model (dimod.ConstrainedQuadraticModel): Dimod model.\n"
    "    _objective (dimod.QuadraticModel): Objective of dimod model.\n"
    "    custome_penalties (dict[str, dimod.BinaryQuadraticModel]): Custom penalties.";

const char* kTranspileDoc =
    "transpile_as_dimod_cqm(compiled_problem)\n--\n\n"
    "Transpile compiled model to dimod CQM.\n\n"
    "Args:\n"
    "    compiled_problem (CompiledInstance): Compiled model.\n\n"
    "Returns:\n"
    "    DimodBuilder: Dimod CQM builder.";

const char* kConversionDoc =
    "_expr_conversion(expr, var_map)\n--\n\n"
    "The polynomial `expr` as a new dimod.QuadraticModel over the one-variable models of `var_map`.";

const char* kGetModelDoc =
    "get_model(self, penalty_weight=None)\n--\n\n"
    "The constrained model with its objective set: the objective plus each custom penalty named in "
    "`penalty_weight` times its weight.";

const char* kDecodeDoc =
    "decode_from_cqm_result(self, sampleset)\n--\n\n"
    "A dimod sample set of the constrained model as a zt.SampleSet: sparse solutions per decision "
    "variable, energies, objective values and constraint violations.";

void def_documented_method(py::handle cls, const Signature& sig, const char* doc, zt::Impl impl) {
    py::object fn = zt::make_function(sig, std::move(impl), cls, doc);
    zt::setattr(cls, zt::intern(sig.name), steal_or_throw(PyInstanceMethod_New(fn.ptr())));
}

}  // namespace

PYBIND11_MODULE(as_dimod, m) {
    m.doc() = "dimod constrained quadratic models of compiled instances, and the decoding of dimod sample sets.";
    // Kept for callers, who rely on them exactly as written (not used here).
    m.attr("typ") = py::module_::import("typing");
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
    py::module_ dimod = py::module_::import("dimod");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("dimod") = dimod;
    m.attr("np") = py::module_::import("numpy");
    m.attr("zt") = py::module_::import("zentara");
    m.attr("CompiledInstance") = py::module_::import("zentara_transpiler.core").attr("CompiledInstance");
    py::module_ substitute = py::module_::import("zentara_transpiler.core.substitute");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("SubstitutedExpression") = substitute.attr("SubstitutedExpression");
    m.attr("eval_constraint") = py::module_::import("zentara_transpiler.core.decode.evaluate").attr("eval_constraint");
    m.attr("subs_expr") = substitute.attr("substitutable_expr");
    py::module_ model = py::module_::import("zentara_transpiler.core.compile.make_substitutable");
    m.attr("ProblemSense") = model.attr("ProblemSense");

    auto keep = [](py::object value) { return value.release(); };
    H.quadratic_model = keep(dimod.attr("QuadraticModel"));
    H.constrained_model = keep(dimod.attr("ConstrainedQuadraticModel"));
    H.binary = keep(dimod.attr("Binary"));
    H.integer = keep(dimod.attr("Integer"));
    H.vartype_binary = keep(dimod.attr("Vartype").attr("BINARY"));
    H.vartype_integer = keep(dimod.attr("Vartype").attr("INTEGER"));
    H.number = keep(py::module_::import("numbers").attr("Number"));
    H.substituted_type = py::type::of<zt::SubstitutedExpr>().release();
    H.numpy = keep(py::module_::import("numpy"));
    H.ndarray = keep(py::module_::import("numpy").attr("ndarray"));
    H.float64 = keep(py::module_::import("numpy").attr("float64"));

    // Callers rely on the field name `custome_penalties` exactly as written, misspelling included.
    py::object builder = zt::make_dataclass(m, "DimodBuilder",
                                            {{"compiled_problem", "CompiledInstance"},
                                             {"_model", "dimod.ConstrainedQuadraticModel"},
                                             {"_objective", "dimod.QuadraticModel"},
                                             {"custome_penalties", "dict[str, dimod.BinaryQuadraticModel]"}},
                                            kBuilderDoc);
    def_documented_method(builder, Signature("get_model", {"self", "penalty_weight"}, 2, 1), kGetModelDoc,
                          [](const Args& a) { return get_model(a[0], a.get_or(1, py::none())); });
    def_documented_method(builder, Signature("decode_from_cqm_result", {"self", "sampleset"}), kDecodeDoc,
                          [](const Args& a) { return decode_from_cqm_result(a[0], a[1]); });

    zt::def_function(
        m, Signature("transpile_as_dimod_cqm", {"compiled_problem"}),
        [](const Args& a) { return transpile_as_dimod_cqm(a[0]); }, kTranspileDoc);
    zt::def_function(
        m, Signature("_expr_conversion", {"expr", "var_map"}),
        [](const Args& a) { return expr_conversion(a[0], a[1]); }, kConversionDoc);
    names = zt::ModuleNames::create(
        m, {"_expr_conversion", "eval_constraint", "np", "np.array", "np.abs", "np.sum", "subs_expr",
            "subs_expr.ConstraintKind", "subs_expr.ConstraintKind.EQUAL", "zt", "zt.Record"});
    evaluate_names = &zt::ModuleNames::of("zentara_transpiler.core.decode.evaluate");
    value_names = &zt::ModuleNames::of("zentara_transpiler.core.decode.compute_value");
    // The classes as they are now, before any caller could rebind them, and the
    // caches, loaded before any loop could meet a first use (which releases the GIL).
    zt::decode::own_classes();
    m.attr("__test__") = py::dict();
}
