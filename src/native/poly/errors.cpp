#include "poly/errors.hpp"

namespace zt {

py::handle substitute_error_type() {
    static PyObject* type = [] {
        return py::object(py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError")).release().ptr();
    }();
    return type;
}

void raise_substitute_error(const std::string& text) { raise(substitute_error_type().ptr(), text); }

}  // namespace zt
