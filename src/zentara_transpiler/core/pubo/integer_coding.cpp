// zentara_transpiler.core.pubo.integer_coding: the binary polynomial
// BinaryModel with its normalisation, the integer range encoders, and
// IntegerEncoder, which rebuilds polynomials over the bits of integer variables.
#include "interop/args.hpp"
#include "interop/call.hpp"
#include "interop/classes.hpp"
#include "interop/cpython_private.hpp"
#include "interop/module_names.hpp"
#include "interop/numpy_types.hpp"
#include "pubo/int_expansion.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Num;
using zt::Signature;
using zt::pubo::Index;
using zt::pubo::Key;

namespace {

// Created at the very end of module init; `name()` reads module attributes such as `np` and
// `SubstitutedExpression` through it when a function runs, not at import.
zt::ModuleNames* module_names = nullptr;  // the names its functions look up at call time

py::object name(const char* n) { return module_names->get(n); }

// ---------------------------------------------------------------- BinaryModel

// A float, or an int of magnitude below 2**53, which a double holds exactly
// (compared with both bounds rather than negated: the most negative int64 has
// no positive counterpart).
bool plain_number(py::handle value, double& out) {
    // The bounds below are strict, so 2**53 - 1 passes and 2**53 (9007199254740992) does not,
    // sending the whole model down the numpy route.
    Num v = zt::pubo::read_coeff(value);
    if (v.is_float()) out = v.as_float();
    else if (v.is_int() && v.as_int() > -(1ll << 53) && v.as_int() < (1ll << 53)) out = static_cast<double>(v.as_int());
    else return false;
    return true;
}

// The values of an exact dict of plain numbers as doubles, or false when a
// value needs numpy's own rules (objects, big ints, bools).
// The keys' hashes come along: the new map reuses them instead of hashing
// every key tuple again.
bool plain_values(py::handle coeff, std::vector<py::object>& keys, std::vector<double>& values,
                  std::vector<Py_hash_t>& hashes) {
    // A dict subclass or any other mapping goes down the numpy route.
    if (!PyDict_CheckExact(coeff.ptr())) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    Py_hash_t hash;
    while (zt::cpython::dict_next_with_hash(coeff.ptr(), &pos, &key, &value, &hash)) {
        // The hash is stored before the value is checked, so on an early false return the vectors
        // are partial; normalize's numpy route then rebuilds `keys` and never reads `values` or
        // `hashes`.
        hashes.push_back(hash);
        double v;
        if (!plain_number(value, v)) return false;
        values.push_back(v);
        // Owned references, so the keys stay alive while the new dict is filled.
        keys.push_back(py::reinterpret_borrow<py::object>(key));
    }
    return true;
}

// The model divided by the largest coefficient magnitude or by a positive
// constant above it (or by `factor`); the new values are numpy float64s.
py::object normalize(const Args& a) {
    py::handle self = a[0];
    py::object coeff = zt::attr(self, "coeff");
    py::object constant = zt::attr(self, "constant");
    const Py_ssize_t n = PyObject_Length(coeff.ptr());
    // A negative length means the length call raised.
    if (n < 0) throw py::error_already_set();
    // An empty model is left untouched and reports a norm of 0.0.
    if (n == 0) return py::float_(0.0);

    std::vector<py::object> keys;
    std::vector<double> values;
    std::vector<Py_hash_t> hashes;
    double k = 0;
    // Short-circuits: the constant is read only when every value is plain; otherwise `k` stays 0
    // and is not used.
    const bool fast = plain_values(coeff, keys, values, hashes) && plain_number(constant, k);
    py::object np = name("np");
    py::object array;
    if (!fast) {
        // The values in the dict's iteration order, which is the order the keys are read back in
        // further down.
        py::object list = zt::steal_or_throw(PySequence_List(zt::attr(coeff, "values")().ptr()));
        array = np.attr("array")(list);
    }
    double norm;
    if (a.has(1) && !a[1].is_none()) {
        // An explicit factor is used as given through `float()`, with no comparison against the
        // coefficients or the constant; factor=2 gives norm 2.0.
        norm = zt::to_double(zt::steal_or_throw(PyNumber_Float(a[1].ptr())));
    } else if (fast) {
        double max_abs = 0;
        // `std::max` drops a NaN, because every comparison with NaN is false, hence the explicit
        // NaN check after this loop.
        for (double v : values) max_abs = std::max(max_abs, std::fabs(v));
        if (std::isnan(max_abs) || std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
            max_abs = NAN;
        // Mirrors numpy's route: values {2, -5} and constant 3 give 5; constant 8 gives 8;
        // constant -10 gives 5. With a NaN value, `NaN > k` is false, so the constant becomes the
        // norm, just as `nan > constant` does below.
        norm = max_abs > k ? max_abs : k;
    } else {
        py::object max_abs = np.attr("abs")(array).attr("max")();
        // A Python comparison of numpy's maximum with the constant, so the result matches the
        // plain route for the same values.
        int greater = PyObject_RichCompareBool(max_abs.ptr(), constant.ptr(), Py_GT);
        if (greater < 0) throw py::error_already_set();
        norm = zt::to_double(zt::steal_or_throw(PyNumber_Float(greater ? max_abs.ptr() : constant.ptr())));
    }
    // A zero norm leaves the model untouched, to avoid dividing by zero; a NaN norm is not zero
    // and goes on.
    if (norm == 0.0) return py::float_(0.0);

    py::object new_constant;
    PyTypeObject* float64 = zt::float64_type();
    // Building float64 scalars directly relies on numpy's float64 sharing Python float's memory
    // layout; when it does not, the array route below gives the same scalars.
    if (fast && zt::pubo::float64_is_float_layout(float64)) {
        // The quotients as numpy float64 scalars made directly, in a dict of
        // its final size: what dividing an array and reading it back gives.
        new_constant = zt::steal_or_throw(PyNumber_TrueDivide(constant.ptr(), py::float_(norm).ptr()));
        // Sized for every key up front; the stored hashes go in with each key, so no key tuple is
        // hashed again, and the old map's order is kept.
        py::object new_coeff = zt::steal_or_throw(zt::cpython::dict_new_presized(static_cast<Py_ssize_t>(keys.size())));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            py::object q = zt::pubo::float64_scalar(float64, values[i] / norm);
            if (zt::cpython::dict_set_item_known_hash(new_coeff.ptr(), keys[i].ptr(), q.ptr(), hashes[i]) < 0)
                throw py::error_already_set();
        }
        zt::setattr(self, zt::intern("constant"), new_constant);
        // The old `coeff` is replaced, not changed in place, so other holders of the old dict see
        // the old values.
        zt::setattr(self, zt::intern("coeff"), new_coeff);
        return py::float_(norm);
    }
    py::object quotients;
    if (fast) {
        // Plain values whose float64 layout differs: a float64 array filled here, and read back
        // below as numpy scalars.
        py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
        double* data = out.mutable_data();
        for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i] / norm;
        quotients = out;
    } else {
        quotients = zt::steal_or_throw(PyNumber_TrueDivide(array.ptr(), py::float_(norm).ptr()));
        // `astype` turns object or int arrays into float64, so every new value is a numpy float64
        // as on the other routes.
        quotients = quotients.attr("astype")(np.attr("float64"));
        // The old map's keys, in order, for the new one.
        keys.clear();
        py::object it = zt::iterate(coeff);
        while (py::object key = zt::next_item(it)) keys.push_back(key);
    }
    new_constant = zt::steal_or_throw(PyNumber_TrueDivide(constant.ptr(), py::float_(norm).ptr()));
    py::dict new_coeff;
    py::object it = zt::iterate(quotients);
    for (const py::object& key : keys) {
        py::object q = zt::next_item(it);
        // Stops at the shorter of the two sequences.
        if (!q) break;
        if (PyDict_SetItem(new_coeff.ptr(), key.ptr(), q.ptr()) < 0) throw py::error_already_set();
    }
    zt::setattr(self, zt::intern("constant"), new_constant);
    zt::setattr(self, zt::intern("coeff"), new_coeff);
    return py::float_(norm);
}

