// SubstituteError, the error of lowering and substitution.
#pragma once

#include "interop/py.hpp"

#include <string>

namespace zt {

// The class zentara_transpiler.exceptions.SubstituteError.
py::handle substitute_error_type();
[[noreturn]] void raise_substitute_error(const std::string& text);

}  // namespace zt
