// zentara_transpiler.exceptions: the error of lowering and substitution.
#include "interop/py.hpp"

namespace py = pybind11;

PYBIND11_MODULE(exceptions, m) {
    m.doc() = "Errors raised by model lowering, substitution and compilation.";
    py::dict ns;
    ns["__doc__"] = py::str("Raised when a model cannot be lowered or substituted; carries one message text.");
    // The dict becomes the class namespace and gives SubstituteError its docstring. The call
    // returns a new reference, stolen below, or null with the error already set.
    PyObject* cls = PyErr_NewException("zentara_transpiler.exceptions.SubstituteError", PyExc_Exception, ns.ptr());
    if (!cls) throw py::error_already_set();
    m.attr("SubstituteError") = py::reinterpret_steal<py::object>(cls);
}
