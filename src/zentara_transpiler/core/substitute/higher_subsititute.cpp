// zentara_transpiler.core.substitute.higher_subsititute: trees of sums,
// products and powers over polynomial leaves, and the sum and product of two
// flat polynomials given as (coefficient map, constant).
#include "interop/args.hpp"
#include "interop/classes.hpp"
#include "pubo/binary_terms.hpp"

namespace py = pybind11;
using zt::Args;
using zt::Num;
using zt::Signature;
using zt::pubo::Key;
using zt::pubo::OrderedTerms;

namespace {

// The terms of an exact dict, keys as written, values as Python holds them.
std::vector<std::pair<Key, Num>> read_terms(py::handle coeff, const char* argname) {
    // Terms keep the dict's iteration order, and that order is the order in which the caller's
    // loops feed OrderedTerms.
    zt::check_arg_type(coeff, &PyDict_Type, argname);
    auto items = zt::pubo::dict_items(coeff);
    std::vector<std::pair<Key, Num>> terms(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // read_key fills the key in place, and the key is kept exactly as written.
        zt::pubo::read_key(items[i].first, terms[i].first);
        terms[i].second = Num::from_py(items[i].second);
    }
    return terms;
}

// Builds a new dict and converts the constant back to a Python number, so neither input map is
// written to.
py::tuple pair(const OrderedTerms& terms, const Num& constant) {
    return py::make_tuple(terms.to_dict(), constant.to_py());
}

py::object add_coeff(const Args& a) {
    // The left map is read before the right, and the sum is built in that order. For example, {a:
    // 1} with constant 4 plus {a: 2, b: 3} with constant 5 gives {a: 3, b: 3} with constant 9.
    auto left = read_terms(a[0], "coeff1");
    auto right = read_terms(a[2], "coeff2");
    Num constant = zt::add(Num::from_py(a[1]), Num::from_py(a[3]));
    OrderedTerms sum;
    // A key found in both maps is added once per map, so its entries are summed rather than
    // replaced.
    for (const auto& [key, c] : left) sum.add(key, c);
    for (const auto& [key, c] : right) sum.add(key, c);
    return pair(sum, constant);
}

// (sum a + k1)(sum b + k2): products a*b under the concatenated keys, a*k2,
// then k1*b; a zero constant contributes no terms.
py::object mul_coeff(const Args& a) {
    // For example, (2x + 3)(4y + 5): the inner loop gives xy: 8, then the k2 term gives x: 10, the
    // k1 loop gives y: 12, and the constant is 15.
    auto left = read_terms(a[0], "coeff1");
    auto right = read_terms(a[2], "coeff2");
    const Num k1 = Num::from_py(a[1]);
    const Num k2 = Num::from_py(a[3]);
    OrderedTerms product;
    Key joined;
    for (const auto& [ka, ca] : left) {
        for (const auto& [kb, cb] : right) {
            // The joined key is the left key followed by the right key, exactly as passed to add.
            // The key buffer is reused on every pass, so assign must clear it first.
            joined.assign(ka.begin(), ka.end());
            joined.insert(joined.end(), kb.begin(), kb.end());
            product.add(joined, zt::mul(ca, cb));
        }
        // Left terms are scaled by k2 inside the outer loop, after that term's products, so they
        // enter the order interleaved with the products.
        if (!k2.is_exact_zero()) product.add(ka, zt::mul(ca, k2));
    }
    // Right terms are scaled by k1 only after every left term is done.
    if (!k1.is_exact_zero())
        for (const auto& [kb, cb] : right) product.add(kb, zt::mul(k1, cb));
    // The constant is k1 times k2, even when either one is zero.
    return pair(product, zt::mul(k1, k2));
}

}  // namespace

// Callers import this module by its name exactly as written, misspelling included.
PYBIND11_MODULE(higher_subsititute, m) {
    m.doc() = "Higher-order expression trees over polynomial leaves, and flat polynomial arithmetic.";
    // The Union below is built through this typing binding.
    m.attr("typ") = py::module_::import("typing");
    m.attr("SubstitutedExpression") =
        py::module_::import("zentara_transpiler.core.substitute.substituted_repr").attr("SubstitutedExpression");
    // Field types are given as strings, so the tree classes can name HigherSubstitutedExprTree
    // before it exists.
    zt::make_dataclass(m, "SubsExprNode", {{"expr", "SubstitutedExpression"}},
                       "A leaf: one polynomial (`expr`, with `coeff` and `constant`).");
    zt::make_dataclass(m, "SubsExprAdd", {{"operands", "list[HigherSubstitutedExprTree]"}},
                       "The sum of its operands, at least one.");
    zt::make_dataclass(m, "SubsExprMul", {{"operands", "list[HigherSubstitutedExprTree]"}},
                       "The product of its operands, at least one.");
    zt::make_dataclass(m, "SubsExprPower", {{"operand", "HigherSubstitutedExprTree"}, {"power", "int"}},
                       "`operand` raised to `power`, an int of 1 or more.");
    py::object members = py::make_tuple(m.attr("SubsExprNode"), m.attr("SubsExprAdd"), m.attr("SubsExprMul"),
                                        m.attr("SubsExprPower"));
    // typing.Union of the four node classes; it is built only after all four classes exist, since
    // it needs their class objects.
    m.attr("HigherSubstitutedExprTree") = zt::getitem(m.attr("typ").attr("Union"), members);

    zt::def_function(m, Signature("add_coeff", {"coeff1", "constant1", "coeff2", "constant2"}), add_coeff,
                     "add_coeff(coeff1, constant1, coeff2, constant2)\n\n"
                     "The sum of two flat polynomials as a new (coefficient map, constant) pair; entries under "
                     "one key are added. The arguments are not changed.");
    zt::def_function(m, Signature("mul_coeff", {"coeff1", "constant1", "coeff2", "constant2"}), mul_coeff,
                     "mul_coeff(coeff1, constant1, coeff2, constant2)\n\n"
                     "The product of two flat polynomials as a new (coefficient map, constant) pair; a product "
                     "key is the left key followed by the right key, entries under one key are added. The "
                     "arguments are not changed.");
}
