// zentara_transpiler.core.dimod.as_dimod: the dimod constrained quadratic model
// of a compiled instance (DimodBuilder, transpile_as_dimod_cqm), its objective
// with weighted custom penalties (get_model) and the decoding of dimod sample
// sets (decode_from_cqm_result). The work is in src/native/cqm: models built
// in bulk (cqm/bulk.hpp) or by dimod's own arithmetic (cqm/literals.hpp), the
// builder's steps (cqm/builder.hpp) and the decoding (cqm/decoding.hpp).
//
// Collaborators (`_expr_conversion`, `DimodBuilder`, `eval_constraint`, `zt`,
// `np`, `subs_expr`, `ProblemSense`) are looked up in the module's namespace
// at every call, so rebinding one is honoured; a native path stands in for one
// only while it is the module's own.
#include "cqm/builder.hpp"
#include "cqm/decoding.hpp"
#include "cqm/dimod.hpp"
#include "cqm/literals.hpp"
#include "decode/instance_plan.hpp"
#include "interop/args.hpp"
#include "interop/classes.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

// This module's names, and those whose own functions `eval_constraint` calls
// (evaluate's `compute_value`, compute_value's `_compute_value`): a native
// path stands in for them only while each is the module's own. Made at
// import, never freed.
zt::ModuleNames* names = nullptr;
// The records evaluate and compute_value made at their own import.
const zt::ModuleNames* evaluate_names = nullptr;
const zt::ModuleNames* value_names = nullptr;

py::object transpile_as_dimod_cqm(py::handle compiled) { return zt::cqm::transpile_as_dimod_cqm(*names, compiled); }

py::object expr_conversion(py::handle expr, py::handle var_map) {
    zt::check_arg_type(var_map, &PyDict_Type, "var_map");
    return zt::cqm::literal_conversion(expr, var_map);
}

py::object get_model(py::handle self, py::handle penalty_weight) {
    zt::check_arg_type(penalty_weight, &PyDict_Type, "penalty_weight", true);
    return zt::cqm::get_model(self, penalty_weight);
}

// Whether the native measure of violations may stand in for the Python
// reading: every collaborator on its way is the modules' own.
bool decoding_collaborators_are_own() {
    return names->all_own({"eval_constraint", "np", "np.array", "np.abs", "np.sum", "subs_expr",
                           "subs_expr.ConstraintKind", "subs_expr.ConstraintKind.EQUAL", "zt", "zt.Record"}) &&
           evaluate_names->is_own("compute_value") && value_names->is_own("_compute_value");
}

py::object decode_from_cqm_result(py::handle self, py::handle sampleset) {
    const zt::cqm::DecodingModule module{*names, decoding_collaborators_are_own};
    return zt::cqm::decode_from_cqm_result(module, self, sampleset);
}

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

}  // namespace

PYBIND11_MODULE(as_dimod, m) {
    m.doc() = "dimod constrained quadratic models of compiled instances, and the decoding of dimod sample sets.";
    // `typ`, `dataclass`, `dimod` and `SubstitutedExpression` are kept for
    // callers who import them from here; this module's code does not use them.
    m.attr("typ") = py::module_::import("typing");
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
    py::module_ dimod = py::module_::import("dimod");
    m.attr("dimod") = dimod;
    m.attr("np") = py::module_::import("numpy");
    m.attr("zt") = py::module_::import("zentara");
    m.attr("CompiledInstance") = py::module_::import("zentara_transpiler.core").attr("CompiledInstance");
    py::module_ substitute = py::module_::import("zentara_transpiler.core.substitute");
    m.attr("SubstitutedExpression") = substitute.attr("SubstitutedExpression");
    m.attr("eval_constraint") = py::module_::import("zentara_transpiler.core.decode.evaluate").attr("eval_constraint");
    m.attr("subs_expr") = substitute.attr("substitutable_expr");
    py::module_ model = py::module_::import("zentara_transpiler.core.compile.make_substitutable");
    m.attr("ProblemSense") = model.attr("ProblemSense");

    // dimod's classes as they are now, before any caller could rebind them.
    zt::cqm::dimod_classes();

    // Callers rely on the field name `custome_penalties` exactly as written, misspelling included.
    py::object builder = zt::make_dataclass(m, "DimodBuilder",
                                            {{"compiled_problem", "CompiledInstance"},
                                             {"_model", "dimod.ConstrainedQuadraticModel"},
                                             {"_objective", "dimod.QuadraticModel"},
                                             {"custome_penalties", "dict[str, dimod.BinaryQuadraticModel]"}},
                                            kBuilderDoc);
    zt::def_method(
        builder, Signature("get_model", {"self", "penalty_weight"}, 2, 1),
        [](const Args& a) { return get_model(a[0], a.get_or(1, py::none())); }, kGetModelDoc);
    zt::def_method(
        builder, Signature("decode_from_cqm_result", {"self", "sampleset"}),
        [](const Args& a) { return decode_from_cqm_result(a[0], a[1]); }, kDecodeDoc);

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
    // caches, loaded before any loop could meet a first use (which imports
    // modules, and so runs Python code).
    zt::decode::own_classes();
    m.attr("__test__") = py::dict();
}
