// zentara_transpiler.core.decode.compute_value: the value of one polynomial on
// one sample (variable index -> value; a missing index counts 0).
//
// The arithmetic runs in a fixed order (each term's factors from 1.0, left to
// right, then its coefficient, then the sum from the constant in the map's
// order), since another order can change the last bits of a float result.
#include "decode/value.hpp"
#include "interop/args.hpp"
#include "interop/module_names.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

// The module's names, made at import and never freed.
zt::ModuleNames* names = nullptr;

// `sample.get(index, 0)`, held: the arithmetic that follows may run code that
// removes it from the sample.
py::object sample_value(py::handle sample, py::handle index, py::handle zero) {
    PyObject* value = PyDict_GetItemWithError(sample.ptr(), index.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value ? value : zero.ptr());
}

// The value of any object with `constant` and `coeff` (a mapping of factor
// tuples to coefficients), read through the interpreter's own protocols.
py::object value_of_object(py::handle sample, py::handle poly) {
    py::object result = zt::attr(poly, "constant");
    py::object items = zt::iterate(zt::items_of(zt::attr(poly, "coeff")));
    py::object zero = py::int_(0);
    while (py::object item = zt::next_item(items)) {
        auto [keys, coeff] = zt::unpack_pair(item);
        py::object term = py::float_(1.0);
        py::object factors = zt::iterate(keys);
        while (py::object index = zt::next_item(factors)) {
            py::object value = sample_value(sample, index, zero);
            term = zt::steal_or_throw(PyNumber_Multiply(term.ptr(), value.ptr()));
        }
        py::object product = zt::steal_or_throw(PyNumber_Multiply(coeff.ptr(), term.ptr()));
        result = zt::steal_or_throw(PyNumber_Add(result.ptr(), product.ptr()));
    }
    return result;
}

// Our own polynomial with terms is walked natively (decode/value.hpp), with
// the interpreter's arithmetic from the first number that is not plain.
py::object compute_value_impl(py::handle sample, py::handle poly) {
    zt::check_arg_type(sample, &PyDict_Type, "deci_var");
    const zt::SubstitutedExpr* native = zt::decode::native_expr(poly);
    if (!native) return value_of_object(sample, poly);
    if (!zt::decode::has_terms(*native)) return native->poly.constant.to_py();
    return zt::decode::polynomial_value(*native, sample);
}

const char* kComputeValueDoc =
    "compute_value(deci_var, subs_expr)\n--\n\n"
    "Compute the value of a substituted polynomial on a sample.\n\n"
    "Args:\n"
    "    deci_var (dict[int, int | float]): The sample, variable index -> value; a missing index counts 0.\n"
    "    subs_expr (SubstitutedExpression): The polynomial (any object with `constant` and `coeff`).\n\n"
    "Returns:\n"
    "    float: The value; a polynomial without terms yields its constant itself.";

}  // namespace

PYBIND11_MODULE(compute_value, m) {
    m.doc() = "The value of one substituted polynomial on one sample.";
    m.attr("SubstitutedExpression") =
        py::module_::import("zentara_transpiler.core.substitute").attr("SubstitutedExpression");

    zt::def_function(m, Signature("_compute_value", {"deci_var", "subs_expr"}),
                     [](const Args& a) { return compute_value_impl(a[0], a[1]); });
    zt::def_function(
        m, Signature("compute_value", {"deci_var", "subs_expr"}),
        [](const Args& a) -> py::object {
            zt::check_arg_type(a[0], &PyDict_Type, "deci_var");
            // The module's own `_compute_value` is called directly.
            if (names->is_own("_compute_value")) return compute_value_impl(a[0], a[1]);
            return names->get("_compute_value")(a[0], a[1]);
        },
        kComputeValueDoc);
    names = zt::ModuleNames::create(m, {"_compute_value"});
    zt::decode::load_caches();
}
