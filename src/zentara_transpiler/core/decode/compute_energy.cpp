// zentara_transpiler.core.decode.compute_energy: the energy of one solution
// written by decision-variable name and subscript tuple: the objective plus
// the square of every constraint row plus every penalty row, all weighted 1.
#include "interop/args.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::items_of;
using zt::iterate;
using zt::next_item;

// The module's names, made at import and never freed.
zt::ModuleNames* names = nullptr;

// The sample (variable index -> value) of a solution by name and subscripts.
// Unknown names and subscripts raise the registry's KeyError before anything
// is evaluated.
py::dict sample_of(py::handle var_value, py::handle compiled) {
    py::dict sample;
    py::object names = iterate(items_of(var_value));
    while (py::object item = next_item(names)) {
        auto [name, values] = zt::unpack_pair(item);
        py::object entries = iterate(items_of(values));
        while (py::object entry = next_item(entries)) {
            auto [subscripts, value] = zt::unpack_pair(entry);
            py::object registered = zt::getitem(attr(attr(compiled, "var_map"), "var_map"), name);
            zt::setitem(sample, zt::getitem(registered, subscripts), value);
        }
    }
    return sample;
}

// Adds every row value of every label (label -> forall -> value) to `energy`,
// squared when `square` is set.
void add_rows(py::object& energy, py::handle rows_by_label, bool square) {
    py::object two = py::int_(2);
    py::object labels = iterate(attr(rows_by_label, "values")());
    while (py::object rows = next_item(labels)) {
        py::object values = iterate(attr(rows, "values")());
        while (py::object value = next_item(values)) {
            py::object term = square ? zt::steal_or_throw(PyNumber_Power(value.ptr(), two.ptr(), Py_None))
                                     : std::move(value);
            energy = zt::steal_or_throw(PyNumber_InPlaceAdd(energy.ptr(), term.ptr()));
        }
    }
}

py::object compute_energy(py::handle var_value, py::handle compiled) {
    zt::check_arg_type(var_value, &PyDict_Type, "var_value");
    py::dict sample = sample_of(var_value, compiled);
    py::object result = names->get("calc_expr")(sample, compiled);
    py::object energy = attr(result, "objective");
    add_rows(energy, attr(result, "constraint"), true);
    add_rows(energy, attr(result, "penalty"), false);
    return energy;
}

const char* kComputeEnergyDoc =
    "compute_energy(var_value, compiled_instance)\n--\n\n"
    "The energy of one solution: the objective plus the square of every constraint row plus every "
    "custom-penalty row, all with weight 1.\n\n"
    "Args:\n"
    "    var_value (dict[str, dict[tuple[int, ...], float]]): Values by decision-variable name and "
    "subscript tuple; instances not named count 0.\n"
    "    compiled_instance (CompiledInstance): The compiled instance.\n\n"
    "Returns:\n"
    "    float: The energy.";

}  // namespace

PYBIND11_MODULE(compute_energy, m) {
    m.doc() = "The energy of a solution given by decision-variable names and subscripts.";
    // `CompiledInstance` is kept for callers who import it from here; this
    // module's code does not use it (it does use `calc_expr`, below).
    m.attr("CompiledInstance") = py::module_::import("zentara_transpiler.core").attr("CompiledInstance");
    m.attr("calc_expr") = py::module_::import("zentara_transpiler.core.decode.evaluate").attr("calc_expr");
    zt::def_function(
        m, Signature("compute_energy", {"var_value", "compiled_instance"}),
        [](const Args& a) { return compute_energy(a[0], a[1]); }, kComputeEnergyDoc);
    names = zt::ModuleNames::create(m, {});
}
