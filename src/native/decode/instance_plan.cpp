#include "decode/instance_plan.hpp"

namespace zt::decode {

const OwnClasses& own_classes() {
    PYBIND11_CONSTINIT static zt::GilCache<OwnClasses> storage;
    return storage
        .get([] {
            OwnClasses c;
            c.compiled_instance = py::module_::import("zentara_transpiler.core").attr("CompiledInstance");
            py::module_ model = py::module_::import("zentara_transpiler.core.compile.make_substitutable");
            c.problem = model.attr("Problem");
            c.constraint = model.attr("Constraint");
            py::module_ subs = py::module_::import("zentara_transpiler.core.substitute.substitutable_expr");
            c.condition = subs.attr("ConstraintCondition");
            c.kind = subs.attr("ConstraintKind");
            c.equal = c.kind.attr("EQUAL");
            c.var_registry = py::module_::import("zentara_transpiler.core.var_registry").attr("VarRegistry");
            load_caches();
            return c;
        });
}

py::object try_attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), intern(name));
    if (!r) PyErr_Clear();
    return py::reinterpret_steal<py::object>(r);
}

namespace {

bool exact_type(py::handle obj, const py::object& cls) {
    return obj && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr());
}

// Whether the label's constraint is an equality, read as evaluation reads it
// (`problem.constraints[label].condition.kind == EQUAL`), when nothing on the
// way runs caller code: the label and every key of `constraints` are exact
// strings (so the lookup compares no other objects) and the objects are of
// the system's own classes. Enumeration members compare by identity.
bool constraint_is_equal(py::handle constraints, py::handle label, bool& out) {
    const OwnClasses& own = own_classes();
    if (!PyUnicode_CheckExact(label.ptr())) return false;
    py::object constraint = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(constraints.ptr(), label.ptr()));
    if (!constraint) {
        PyErr_Clear();
        return false;
    }
    if (!exact_type(constraint, own.constraint)) return false;
    py::object condition = try_attr(constraint, "condition");
    if (!exact_type(condition, own.condition)) return false;
    py::object kind = try_attr(condition, "kind");
    if (!exact_type(kind, own.kind)) return false;
    out = kind.ptr() == own.equal.ptr();
    return true;
}

// The problem's `constraints`, when looking labels up in it runs no caller code.
py::object string_keyed_constraints(py::handle compiled) {
    py::object problem = try_attr(compiled, "problem");
    if (!exact_type(problem, own_classes().problem)) return py::object();
    py::object constraints = try_attr(problem, "constraints");
    if (!constraints || !PyDict_CheckExact(constraints.ptr())) return py::object();
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(constraints.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return py::object();
    return constraints;
}

}  // namespace

// A row without terms keeps its constant as its value; only numbers whose
// conversion by numpy runs no caller code are taken. Rows with terms need a
// plain constant; their coefficients are checked when flattened, or when
// evaluated on the native terms.
bool InstancePlan::plan_poly(py::handle obj, RowPlan& row, bool flatten) {
    row.poly = native_expr(obj);
    if (!row.poly) return false;
    row.owner = py::reinterpret_borrow<py::object>(obj);
    const Num& constant = row.poly->poly.constant;
    if (!has_terms(*row.poly)) {
        row.constant = constant.to_py();
        return !constant.is_obj() || PyLong_CheckExact(row.constant.ptr());
    }
    if (flatten) return batch.add(*row.poly, row.flat);
    row.flat.has_terms = true;
    return !constant.is_obj();
}

bool InstancePlan::plan_rows(py::handle compiled, const char* field, std::vector<LabelPlan>& out, bool constraints,
                             bool flatten) {
    out.clear();
    py::object rows_by_label = try_attr(compiled, field);
    if (!rows_by_label || !PyDict_CheckExact(rows_by_label.ptr())) return false;
    py::object problem_constraints;
    if (constraints) {
        problem_constraints = string_keyed_constraints(compiled);
        if (!problem_constraints) return false;
    }
    // Nothing below runs caller code; every item is held all the same.
    PyObject* label;
    PyObject* rows;
    Py_ssize_t pos = 0;
    while (PyDict_Next(rows_by_label.ptr(), &pos, &label, &rows)) {
        LabelPlan entry;
        entry.label = py::reinterpret_borrow<py::object>(label);
        py::object held_rows = py::reinterpret_borrow<py::object>(rows);
        if (!PyDict_CheckExact(held_rows.ptr())) return false;
        if (constraints && !constraint_is_equal(problem_constraints, entry.label, entry.equal)) return false;
        PyObject* forall;
        PyObject* poly;
        Py_ssize_t row = 0;
        while (PyDict_Next(held_rows.ptr(), &row, &forall, &poly)) {
            if (!plan_poly(poly, entry.rows.emplace_back(), flatten)) return false;
            entry.all_terms = entry.all_terms && entry.rows.back().flat.has_terms;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

bool InstancePlan::plan(py::handle compiled, bool with_objective, bool with_penalties, bool flatten) {
    batch.clear();
    objective = RowPlan{};
    constraints.clear();
    penalties.clear();
    if (!exact_type(compiled, own_classes().compiled_instance)) return false;
    if (with_objective) {
        py::object obj = try_attr(compiled, "objective");
        if (!obj || !plan_poly(obj, objective, flatten)) return false;
    }
    if (!plan_rows(compiled, "constraint", constraints, true, flatten)) return false;
    return !with_penalties || plan_rows(compiled, "penalty", penalties, false, flatten);
}

}  // namespace zt::decode
