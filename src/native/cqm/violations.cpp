#include "cqm/violations.hpp"

#include "cqm/builder.hpp"
#include "cqm/dimod.hpp"
#include "decode/instance_plan.hpp"
#include "decode/violation.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

namespace zt::cqm {

using zt::decode::NonPositiveRows;

namespace {

// One label's violation from its row values (a list), with numpy as the
// module binds it, read once.
py::object label_violation(const ModuleNames& names, py::handle row_values, bool equal) {
    py::object np = names.get("np");
    // A sample set's violation counts the rows a solver's sample violates: a
    // NaN row is left out.
    return zt::decode::numpy_label_violation([&] { return np; }, row_values, [equal] { return equal; },
                                             NonPositiveRows::LeftOut);
}

}  // namespace

void add_violations(const ModuleNames& names, py::handle compiled, py::handle sample, py::handle violations) {
    py::object rows = names.get("eval_constraint")(sample, compiled);
    py::object equal = attr(attr(names.get("subs_expr"), "ConstraintKind"), "EQUAL");
    py::object it = iterate(items_of(rows));
    while (py::object item = next_item(it)) {
        auto [label, row_map] = zt::unpack_pair(item);
        py::object row_values = steal_or_throw(PySequence_List(attr(row_map, "values")().ptr()));
        const bool is_equal = constraint_kind(compiled, label).equal(equal);
        py::object append = attr(getitem(violations, label), "append");
        append(label_violation(names, row_values, is_equal));
    }
}

namespace {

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
    NativeViolations(const DecodingModule& module, py::handle compiled, py::handle zt_record, Decoded& decoded,
                     const std::vector<Column>& columns)
        : module_(module), compiled_(compiled), zt_record_(zt_record), decoded_(decoded), columns_(columns) {}

    // Reads what the native measure needs; false when it cannot stand in.
    bool prepare(py::handle feasible) {
        if (!module_.collaborators_are_own()) return false;
        py::object record_cls = module_.names.get("zt.Record");
        if (Py_TYPE(zt_record_.ptr()) != reinterpret_cast<PyTypeObject*>(record_cls.ptr())) return false;
        py::object solution = zt::decode::try_attr(zt_record_, "solution");
        if (!solution || solution.ptr() != decoded_.solution.ptr()) return false;
        if (!numpy_ignores_underflow() || !read_feasible(feasible)) return false;
        if (!plan_.plan(compiled_, false, false, true)) return false;
        if (!read_values() || !resolve_columns()) return false;
        std::size_t rows = 0;
        for (const LabelPlan& l : plan_.constraints) rows += l.rows.size();
        // No rows (an objective alone, an empty forall, every row fixed) is
        // ordinary: the block then only counts the samples.
        block_.reset(plan_.batch.width(), zt::decode::SampleBlock::stride_for(plan_.batch.width(), rows));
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
        py::object state = attr(dimod_classes().numpy, "geterr")();
        py::object under = zt::getitem(state, py::str("under"));
        return PyUnicode_CheckExact(under.ptr()) && PyUnicode_CompareWithASCIIString(under.ptr(), "ignore") == 0;
    }

    // The feasibility column as truth values, when iterating it runs no code:
    // a one-dimensional numpy array of bools, one per record row.
    bool read_feasible(py::handle feasible) {
        if (!exact_ndarray(feasible)) return false;
        py::array column = py::reinterpret_borrow<py::array>(feasible);
        if (column.ndim() != 1 || column.shape(0) != decoded_.rows || column.dtype().kind() != 'b') return false;
        // The constructor keeps the conversion's error (`ensure` would clear it).
        py::array_t<bool, py::array::c_style | py::array::forcecast> flags(column);
        feasible_.assign(flags.data(), flags.data() + flags.shape(0));
        return true;
    }

    static bool exact_ndarray(py::handle obj) {
        return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(dimod_classes().ndarray.ptr());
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
        py::array_t<double, py::array::c_style | py::array::forcecast> doubles(array);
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
                add_violations(module_.names, compiled_, sample, violations_);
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
            // A NaN row is left out of the sum: see NonPositiveRows.
            py::object violation = zt::decode::sample_violation(
                label, values[l], b, n, NonPositiveRows::LeftOut, dimod_classes().float64, rows_,
                [&](py::handle row_values) { return label_violation(module_.names, row_values, label.equal); });
            if (PyList_Append(lists_[l].ptr(), violation.ptr()) < 0) throw py::error_already_set();
        }
        return true;
    }

    const DecodingModule& module_;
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

}  // namespace

bool append_violations_natively(const DecodingModule& module, py::handle compiled, py::handle zt_record,
                                Decoded& decoded, const std::vector<Column>& columns, py::handle feasible,
                                py::handle violations, const std::vector<py::object>& all_lists) {
    NativeViolations native(module, compiled, zt_record, decoded, columns);
    return native.prepare(feasible) && native.run(violations, all_lists);
}

}  // namespace zt::cqm
