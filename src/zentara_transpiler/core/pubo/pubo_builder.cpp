// zentara_transpiler.core.pubo.pubo_builder: PuboBuilder, the result of the
// PUBO transpilation: every part of the binary problem, unweighted.
#include "interop/args.hpp"
#include "interop/classes.hpp"

namespace py = pybind11;

namespace {

// The nine attribute names, in order. __init__ takes them as parameters after self and stores the
// argument at position i + 1 under the name at index i, so reordering, adding or removing a name
// changes both the signature and which attribute gets which argument.
constexpr const char* kFields[] = {"objective",      "linear_penalty", "penalty",
                                   "custom_penalty", "binary_encoder", "constraint_expr",
                                   "obj_norm",       "const_norm",     "pena_norm"};

}  // namespace

PYBIND11_MODULE(pubo_builder, m) {
    m.doc() = "PuboBuilder, the parts of a transpiled PUBO problem.";
    py::dict ns;
    ns["__doc__"] = py::str(
        "The parts of a PUBO problem, unweighted: the objective model, the linear and squared penalty "
        "parts of every constraint row, every custom-penalty row, the normalisation factors, the integer "
        "encoder by variable name and the problem's constraints. Every keyword is kept as the attribute "
        "of the same name; the caller combines the parts with penalty weights.");
    // PuboBuilder derives only from object, and all of its behaviour is the __init__ defined
    // below.
    py::object cls = zt::make_class(m, "PuboBuilder", py::make_tuple(py::module_::import("builtins").attr("object")),
                                    ns);
    // Keyword-only, all required.
    zt::def_method(cls,
                   zt::Signature("__init__",
                                 {"self", kFields[0], kFields[1], kFields[2], kFields[3], kFields[4], kFields[5],
                                  kFields[6], kFields[7], kFields[8]},
                                 1, 10),
                   [](const zt::Args& a) {
                       // a[0] is self; each stored attribute is the very object the caller passed,
                       // with no check or conversion.
                       for (std::size_t i = 0; i < std::size(kFields); ++i)
                           zt::setattr(a[0], zt::intern(kFields[i]), a[i + 1]);
                       // Like any __init__, this must return None.
                       return py::object(py::none());
                   });
}
