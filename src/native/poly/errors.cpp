/*
 * Imports the SubstituteError class once, keeps it in a static cache, and raises it with the given
 * text.
 */
#include "poly/errors.hpp"

namespace zt {

py::handle substitute_error_type() {
    PYBIND11_CONSTINIT static zt::GilCache<py::object> type;
    return type
        .get(
            [] { return py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError"); });
}

void raise_substitute_error(const std::string& text) { raise(substitute_error_type().ptr(), text); }

}  // namespace zt
