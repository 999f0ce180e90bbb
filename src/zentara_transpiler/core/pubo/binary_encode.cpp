// zentara_transpiler.core.pubo.binary_encode: a substituted polynomial turned
// into a BinaryModel through an encoding callback, and the reduction of
// monomial keys for binary variables (x*x is x).
#include "interop/args.hpp"
#include "interop/module_names.hpp"
#include "poly/substituted.hpp"
#include "pubo/int_expansion.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Num;
using zt::Signature;

namespace {

// The module's names; `_keep_terms` as bound at import is the identity callback.
zt::ModuleNames* module_names = nullptr;
PyObject* native_encode = nullptr;  // the function behind IntegerEncoder.encode, held for the process

// The encoder when `callback` is IntegerEncoder's own `encode` bound to it.
py::handle own_encoder(py::handle callback) {
    if (!PyMethod_Check(callback.ptr()) || PyMethod_GET_FUNCTION(callback.ptr()) != native_encode) return {};
    return PyMethod_GET_SELF(callback.ptr());
}

py::object name(const char* n) { return module_names->get(n); }

// The callback's coefficient map: a new dict of the expression's terms. When
// the callback hands its arguments back unchanged, the keys are reduced here
// already, so the map is built once.
py::object subs_ir_to_binary(const Args& a) {
    py::handle expr = a[0];
    py::handle callback = a[1];
    const bool identity = callback.is(module_names->original("_keep_terms"));
    py::object coeff, constant;
    if (py::isinstance<zt::SubstitutedExpr>(expr)) {
        zt::SubstitutedExpr& native = expr.cast<zt::SubstitutedExpr&>();
        native.sync();
        if (py::handle encoder = own_encoder(callback)) {
            // The encoder's own expansion, reduced in the same pass: the same
            // model as the dict route gives, built once.
            Num constant_num = Num::of_float(zt::to_double(native.poly.constant.to_py()));
            // A copy: a caller's encoder runs Python code that may change `expr`.
            const zt::TermMap source = native.poly.terms;
            py::dict coeff_dict = zt::pubo::encode_reduced(encoder, source, constant_num);
            return name("BinaryModel")(coeff_dict, constant_num.to_py());
        }
        coeff = identity ? zt::pubo::terms_dict(zt::pubo::reduce_terms(native.poly.terms))
                         : zt::pubo::terms_dict(native.poly.terms);
        constant = native.poly.constant.to_py();
    } else {
        py::object source = zt::attr(expr, "coeff");
        coeff = identity ? py::object(zt::pubo::reduce_coeff_dict(source)) : zt::steal_or_throw(PyDict_New());
        if (!identity && PyDict_Update(coeff.ptr(), source.ptr()) < 0) throw py::error_already_set();
        constant = zt::attr(expr, "constant");
    }
    py::object result = zt::steal_or_throw(
        PyObject_CallFunctionObjArgs(callback.ptr(), coeff.ptr(), constant.ptr(), nullptr));
    auto [new_coeff, new_constant] = zt::unpack_pair(result);
    // A map the callback built or changed may hold repeated bits (a bit times
    // itself); the identity's map was reduced above.
    const bool reduced = identity && new_coeff.ptr() == coeff.ptr();
    if (!reduced && PyDict_CheckExact(new_coeff.ptr())) new_coeff = zt::pubo::reduce_coeff_dict(new_coeff);
    return name("BinaryModel")(new_coeff, new_constant);
}

}  // namespace

PYBIND11_MODULE(binary_encode, m) {
    m.doc() = "Substituted polynomials to binary models, and binary reduction of monomial keys.";
    m.attr("BinaryModel") = py::module_::import("zentara_transpiler.core.pubo.integer_coding").attr("BinaryModel");
    zt::def_function(m, Signature("subs_ir_to_binary", {"expr", "callback"}), subs_ir_to_binary,
                     "subs_ir_to_binary(expr, callback)\n\n"
                     "Calls `callback(coeff, constant)` with a new dict of the expression's terms and its "
                     "constant, and returns a BinaryModel of the pair it gives back, keys reduced for binary "
                     "variables.");
    zt::def_function(
        m, Signature("binary_multiply_reduction", {"coeff"}),
        [](const Args& a) { return py::object(zt::pubo::reduce_coeff_dict(a[0])); },
        "binary_multiply_reduction(coeff)\n\n"
        "A new map in which every key keeps each index once (x*x is x for a binary x) and keys "
        "with the same set of indices are merged, their coefficients added, in first-occurrence "
        "order.");
    zt::def_function(
        m, Signature("_keep_terms", {"coeff", "cons"}),
        [](const Args& a) { return py::object(py::make_tuple(a[0], a[1])); },
        "_keep_terms(coeff, cons)\n\nThe encoding of a polynomial without integer variables: its "
        "two arguments, unchanged.");
    module_names = zt::ModuleNames::create(m, {"_keep_terms"});
    py::module_ coding = py::module_::import("zentara_transpiler.core.pubo.integer_coding");
    py::object encoder_cls = coding.attr("IntegerEncoder");
    zt::pubo::register_log_encoder(coding.attr("LogEncoder"));
    native_encode = py::object(encoder_cls.attr("__dict__")["encode"].attr("__func__")).release().ptr();
}