// ------------------------------------------------------------------ encoders

void check_bounds(const Args& a) {
    // Both bounds are checked against int before any arithmetic, for the abstract encoder and
    // LogEncoder alike.
    zt::check_arg_type(a[1], &PyLong_Type, "lower");
    zt::check_arg_type(a[2], &PyLong_Type, "upper");
}

py::object abstract_encode(const Args& a) {
    // The bound types are checked first, so bad arguments raise their type error rather than
    // NotImplementedError.
    check_bounds(a);
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Powers of two below the highest set bit of max(upper - lower, 1), then the
// remainder weight, so that the weights sum to upper - lower.
py::object log_encode(const Args& a) {
    check_bounds(a);
    // Worked example: lower 0, upper 10 gives d 10; it has 4 bits, so bit is 3, the loop yields
    // weights 1, 2, 4, power ends at 8, and the last weight is 10 - 8 + 1 = 3; the weights 1, 2,
    // 4, 3 sum to 10.
    py::object d = zt::steal_or_throw(PyNumber_Subtract(a[2].ptr(), a[1].ptr()));
    py::object one = py::int_(1);
    int above_one = PyObject_RichCompareBool(d.ptr(), one.ptr(), Py_GT);
    if (above_one < 0) throw py::error_already_set();
    // Clamped to 1 so the bit count is at least 1: d 0 gives the single weight 0, and a negative
    // d, say -3, gives the single weight -3, so the sum is d in every case.
    py::object m = above_one ? d : one;
    const std::int64_t bit = static_cast<std::int64_t>(zt::cpython::long_num_bits(m.ptr())) - 1;
    // Since `m` is at least 1, `bit` is negative only when the bit count failed.
    if (bit < 0 && PyErr_Occurred()) throw py::error_already_set();
    py::list coeffs;
    py::object power = one;
    // Appends 1, 2, ..., 2**(bit-1); `power` ends at 2**bit.
    for (std::int64_t i = 0; i < bit; ++i) {
        coeffs.append(power);
        power = zt::steal_or_throw(PyNumber_Lshift(power.ptr(), one.ptr()));
    }
    py::object rest = zt::steal_or_throw(PyNumber_Subtract(d.ptr(), power.ptr()));
    // The powers sum to 2**bit - 1, so this last weight d - 2**bit + 1 brings the total to exactly
    // d.
    coeffs.append(zt::steal_or_throw(PyNumber_Add(rest.ptr(), one.ptr())));
    // The offset is the lower bound, so all bits at 0 decode to `lower` and all at 1 decode to
    // `upper`.
    return py::make_tuple(coeffs, a[1]);
}

py::object decode(const Args& a) {
    // Converted before the type checks, so a bad constant raises first, and the result is a float
    // even for all-int weights and bits.
    py::object constant = py::float_(zt::to_double(a[3]));
    zt::check_arg_type(a[1], &PyDict_Type, "bit_string");
    zt::check_arg_type(a[2], &PyDict_Type, "bit_coeff");
    py::object total = py::int_(0);
    py::object zero = py::int_(0);
    py::object it = zt::iterate(zt::items_of(a[2]));
    // Example: bit_string {0: 1, 1: 1}, bit_coeff {(0,): 1, (1,): 2, (0, 1): 4} and constant 3
    // give 1 + 2 + 4 + 3.0 = 10.0.
    while (py::object item = zt::next_item(it)) {
        auto [key, coeff] = zt::unpack_pair(item);
        py::object term = coeff;
        py::object indices = zt::iterate(key);
        // An empty key runs no multiplication, so its weight is counted in full.
        while (py::object index = zt::next_item(indices)) {
            PyObject* bit = PyDict_GetItemWithError(a[1].ptr(), index.ptr());
            // A null result without an error set means the index is absent, and the int 0 used
            // instead zeroes the term.
            if (!bit && PyErr_Occurred()) throw py::error_already_set();
            term = zt::steal_or_throw(PyNumber_Multiply(term.ptr(), bit ? bit : zero.ptr()));
        }
        total = zt::steal_or_throw(PyNumber_Add(total.ptr(), term.ptr()));
    }
    return zt::steal_or_throw(PyNumber_Add(total.ptr(), constant.ptr()));
}

// The `--` line marks the first line as CPython's text signature for `inspect`.
constexpr const char* kDecodeDoc =
    "decode(cls, bit_string, bit_coeff, constant)\n--\n\n"
    "The integer that bit values stand for: `constant` plus, for every key of `bit_coeff`, its weight times "
    "the values of the key's bits.\n\n"
    "Args:\n"
    "    bit_string (dict[int, float]): bit values by bit index, such as a PUBO solver's sample; an index it "
    "lacks counts 0.\n"
    "    bit_coeff (dict[tuple[int, ...], float]): weights by tuple of bit indices; a one-index tuple is a "
    "weighted bit, a longer one a product of bits, the empty tuple a weight counted in full. For an integer "
    "variable instance of registry index i, `IntegerEncoder.encoded_int[i]` is the pair (bit_coeff, "
    "constant) of its bits.\n"
    "    constant (float): the offset (the lower bound for a LogEncoder), converted to a float first.\n\n"
    "Returns:\n"
    "    float: the decoded value, a float even when every weight and bit is an int (numpy's float64 when "
    "the bits are numpy numbers).";

// A class made by abc.ABCMeta, as a `class` statement in this module would.
py::object abc_class(py::module_& m, const char* cls_name, py::tuple bases, py::dict ns) {
    // Set before the metaclass call so the class reports this module and name, as one defined by a
    // `class` statement here would.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(cls_name);
    py::object cls = m.attr("abc").attr("ABCMeta")(py::str(cls_name), bases, ns);
    m.attr(cls_name) = cls;
    return cls;
}

// An ordinary method marked abstract: builtin functions take no attributes,
// so the function is held by a small descriptor that binds like a method.
py::object abstract_method(py::module_& m, py::object fn) {
    // The holder class is built on the first call only and reused afterwards.
    PYBIND11_CONSTINIT static zt::GilCache<py::object> holder_cls;
    py::object& cls = holder_cls.get([&m] {
        py::object cls = zt::make_class(m, "_NativeMethod",
                                        py::make_tuple(py::module_::import("builtins").attr("object")));
        zt::def_method(cls, Signature("__get__", {"self", "instance", "owner"}, 3, 2), [](const Args& a) -> py::object {
            py::object fn = zt::attr(a[0], "__func__");
            // Looked up on a class, the holder comes back itself; on an instance, its function is
            // bound to that instance.
            if (a[1].is_none()) return py::reinterpret_borrow<py::object>(a[0]);
            return zt::steal_or_throw(PyMethod_New(fn.ptr(), a[1].ptr()));
        });
        zt::def_method(cls, Signature("__call__", {"self", "cls", "lower", "upper"}),
                       [](const Args& a) { return zt::attr(a[0], "__func__")(a[1], a[2], a[3]); });
        return cls;
    });
    py::object holder = cls();
    holder.attr("__func__") = fn;
    holder.attr("__name__") = fn.attr("__name__");
    holder.attr("__doc__") = fn.attr("__doc__");
    // `abstractmethod` marks the holder, which unlike a builtin function takes attributes, and
    // returns it.
    return m.attr("abc").attr("abstractmethod")(holder);
}

void init_encoders(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Integer range encoder: the weights and offset of the bits that express an integer variable, and "
        "the decoding of bit values back into the integer.");
    py::object base = abc_class(m, "Int2BinaryEncoderDecoder",
                                py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    // The base needs no state; its `__init__` accepts only `self`.
    zt::def_method(base, Signature("__init__", {"self"}), [](const Args&) { return py::object(py::none()); });
    base.attr("encode") = abstract_method(
        m, zt::make_function(Signature("encode", {"cls", "lower", "upper"}), abstract_encode, base,
                             "encode(lower, upper)\n\nThe bit weights and the offset of the range lower..upper."));
    py::object decode_fn = zt::make_function(Signature("decode", {"cls", "bit_string", "bit_coeff", "constant"}),
                                             decode, base, kDecodeDoc);
    // Wrapped as a classmethod, so `decode` takes the class as its first argument on the base and
    // on every subclass.
    base.attr("decode") = zt::steal_or_throw(PyClassMethod_New(decode_fn.ptr()));
    // ABCMeta reads the abstract names when the class is created; `encode`
    // was set afterwards, so the set is recomputed.
    m.attr("abc").attr("update_abstractmethods")(base);

    py::dict log_ns;
    log_ns["__doc__"] = py::str(
        "Logarithmic encoder: powers of two and a remainder weight, so that the bits reach every integer from "
        "lower to upper.");
    py::object log = abc_class(m, "LogEncoder", py::make_tuple(base), log_ns);
    // This classmethod overrides the abstract `encode`; the recomputation after it drops `encode`
    // from LogEncoder's abstract set, so LogEncoder can be instantiated.
    zt::def_classmethod(log, Signature("encode", {"cls", "lower", "upper"}), log_encode);
    m.attr("abc").attr("update_abstractmethods")(log);
    zt::pubo::register_log_encoder(log);
}

// ------------------------------------------------------------ IntegerEncoder

py::object init_integer_encoder(const Args& a) {
    py::handle self = a[0];
    // The check runs before any attribute of the registry argument is read.
    zt::check_arg_type(a[2], &PyDict_Type, "encoder_decoder");
    py::object integer_bound = zt::attr(a[1], "integer_bound");
    py::object var_map = zt::attr(a[1], "var_map");
    py::dict bound, encoders;
    // Two passes over `integer_bound` in the same order: the first maps every instance index to
    // its limits, the second to its variable's encoder, read from `encoder_decoder` by variable
    // name. Example: integer_bound {"x": {(0,): (0, 3)}} and var_map {"x": {(0,): 5}} give bound
    // {5: (0, 3)} and encoder_decoder {5: encoder_decoder["x"]}.
    for (int table = 0; table < 2; ++table) {
        py::object names = zt::iterate(zt::items_of(integer_bound));
        while (py::object item = zt::next_item(names)) {
            auto [var_name, instances] = zt::unpack_pair(item);
            py::object indices = zt::getitem(var_map, var_name);
            py::object encoder = table == 1 ? zt::getitem(a[2], var_name) : py::object();
            py::object it = zt::iterate(zt::items_of(instances));
            while (py::object pair = zt::next_item(it)) {
                auto [subscripts, limits] = zt::unpack_pair(pair);
                py::object index = zt::getitem(indices, subscripts);
                zt::setitem(table == 0 ? bound : encoders, index, table == 0 ? limits : encoder);
            }
        }
    }
    zt::setattr(self, zt::intern("bound"), bound);
    zt::setattr(self, zt::intern("encoder_decoder"), encoders);
    // Starts empty; as the class docstring says, instances are entered as they are met, their
    // fresh bits numbered from `var_num`.
    zt::setattr(self, zt::intern("encoded_int"), py::dict());
    zt::setattr(self, zt::intern("var_num"), zt::attr(a[1], "var_num"));
    return py::none();
}

py::object encode_method(const Args& a) {
    // The expansion is wrapped with `order=1`.
    auto [coeff_dict, offset] = zt::unpack_pair(zt::pubo::expansion(a[0], a[1]));
    return zt::call_kw(name("SubstitutedExpression"), coeff_dict, offset, "order"_kw = 1);
}

// Every integer factor replaced by its expansion, in one pass over the terms:
// each expanded term is added into one running sum.
py::object encode(const Args& a) {
    py::handle self = a[0];
    // Converted to a float first, so the returned constant is a float even when every term is an
    // int.
    Num constant = Num::of_float(zt::to_double(a[2]));
    zt::check_arg_type(a[1], &PyDict_Type, "coeff");
    auto items = zt::pubo::dict_items(a[1]);
    zt::pubo::ExpansionTable table(self);
    zt::pubo::OrderedTerms result;
    Key indices, binary;
    std::vector<Index> ints;
    std::vector<std::pair<Key, Num>> product;
    for (auto& [key, value] : items) {
        zt::pubo::read_key(key, indices);
        binary.clear();
        ints.clear();
        // Splits the key into integer and binary indices, each group keeping its order in the key.
        for (Index i : indices) (table.is_integer(i) ? ints : binary).push_back(i);
        const Num c = Num::from_py(value);
        // A term with no integer factor goes into the sum unchanged, merged with any equal key
        // already there.
        if (ints.empty()) {
            result.add(indices, c);
            continue;
        }
        Num term_constant;
        // Expands the integer factors times the binary ones and coefficient `c`; the product's
        // terms join the running sum and its constant part joins the model constant.
        zt::pubo::expand_term(table, binary, ints, c, product, term_constant);
        for (const auto& [k, v] : product) result.add(k, v);
        constant = zt::add(constant, term_constant);
    }
    // The (coeff, constant) pair, the shape `subs_ir_to_binary` unpacks from a callback.
    return py::make_tuple(result.to_dict(), constant.to_py());
}

void init_integer_encoder_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Rebuilds polynomials over binary variables: every integer variable instance becomes its offset plus "
        "weighted fresh bits, numbered from `var_num` the first time the instance is met.");
    py::object cls = zt::make_class(m, "IntegerEncoder", py::make_tuple(py::module_::import("builtins").attr("object")),
                                    ns);
    zt::def_method(cls, Signature("__init__", {"self", "var_map", "encoder_decoder"}), init_integer_encoder);
    py::object enc = zt::make_function(
        Signature("encode", {"self", "coeff", "constant"}), encode, cls,
        "Binary encoding of a polynomial.\n\n"
        "Args:\n"
        "    coeff (dict[tuple[int, ...], float]): the origin coefficients.\n"
        "    constant (float): the origin constant.\n\n"
        "Returns:\n"
        "    tuple[dict[tuple[int, ...], float], float]: the encoded coefficients and the constant.");
    // A builtin function does not bind to instances by itself; the instancemethod wrapper makes
    // `obj.encode` a bound method whose function `binary_encode` compares with its own
    // `native_encode`.
    cls.attr("encode") = zt::steal_or_throw(PyInstanceMethod_New(enc.ptr()));
    zt::def_method(cls, Signature("encode_method", {"self", "int_index"}), encode_method);
}

}  // namespace

