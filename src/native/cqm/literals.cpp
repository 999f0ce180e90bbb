/*
 * Converts a polynomial into a dimod model by repeating dimod's own arithmetic step by step, so
 * that the result or the error is dimod's.
 */
#include "cqm/literals.hpp"

#include "cqm/dimod.hpp"
#include "interop/call.hpp"

namespace zt::cqm {

using namespace zt::literals;

py::object literal_conversion(py::handle expr, py::handle var_map) {
    py::object qm = dimod_classes().quadratic_model();
    py::object terms = iterate(items_of(attr(expr, "coeff")));
    while (py::object item = next_item(terms)) {
        auto [keys, coeff_value] = zt::unpack_pair(item);
        // Each term starts from the constant model 1, so a term with no factors is just its
        // coefficient; the factors then multiply in, in key order.
        py::object term = zt::call_kw(dimod_classes().quadratic_model, "offset"_kw = 1);
        py::object factors = iterate(keys);
        while (py::object k = next_item(factors)) {
            term = call_in_place(PyNumber_InPlaceMultiply, term, getitem(var_map, k));
        }
        qm = call_in_place(PyNumber_InPlaceAdd, qm, call_in_place(PyNumber_Multiply, term, coeff_value));
    }
    return call_in_place(PyNumber_InPlaceAdd, qm, attr(expr, "constant"));
}

}  // namespace zt::cqm
