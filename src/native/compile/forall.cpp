/*
 * Binds one forall combination into the instance data or renders it as text, both through
 * for_each_binding, which stops as soon as either the elements or the values run out.
 */
#include "compile/forall.hpp"

namespace zt::forall {

void bind(py::handle data, py::handle forall, py::handle combination) {
    for_each_binding(forall, combination,
                     [&](py::handle name, py::handle value) { setitem(attr(data, "indices"), name, value); });
}

std::string text(py::handle forall, py::handle combination) {
    py::dict values;
    for_each_binding(forall, combination, [&](py::handle name, py::handle value) { values[name] = value; });
    if (values.empty()) return "";
    return "forall=" + str_text(values);
}

}  // namespace zt::forall