PYBIND11_MODULE(integer_coding, m) {
    m.doc() = "Binary polynomials, integer range encoders and the expansion of integer variables into bits.";
    // Must exist before `init_encoders`, which reads `abc` from the module.
    m.attr("abc") = py::module_::import("abc");
    // `typ` is kept for callers, who rely on it exactly as written; this module does not read it.
    m.attr("typ") = py::module_::import("typing");
    m.attr("np") = py::module_::import("numpy");
    // `VarRegistry` is kept for callers, who rely on it exactly as written; this module does not read it.
    m.attr("VarRegistry") = py::module_::import("zentara_transpiler.core.var_registry").attr("VarRegistry");
    m.attr("SubstitutedExpression") =
        py::module_::import("zentara_transpiler.core.substitute.substituted_repr").attr("SubstitutedExpression");

    py::object model = zt::make_dataclass(m, "BinaryModel",
                                          {{"coeff", "dict[tuple[int, ...], float]"}, {"constant", "float"}},
                                          "A binary polynomial: monomial keys (tuples of variable indices) to "
                                          "coefficients, and a constant.");
    // `factor` is optional, so `normalize()` picks the norm from the coefficients and the
    // constant.
    zt::def_method(model, Signature("normalize", {"self", "factor"}, 2, 1), normalize);
    init_encoders(m);
    init_integer_encoder_class(m);
    // Created last, once every attribute that `name()` looks up is set.
    module_names = zt::ModuleNames::create(m, {});
}
