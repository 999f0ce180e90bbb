// zentara_transpiler.core.substitute.substituted_repr: SubstitutedExpression,
// the polynomial that every substitution returns.
#include "interop/args.hpp"
#include "interop/state.hpp"
#include "poly/substituted.hpp"

namespace py = pybind11;
using zt::Num;
using zt::SubstitutedExpr;

namespace {

SubstitutedExpr& native(py::handle obj) { return zt::native_state<SubstitutedExpr>(obj, "SubstitutedExpression"); }

// Runs an in-place operation with the dict Python may hold kept in step. The
// operations are those for polynomials Python code can reach: the operands
// are Python objects that any coefficient's arithmetic may change.
template <class Op>
void in_place(SubstitutedExpr& self, py::handle other, Op op) {
    SubstitutedExpr& rhs = native(other);
    self.sync();
    if (&rhs != &self) rhs.sync();
    op(self.poly, rhs.poly);
    self.publish();
}

std::string repr(SubstitutedExpr& self) {
    std::string text = "SubstitutedExpression(coeff=" + zt::coeff_repr(self);
    text += ", constant=" + zt::str_text(py::repr(self.poly.constant.to_py()));
    py::object order = self.order;  // its repr may assign another order
    return text + ", order=" + zt::str_text(py::repr(order)) + ")";
}

}  // namespace

PYBIND11_MODULE(substituted_repr, m) {
    m.doc() = "The polynomial over variable indices that substitution produces.";
    zt::translate_errors_in_module();
    py::class_<SubstitutedExpr>(m, "SubstitutedExpression",
                                "SubstitutedExpression(coeff, constant, order=1)\n\n"
                                "A constant plus a map `coeff` from monomial keys (tuples of variable indices, "
                                "the empty tuple a constant term) to coefficients. A key is a multiset: equal "
                                "monomials merge and keys are kept sorted. `add`, `mul` and `power` change the "
                                "polynomial in place.")
        .def(py::init([](py::args args, py::kwargs kwargs) {
            zt::Signature sig("SubstitutedExpression", {"coeff", "constant", "order"}, 3, 2);
            zt::Args a = zt::bind_args(sig, args.ptr(), kwargs.ptr());
            SubstitutedExpr self;
            self.poly.terms = zt::parse_coeff(a[0]);
            self.poly.constant = Num::from_py(a[1]);
            self.order = py::reinterpret_borrow<py::object>(a.get_or(2, py::int_(1)));
            return self;
        }))
        // Every accessor takes the object itself and reaches the state through
        // `native`, so an object whose __init__ never ran raises.
        .def_property(
            "coeff", [](py::handle self) { return native(self).coeff(); },
            [](py::handle self, py::object value) { native(self).set_coeff(value); })
        .def_property(
            "constant", [](py::handle self) { return native(self).poly.constant.to_py(); },
            [](py::handle self, py::object value) { native(self).poly.constant = Num::from_py(value); })
        .def_property(
            "order", [](py::handle self) { return native(self).order; },
            [](py::handle self, py::object value) { native(self).order = value; })
        .def("__eq__",
             [](py::handle self, py::object other) -> py::object {
                 if (!py::isinstance<SubstitutedExpr>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 SubstitutedExpr& lhs = native(self);
                 SubstitutedExpr& rhs = native(other);
                 bool same = zt::same_coeff(lhs, rhs) && lhs.poly.constant.to_py().equal(rhs.poly.constant.to_py());
                 return py::bool_(same);
             })
        .def("__repr__", [](py::handle self) { return repr(native(self)); });

    // The in-place operations take their arguments as every other method of
    // the package does: by position or by keyword, with the interpreter's
    // messages for a wrong count or an unknown keyword.
    py::object cls = m.attr("SubstitutedExpression");
    zt::check_instance_allocation(cls);
    zt::def_method(
        cls, zt::Signature("add", {"self", "other"}),
        [](const zt::Args& a) {
            in_place(native(a[0]), a[1], zt::reachable::add);
            return py::object(py::none());
        },
        "Adds `other` into this polynomial in place; `other` is not changed.");
    zt::def_method(
        cls, zt::Signature("mul", {"self", "other"}),
        [](const zt::Args& a) {
            in_place(native(a[0]), a[1], zt::reachable::mul);
            return py::object(py::none());
        },
        "Multiplies this polynomial by `other` in place; `other` is not changed.");
    zt::def_method(
        cls, zt::Signature("power", {"self", "n"}),
        [](const zt::Args& a) {
            SubstitutedExpr& self = native(a[0]);
            self.sync();
            zt::reachable::power(self.poly, Num::from_py(a[1]));
            self.publish();
            return py::object(py::none());
        },
        "Raises this polynomial to `n` in place: any exponent for a constant, a whole number of 0 "
        "or more when there are terms.");
}
