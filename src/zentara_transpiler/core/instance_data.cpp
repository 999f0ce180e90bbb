// zentara_transpiler.core.instance_data: InstanceData, the placeholder values,
// fixed variables and current element values of one compilation.
#include "data/instance_data.hpp"
#include "interop/args.hpp"

namespace py = pybind11;
using zt::InstanceData;

PYBIND11_MODULE(instance_data, m) {
    m.doc() = "Placeholder values, fixed variables and current element values of one compilation.";
    py::class_<InstanceData>(m, "InstanceData", py::dynamic_attr(),
                             "InstanceData(instance, fixed_variables, ph_names, indices={})\n\n"
                             "`instance` maps placeholder names to numbers, nested lists (rows may differ in "
                             "length) or numpy arrays; `fixed_variables` maps a decision-variable name to a map "
                             "from subscript tuple to value; `indices` maps element names to their current "
                             "values. Values are read in place, never converted or copied as a whole.")
        .def(py::init([](py::args args, py::kwargs kwargs) {
            zt::Signature sig("InstanceData", {"instance", "fixed_variables", "ph_names", "indices"}, 4, 3);
            zt::Args a = zt::bind_args(sig, args.ptr(), kwargs.ptr());
            InstanceData self;
            self.instance = py::reinterpret_borrow<py::object>(a[0]);
            self.fixed_variables = py::reinterpret_borrow<py::object>(a[1]);
            self.ph_names = py::reinterpret_borrow<py::object>(a[2]);
            // A new map for every instance when none is given.
            self.indices = a.has(3) ? py::reinterpret_borrow<py::object>(a[3]) : py::dict();
            return self;
        }))
        .def_readwrite("instance", &InstanceData::instance)
        .def_readwrite("fixed_variables", &InstanceData::fixed_variables)
        .def_readwrite("ph_names", &InstanceData::ph_names)
        .def_readwrite("indices", &InstanceData::indices)
        .def("get_value", [](const InstanceData& self, py::object name, py::object subscripts) {
            return self.value(name, zt::subscripts_from_py(subscripts)).to_py();
        }, py::arg("name"), py::arg("subscripts"),
             "The value of placeholder `name` at `subscripts` (a tuple of ints): a number for an entry, "
             "the nested list or array itself when fewer subscripts than axes are given.")
        .def("get_length", [](const InstanceData& self, py::object name, py::object subscripts, std::int64_t axis) {
            return self.length(name, zt::subscripts_from_py(subscripts), axis);
        }, py::arg("name"), py::arg("subscripts"), py::arg("axis"),
             "The length along `axis` of the value of placeholder `name` that `subscripts` select.");
}
