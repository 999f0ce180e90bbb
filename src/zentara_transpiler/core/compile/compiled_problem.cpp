// zentara_transpiler.core.compile.compiled_problem: CompiledInstance, the
// product of compilation, and its in-place merge `add`.
#include "interop/args.hpp"
#include "interop/classes.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::items_of;
using zt::iterate;
using zt::next_item;

// Merges the rows of one label into the target's rows of that label: a key the
// target has gains the source's polynomial in place, a new key takes the
// source's polynomial object itself.
void merge_rows(py::handle target_rows, py::handle source_rows) {
    py::object it = iterate(items_of(source_rows));
    while (py::object item = next_item(it)) {
        auto [forall, expr] = zt::unpack_pair(item);
        if (zt::contains(target_rows, forall)) {
            attr(zt::getitem(target_rows, forall), "add")(expr);
        } else {
            zt::setitem(target_rows, forall, expr);
        }
    }
}

py::object add(py::handle self, py::handle source) {
    attr(attr(self, "objective"), "add")(attr(source, "objective"));

    py::object it = iterate(items_of(attr(source, "constraint")));
    while (py::object item = next_item(it)) {
        auto [label, rows] = zt::unpack_pair(item);
        py::object target = attr(self, "constraint");
        if (!zt::contains(target, label)) {
            // The target's problem must know the comparison of the new rows:
            // later stages look a row's kind up by its label. It is looked up
            // before the rows are stored, so a source without it leaves no
            // rows of an unknown kind behind.
            py::object source_constraint = zt::getitem(attr(attr(source, "problem"), "constraints"), label);
            zt::setitem(target, label, rows);
            zt::setitem(attr(attr(self, "problem"), "constraints"), label, source_constraint);
        } else {
            merge_rows(zt::getitem(target, label), rows);
        }
    }

    it = iterate(items_of(attr(source, "penalty")));
    while (py::object item = next_item(it)) {
        auto [label, rows] = zt::unpack_pair(item);
        py::object target = attr(self, "penalty");
        if (!zt::contains(target, label)) {
            zt::setitem(target, label, rows);
        } else {
            merge_rows(zt::getitem(target, label), rows);
        }
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(compiled_problem, m) {
    m.doc() = "CompiledInstance, the result of compiling a problem with its instance data.";
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
    py::module_ core = py::module_::import("zentara_transpiler.core");
    m.attr("VarRegistry") = core.attr("VarRegistry");
    m.attr("InstanceData") = core.attr("InstanceData");
    m.attr("SubstitutedExpression") =
        py::module_::import("zentara_transpiler.core.substitute").attr("SubstitutedExpression");
    py::module_ model = py::module_::import("zentara_transpiler.core.compile.make_substitutable");
    m.attr("Problem") = model.attr("Problem");
    m.attr("ProblemSense") = model.attr("ProblemSense");

    const char* rows = "dict[str, dict[tuple[int, ...], SubstitutedExpression]]";
    py::object cls = zt::make_dataclass(
        m, "CompiledInstance",
        {{"sense", "ProblemSense"},
         {"objective", "SubstitutedExpression"},
         {"constraint", rows},
         {"penalty", rows},
         {"var_map", "VarRegistry"},
         {"data", "InstanceData"},
         {"problem", "Problem"},
         {"deci_var_shape", "dict[str, tuple[int | None, ...]]"}},
        "The compiled instance that compile_model returns.\n\n"
        "Attributes:\n"
        "    sense (ProblemSense): The sense of the problem, MINIMIZE or MAXIMIZE.\n"
        "    objective (SubstitutedExpression): The substituted objective.\n"
        "    constraint (dict[str, dict[tuple[int, ...], SubstitutedExpression]]): For each constraint label, "
        "its rows by forall index tuple; a row is the substituted left side minus right side.\n"
        "    penalty (dict[str, dict[tuple[int, ...], SubstitutedExpression]]): For each custom penalty label, "
        "its rows by forall index tuple.\n"
        "    var_map (VarRegistry): The registry whose variable indices the polynomials use.\n"
        "    data (InstanceData): The instance data the problem was substituted against, fixed variables "
        "included.\n"
        "    problem (Problem): The converted problem the polynomials came from.\n"
        "    deci_var_shape (dict[str, tuple[int | None, ...]]): The evaluated shape of each decision "
        "variable.");
    zt::def_method(cls, Signature("add", {"self", "source"}), [](const Args& a) { return add(a[0], a[1]); });
}
