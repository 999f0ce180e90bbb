/*
 * Looks up the dimod, numbers and numpy classes once through a cache that needs the GIL. It also
 * wraps number-protocol calls so that a null result becomes a raised Python error.
 */
#include "cqm/dimod.hpp"

#include "interop/gil_cache.hpp"

namespace zt::cqm {

const DimodClasses& dimod_classes() {
    PYBIND11_CONSTINIT static zt::GilCache<DimodClasses> storage;
    return storage.get([] {
        DimodClasses c;
        py::module_ dimod = py::module_::import("dimod");
        c.quadratic_model = dimod.attr("QuadraticModel");
        c.constrained_model = dimod.attr("ConstrainedQuadraticModel");
        c.binary = dimod.attr("Binary");
        c.integer = dimod.attr("Integer");
        c.vartype_binary = dimod.attr("Vartype").attr("BINARY");
        c.vartype_integer = dimod.attr("Vartype").attr("INTEGER");
        c.number = py::module_::import("numbers").attr("Number");
        c.numpy = py::module_::import("numpy");
        c.ndarray = c.numpy.attr("ndarray");
        c.float64 = c.numpy.attr("float64");
        return c;
    });
}

// `op` returns a new reference or null with an error set; steal_or_throw takes ownership of the
// first and raises for the second.
py::object call_in_place(binaryfunc op, py::handle a, py::handle b) { return steal_or_throw(op(a.ptr(), b.ptr())); }

}  // namespace zt::cqm
