// zentara_transpiler.core.compile.compile_fragment: compiles one constraint,
// custom penalty term or expression against a registry the caller owns.
//
// Fragments compiled one after another against one registry share one
// numbering, so their compiled instances can be merged with
// CompiledInstance.add. Unlike compile_model, no constraint becomes fixed
// variables here: a fragment's simple equality is a row like any other.
#include "interop/args.hpp"
#include "interop/call.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::iterate;
using zt::next_item;

zt::ModuleNames* module_names = nullptr;

// A collaborator as the module's code would read it now.
py::object named(const char* n) { return module_names->get(n); }

// label -> rows of each constraint or penalty of `table`.
py::dict expand_all(const char* expander, py::handle table, py::handle data, py::handle var_map) {
    py::dict out;
    py::object it = iterate(attr(table, "items")());
    while (py::object item = next_item(it)) {
        auto [label, owner] = zt::unpack_pair(item);
        out[label] = named(expander)(owner, data, var_map);
    }
    return out;
}

py::object compile_fragment(py::handle expr, py::handle instance_data, py::handle fixed_variables, py::handle var_map) {
    zt::check_arg_type(instance_data, &PyDict_Type, "instance_data");
    zt::check_arg_type(fixed_variables, &PyDict_Type, "fixed_variables");

    // The modelling library decides where the fragment lands (objective,
    // constraints or penalty terms); whatever the problem then holds compiles.
    py::object problem = attr(named("zt"), "Problem")(py::str(""));
    problem = zt::steal_or_throw(PyNumber_InPlaceAdd(problem.ptr(), expr.ptr()));

    py::object subs_problem = named("convert_problem_to_substutitable")(problem);
    py::object ph_vars = named("_get_ph_vars")(subs_problem);
    py::list ph_names;
    for (py::handle p : ph_vars) ph_names.append(attr(p, "name"));
    py::object data = named("InstanceData")(instance_data, fixed_variables, ph_names);

    py::object objective = attr(attr(subs_problem, "objective"), "substitute")(var_map, data);
    py::dict constraints = expand_all("constraint_substitute", attr(subs_problem, "constraints"), data, var_map);
    py::dict penalties = expand_all("penalty_substitute", attr(subs_problem, "penalties"), data, var_map);

    return zt::call_kw(named("CompiledInstance"), "sense"_kw = attr(subs_problem, "sense"), "objective"_kw = objective,
                       "constraint"_kw = constraints, "penalty"_kw = penalties, "var_map"_kw = var_map,
                       "data"_kw = data, "problem"_kw = subs_problem, "deci_var_shape"_kw = py::dict());
}

const char* kCompileFragmentDoc =
    "compile_fragment(expr, instance_data, fixed_variables, var_map)\n--\n\n"
    "Compile fragment: compile from expression, constraint or penalty not problem.\n\n"
    "Args:\n"
    "    expr (zt.Expression | zt.Constraint | zt.Penalty): Expression to compile.\n"
    "    instance_data (dict): Instance data.\n"
    "    fixed_variables (dict): Fixed variables.\n"
    "    var_map (VarRegistry): Variable map.\n\n"
    "Returns:\n"
    "    CompiledInstance: Compiled instance.";

}  // namespace

PYBIND11_MODULE(compile_fragment, m) {
    m.doc() = "compile_fragment: compiles one constraint, penalty term or expression against a caller's registry.";
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("typ") = py::module_::import("typing");
    m.attr("zt") = py::module_::import("zentara");
    py::module_ core = py::module_::import("zentara_transpiler.core");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("VarRegistry") = core.attr("VarRegistry");
    m.attr("InstanceData") = core.attr("InstanceData");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("subs_expr") = core.attr("substitutable_expr");
    py::module_ substitute_pkg = py::module_::import("zentara_transpiler.core.substitute");
    py::module_ model = py::module_::import("zentara_transpiler.core.compile.make_substitutable");
    // The same public converter the problem model's conversion uses.
    // Kept for callers, who rely on them exactly as written (not used here).
    m.attr("make_substitutable") = model.attr("make_substitutable");
    m.attr("SubstitutedExpression") = substitute_pkg.attr("SubstitutedExpression");
    // Callers rely on these names exactly as written (misspelling included); only the last is used here.
    for (const char* name : {"Constraint", "CustomPenalty", "convert_problem_to_substutitable"})
        m.attr(name) = model.attr(name);
    m.attr("CompiledInstance") =
        py::module_::import("zentara_transpiler.core.compile.compiled_problem").attr("CompiledInstance");
    py::module_ compile = py::module_::import("zentara_transpiler.core.compile.compile");
    for (const char* name : {"constraint_substitute", "penalty_substitute", "_get_ph_vars"})
        m.attr(name) = compile.attr(name);

    zt::def_function(
        m, Signature("compile_fragment", {"expr", "instance_data", "fixed_variables", "var_map"}),
        [](const Args& a) { return compile_fragment(a[0], a[1], a[2], a[3]); }, kCompileFragmentDoc);
    module_names = zt::ModuleNames::create(m, {});
}
