/*
 * Builds the dimod constrained model of a compiled instance and sets a builder's weighted
 * objective. transpile_as_dimod_cqm reads the variables and makes one Converter, which it shares
 * across constraints, penalties and objective so all three use the same variables and conversion
 * path. It adds each constraint row as a labelled comparison against zero, sums each penalty's
 * rows into one model and negates the objective for maximization. Then it hands everything to
 * DimodBuilder. get_model later adds the chosen penalties, times their weights, to a copy of the
 * stored objective.
 */
#include "cqm/builder.hpp"

#include "cqm/bulk.hpp"
#include "cqm/dimod.hpp"
#include "interop/call.hpp"

#include <optional>
#include <utility>

namespace zt::cqm {

using namespace zt::literals;

py::object constraint_kind(py::handle compiled, py::handle label) {
    py::object constraint = getitem(attr(attr(compiled, "problem"), "constraints"), label);
    return attr(attr(constraint, "condition"), "kind");
}

bool is_minimization(const ModuleNames& names, py::handle compiled) {
    py::object minimize = attr(names.get("ProblemSense"), "MINIMIZE");
    return attr(attr(compiled, "problem"), "sense").equal(minimize);
}

namespace {

// Every row of every constraint label becomes one constraint of `cqm`: the row's model compared
// with 0 by the operator that matches the label's condition kind. It is labelled label + "_" +
// str(subs), so label "c" with subs (1, 2) gives "c_(1, 2)".
void add_constraints(const ModuleNames& names, py::handle compiled, py::handle cqm, Converter& converter) {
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
            // The kind is looked up again for each row, though it depends only on the label; an
            // unmatched kind raises before anything of the row is added to `cqm`.
            py::object kind = constraint_kind(compiled, label);
            py::object kinds = attr(names.get("subs_expr"), "ConstraintKind");
            std::optional<int> op;
            for (const auto& [member, comparison] : kComparisons) {
                if (kind.equal(attr(kinds, member))) {
                    op = comparison;
                    break;
                }
            }
            // Callers rely on the text "unknown condition" exactly as written.
            if (!op) zt::raise(PyExc_ValueError, "unknown condition");
            // The comparison with 0 is the converted model's own rich comparison, and its result
            // is what add_constraint receives.
            py::object comparison = steal_or_throw(PyObject_RichCompare(const_expr.ptr(), zero.ptr(), *op));
            py::object text = call_in_place(PyNumber_Add, call_in_place(PyNumber_Add, label, underscore),
                                            py::str(subs));
            zt::call_kw(attr(cqm, "add_constraint"), comparison, "label"_kw = text);
        }
    }
}

}  // namespace

py::object transpile_as_dimod_cqm(const ModuleNames& names, py::handle compiled) {
    Variables vars = read_variables(attr(compiled, "var_map"));
    py::object conversion = names.get("_expr_conversion");
    Converter converter(vars, conversion, names.is_own("_expr_conversion"));
    py::object cqm = dimod_classes().constrained_model();
    add_constraints(names, compiled, cqm, converter);

    py::dict penalties;
    py::object it = iterate(items_of(attr(compiled, "penalty")));
    while (py::object item = next_item(it)) {
        auto [label, rows] = zt::unpack_pair(item);
        zt::setitem(penalties, label, converter.convert_sum(rows));
    }

    py::object objective = converter.convert(attr(compiled, "objective"));
    // For maximization the objective is multiplied in place by -1; decode_from_cqm_result
    // multiplies the energies by -1 again to report objective values.
    if (!is_minimization(names, compiled)) objective = call_in_place(PyNumber_InPlaceMultiply, objective, py::int_(-1));
    return names.get("DimodBuilder")(compiled, cqm, objective, penalties);
}

py::object get_model(py::handle self, py::handle penalty_weight) {
    // None becomes an empty dict, so with custom penalties present the objective is then set
    // without any penalty added.
    py::object weights = penalty_weight.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(penalty_weight);
    py::object model = attr(self, "_model");
    // Callers rely on the attribute name `custome_penalties` as written, misspelling included.
    py::object penalties = attr(self, "custome_penalties");
    // Without custom penalties the stored objective itself is set, not a copy.
    if (py::len(penalties) == 0) {
        attr(model, "set_objective")(attr(self, "_objective"));
        return model;
    }
    // Copying keeps `_objective` unchanged by the in-place additions, so repeated calls with other
    // weights start from the same objective. Each weighted label must be a key of the penalties,
    // or getitem raises; penalties without a weight are left out.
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

}  // namespace zt::cqm
