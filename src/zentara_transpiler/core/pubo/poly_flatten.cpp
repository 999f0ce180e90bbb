// zentara_transpiler.core.pubo.poly_flatten: flattening of higher-order trees
// (sums, products and powers over polynomial leaves) into one binary
// polynomial, and the binary expansion of the square of a flat polynomial.
#include "interop/args.hpp"
#include "interop/module_names.hpp"
#include "pubo/binary_terms.hpp"

#include <cmath>

namespace py = pybind11;
using zt::Args;
using zt::Num;
using zt::Signature;
using zt::pubo::Key;

namespace {

zt::ModuleNames* module_names = nullptr;  // the names its functions look up at call time

py::object name(const char* n) { return module_names->get(n); }

py::object call2(py::handle fn, py::handle a, py::handle b) {
    return zt::steal_or_throw(PyObject_CallFunctionObjArgs(fn.ptr(), a.ptr(), b.ptr(), nullptr));
}
py::object call4(py::handle fn, py::handle a, py::handle b, py::handle c, py::handle d) {
    return zt::steal_or_throw(PyObject_CallFunctionObjArgs(fn.ptr(), a.ptr(), b.ptr(), c.ptr(), d.ptr(), nullptr));
}

// (sum c_i m_i + k)^2 for binary variables: cross entries (2 c_i) c_j under the
// earlier key followed by the later one, then the own entry c_i^2 + 2k c_i
// under the term's own key. Writes that meet under one key are added.
py::object square_coeff(const Args& a) {
    const double constant = zt::to_double(a[1]);
    zt::check_arg_type(a[0], &PyDict_Type, "coeff");
    auto items = zt::pubo::dict_items(a[0]);
    const std::size_t n = items.size();
    std::vector<Key> keys(n);
    std::vector<Num> coeffs(n);
    for (std::size_t i = 0; i < n; ++i) {
        zt::pubo::read_key(items[i].first, keys[i]);
        coeffs[i] = Num::from_py(items[i].second);
    }
    const Num two = Num::of_int(2);
    const Num d = Num::of_float(2 * constant);
    zt::pubo::OrderedTerms squared;
    Key joined;
    for (std::size_t i = 0; i < n; ++i) {
        const Num twice = zt::mul(two, coeffs[i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            Num v = zt::mul(twice, coeffs[j]);
            joined.assign(keys[i].begin(), keys[i].end());
            joined.insert(joined.end(), keys[j].begin(), keys[j].end());
            squared.add(joined, v);
        }
        squared.add(keys[i], zt::add(zt::power(coeffs[i], two), zt::mul(d, coeffs[i])));
    }
    return py::make_tuple(squared.to_dict(), py::float_(constant * constant));
}

// The operand list of a sum or product, refused when empty.
py::object operands_of(py::handle node, const char* what) {
    py::object operands = zt::attr(node, "operands");
    Py_ssize_t n = PyObject_Length(operands.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) zt::raise_format(PyExc_ValueError, "%s has no operands: it needs at least one", what);
    return operands;
}

// A power must be an integer of 1 or more.
void check_power(py::handle power) {
    bool ok = PyIndex_Check(power.ptr()) && !PyBool_Check(power.ptr());
    if (ok) {
        py::object one = py::int_(1);
        int ge = PyObject_RichCompareBool(power.ptr(), one.ptr(), Py_GE);
        if (ge < 0) throw py::error_already_set();
        ok = ge == 1;
    }
    if (!ok) {
        zt::raise(PyExc_ValueError,
                  "the power of SubsExprPower must be an int of 1 or more, got " + zt::str_text(py::repr(power)));
    }
}

py::object flatten(py::handle tree, py::handle callback);

// Flattens a subtree through the module's public function, as rebound.
py::object flatten_public(py::handle tree, py::handle callback) {
    return call2(name("higher_tree_to_binary_coeff"), tree, callback);
}

py::object fold(py::handle node, py::handle callback, const char* what, const char* combine) {
    py::object operands = operands_of(node, what);
    auto [coeff, constant] = zt::unpack_pair(flatten_public(zt::getitem(operands, py::int_(0)), callback));
    py::object rest = zt::getitem(operands, py::slice(1, PY_SSIZE_T_MAX, 1));
    py::object it = zt::iterate(rest);
    while (py::object operand = zt::next_item(it)) {
        auto [oc, ok] = zt::unpack_pair(flatten_public(operand, callback));
        auto [nc, nk] = zt::unpack_pair(call4(name(combine), coeff, constant, oc, ok));
        coeff = std::move(nc);
        constant = std::move(nk);
    }
    return py::make_tuple(coeff, constant);
}

py::object flatten(py::handle tree, py::handle callback) {
    zt::RecursionGuard guard(" while flattening a higher-order tree");
    if (zt::is_instance(tree, name("SubsExprNode"))) {
        py::object expr = zt::attr(tree, "expr");
        py::object coeff = zt::attr(expr, "coeff");
        py::object constant = zt::attr(expr, "constant");
        auto [c, k] = zt::unpack_pair(call2(callback, coeff, constant));
        return py::make_tuple(c, k);
    }
    if (zt::is_instance(tree, name("SubsExprAdd"))) return fold(tree, callback, "SubsExprAdd", "add_coeff");
    if (zt::is_instance(tree, name("SubsExprMul"))) return fold(tree, callback, "SubsExprMul", "mul_coeff");
    if (zt::is_instance(tree, name("SubsExprPower"))) {
        py::object power = zt::attr(tree, "power");
        check_power(power);
        auto [coeff, constant] = zt::unpack_pair(flatten_public(zt::attr(tree, "operand"), callback));
        py::object one = py::int_(1);
        if (power.equal(one)) return py::make_tuple(coeff, constant);
        py::object powered = call2(name("square_coeff"), coeff, constant);
        const Py_ssize_t times = PyNumber_AsSsize_t(power.ptr(), PyExc_OverflowError);
        if (times == -1 && PyErr_Occurred()) throw py::error_already_set();
        for (Py_ssize_t i = 2; i < times; ++i) {
            powered = call4(name("mul_coeff"), zt::getitem(powered, py::int_(0)), zt::getitem(powered, py::int_(1)),
                            coeff, constant);
        }
        zt::check_result_type(powered, &PyTuple_Type, "tuple");
        return powered;
    }
    zt::raise(PyExc_TypeError, zt::str_text(py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(tree.ptr()))))) +
                                   " is not supported.");
}

}  // namespace

PYBIND11_MODULE(poly_flatten, m) {
    m.doc() = "Flattening of higher-order expression trees into binary polynomials.";
    // `typ` is kept for callers, who rely on it exactly as written; this module does not read it.
    m.attr("typ") = py::module_::import("typing");
    // Callers rely on this name exactly as written, misspelling included.
    py::module_ higher = py::module_::import("zentara_transpiler.core.substitute.higher_subsititute");
    for (const char* n : {"HigherSubstitutedExprTree", "SubsExprNode", "SubsExprAdd", "SubsExprMul", "SubsExprPower",
                          "add_coeff", "mul_coeff"}) {
        m.attr(n) = higher.attr(n);
    }
    zt::def_function(m, Signature("higher_tree_to_binary_coeff", {"expr_tree", "binary_encoder"}),
                     [](const Args& a) { return flatten(a[0], a[1]); });
    zt::def_function(m, Signature("square_coeff", {"coeff", "constant"}), square_coeff);
    module_names = zt::ModuleNames::create(m, {});
}
