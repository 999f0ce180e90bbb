#include "poly/errors.hpp"

namespace zt {

py::handle substitute_error_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> type;
    return type
        .call_once_and_store_result(
            [] { return py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError"); })
        .get_stored();
}

void raise_substitute_error(const std::string& text) { raise(substitute_error_type().ptr(), text); }

}  // namespace zt
