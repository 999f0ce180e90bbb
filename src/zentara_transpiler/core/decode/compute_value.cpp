// zentara_transpiler.core.decode.compute_value: the value of one polynomial on
// one sample (variable index -> value; a missing index counts 0).
//
// The arithmetic runs in a fixed order (each term's factors from 1.0, left to
// right, then its coefficient, then the sum from the constant in the map's
// order), since another order can change the last bits of a float result.
#include "decode/plain.hpp"
#include "interop/args.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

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

// The same steps over the native terms of our own polynomial, with the
// interpreter's arithmetic, for numbers the native reading does not take.
py::object value_of_native(py::handle sample, const zt::Poly& poly) {
    // The arithmetic may run the caller's code, which may change the
    // polynomial: the terms are read from a copy.
    const std::vector<zt::Term> terms = poly.terms.terms();
    py::object result = poly.constant.to_py();
    py::object zero = py::int_(0);
    for (const zt::Term& term : terms) {
        py::object value = py::float_(1.0);
        for (zt::Monomial::Index index : term.key) {
            py::object key = zt::steal_or_throw(PyLong_FromLongLong(index));
            py::object factor = sample_value(sample, key, zero);
            value = zt::steal_or_throw(PyNumber_Multiply(value.ptr(), factor.ptr()));
        }
        py::object product = zt::steal_or_throw(PyNumber_Multiply(term.coeff.to_py().ptr(), value.ptr()));
        result = zt::steal_or_throw(PyNumber_Add(result.ptr(), product.ptr()));
    }
    return result;
}

// Plain numbers are evaluated natively; a sample not much larger than the
// polynomial is read whole once, a larger one is looked up per factor.
std::optional<double> value_of_plain(py::handle sample, const zt::SubstitutedExpr& expr) {
    const std::size_t terms = expr.coeff_dict ? static_cast<std::size_t>(PyDict_GET_SIZE(expr.coeff_dict.ptr()))
                                              : expr.poly.terms.size();
    if (static_cast<std::size_t>(PyDict_GET_SIZE(sample.ptr())) > 4 * terms)
        return zt::decode::plain_value(expr, sample.ptr());
    zt::decode::PlainSample dense;
    if (!dense.read(sample.ptr())) return std::nullopt;
    return zt::decode::plain_value(expr, dense);
}

py::object compute_value_impl(py::handle sample, py::handle poly) {
    zt::check_arg_type(sample, &PyDict_Type, "deci_var");
    const zt::SubstitutedExpr* native = zt::decode::native_expr(poly);
    if (!native) return value_of_object(sample, poly);
    if (!zt::decode::has_terms(*native)) return native->poly.constant.to_py();
    if (std::optional<double> v = value_of_plain(sample, *native)) return py::float_(*v);
    // The dict Python holds is read as any mapping is; the native terms
    // with the interpreter's arithmetic.
    return native->coeff_dict ? value_of_object(sample, poly) : value_of_native(sample, native->poly);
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

    py::handle ns = py::object(m.attr("__dict__")).release();
    zt::def_function(m, Signature("_compute_value", {"deci_var", "subs_expr"}),
                     [](const Args& a) { return compute_value_impl(a[0], a[1]); });
    zt::def_function(
        m, Signature("compute_value", {"deci_var", "subs_expr"}),
        [ns](const Args& a) -> py::object {
            zt::check_arg_type(a[0], &PyDict_Type, "deci_var");
            return zt::global(ns, "_compute_value")(a[0], a[1]);
        },
        kComputeValueDoc);
}
