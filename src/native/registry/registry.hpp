// The registration steps of VarRegistry, shared by its Python methods and by the
// native substitution path (which calls them directly for an exact VarRegistry).
#pragma once

#include "interop/py.hpp"

namespace zt::registry {

// The IntegerBound class of zentara_transpiler.core.var_registry, imported once.
py::handle integer_bound_class();

// `self.add_variable(label, subscripts)` for a registry of any mapping types.
py::object add_variable(py::handle self, py::handle label, py::handle subscripts);
// `self.add_int_variable(...)`; `add_variable` is looked up on `self` so that a
// subclass override is used.
py::object add_int_variable(py::handle self, py::handle label, py::handle subscripts, py::handle lower,
                            py::handle upper, py::handle integer_bound_cls);

}  // namespace zt::registry
