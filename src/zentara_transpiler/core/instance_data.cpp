// zentara_transpiler.core.instance_data: InstanceData, the placeholder values,
// fixed variables and current element values of one compilation.
#include "data/instance_data.hpp"
#include "interop/args.hpp"
#include "interop/state.hpp"

namespace py = pybind11;
using zt::InstanceData;

namespace {
InstanceData& native(py::handle obj) { return zt::native_state<InstanceData>(obj, "InstanceData"); }

// A field read and written through `native`, so an object whose __init__
// never ran raises.
template <py::object InstanceData::* field>
void def_field(py::class_<InstanceData>& cls, const char* name) {
    cls.def_property(
        name, [](py::handle self) { return native(self).*field; },
        [](py::handle self, py::object value) { native(self).*field = std::move(value); });
}
}  // namespace

PYBIND11_MODULE(instance_data, m) {
    m.doc() = "Placeholder values, fixed variables and current element values of one compilation.";
    zt::translate_errors_in_module();
    py::class_<InstanceData> data_cls(
        m, "InstanceData", py::dynamic_attr(),
        "InstanceData(instance, fixed_variables, ph_names, indices={})\n\n"
        "`instance` maps placeholder names to numbers, nested lists (rows may differ in "
        "length) or numpy arrays; `fixed_variables` maps a decision-variable name to a map "
        "from subscript tuple to value; `indices` maps element names to their current "
        "values. Values are read in place, never converted or copied as a whole.");
    data_cls.def(py::init([](py::args args, py::kwargs kwargs) {
        zt::Signature sig("InstanceData", {"instance", "fixed_variables", "ph_names", "indices"}, 4, 3);
        zt::Args a = zt::bind_args(sig, args.ptr(), kwargs.ptr());
        InstanceData self;
        self.instance = py::reinterpret_borrow<py::object>(a[0]);
        self.fixed_variables = py::reinterpret_borrow<py::object>(a[1]);
        self.ph_names = py::reinterpret_borrow<py::object>(a[2]);
            // A new map for every instance when none is given.
        self.indices = a.has(3) ? py::reinterpret_borrow<py::object>(a[3]) : py::dict();
        return self;
    }));
    def_field<&InstanceData::instance>(data_cls, "instance");
    def_field<&InstanceData::fixed_variables>(data_cls, "fixed_variables");
    def_field<&InstanceData::ph_names>(data_cls, "ph_names");
    def_field<&InstanceData::indices>(data_cls, "indices");
    // The readers take their arguments as every other method of the package
    // does: by position or by keyword, with the interpreter's messages for a
    // wrong count or an unknown keyword.
    py::object cls = m.attr("InstanceData");
    zt::check_instance_allocation(cls);
    zt::def_method(
        cls, zt::Signature("get_value", {"self", "name", "subscripts"}),
        [](const zt::Args& a) { return native(a[0]).value(a[1], zt::subscripts_from_py(a[2])).to_py(); },
        "The value of placeholder `name` at `subscripts` (a tuple of ints): a number for an entry, "
        "the nested list or array itself when fewer subscripts than axes are given.");
    zt::def_method(
        cls, zt::Signature("get_length", {"self", "name", "subscripts", "axis"}),
        [](const zt::Args& a) {
            long long axis = PyLong_AsLongLong(a[3].ptr());
            if (axis == -1 && PyErr_Occurred()) throw py::error_already_set();
            return py::object(py::int_(native(a[0]).length(a[1], zt::subscripts_from_py(a[2]), axis)));
        },
        "The length along `axis` of the value of placeholder `name` that `subscripts` select.");
}
