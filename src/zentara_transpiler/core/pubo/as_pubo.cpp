// zentara_transpiler.core.pubo.as_pubo: transpile_as_pubo, the PUBO road from
// a compiled instance to a PuboBuilder, with the relaxation of constraint rows.
// Collaborators are looked up in the module's namespace at every call, so a
// caller that rebinds one is honoured; while the squaring helpers are the
// module's own, a row is squared and reduced natively in one pass.
#include "interop/args.hpp"
#include "interop/call.hpp"
#include "interop/classes.hpp"
#include "interop/cpython_private.hpp"
#include "interop/module_names.hpp"
#include "poly/substituted.hpp"
#include "pubo/binary_terms.hpp"

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Num;
using zt::Signature;

namespace {

// The module's names; while `_square_coeff`, `binary_multiply_reduction` and
// `SubstitutedExpression` are still the objects bound at import, the native
// squaring stands in for them.
zt::ModuleNames* module_names = nullptr;

// Looks the name up again on every call, so a caller who rebinds one of the module's attributes
// after import is honoured by the next transpile.
py::object name(const char* n) { return module_names->get(n); }

// Packs the handles into a fresh tuple and makes a plain positional call; steal_or_throw turns a
// NULL result into the pending Python error.
py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    py::tuple t(args.size());
    std::size_t i = 0;
    for (py::handle h : args) t[i++] = h;
    return zt::steal_or_throw(PyObject_Call(fn.ptr(), t.ptr(), nullptr));
}

// PyObject_RichCompareBool also counts identical objects as equal; a comparison that raises
// (result -1) is rethrown, not treated as unequal.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ----------------------------------------------------------------- squaring

py::object square_coeff_impl(const Args& a) {
    // The constant is converted before `coeff`'s type is checked, so a constant that is not a
    // number raises first.
    const double constant = zt::to_double(a[1]);
    zt::check_arg_type(a[0], &PyDict_Type, "coeff");
    // Builds the row as a first-order polynomial; `power(2)` then squares it in place, so `coeff`
    // and `constant` are read from the same object afterwards.
    py::object poly = zt::call_kw(name("SubstitutedExpression"), a[0], py::float_(constant), "order"_kw = 1);
    zt::attr(poly, "power")(2);
    return py::make_tuple(zt::attr(poly, "coeff"), zt::attr(poly, "constant"));
}

// The squared part of a row: BinaryModel(binary_multiply_reduction(square), constant).
py::object squared_part(py::handle coeff, py::handle constant) {
    // The native road is taken only while all three names are still the objects bound at import;
    // otherwise each step goes through the current module attributes. On the native road the
    // squared constant is k*k: for a constant of -3 the model's constant is 9.0.
    if (module_names->all_own({"_square_coeff", "binary_multiply_reduction", "SubstitutedExpression"})) {
        const double k = zt::to_double(constant);
        zt::TermMap terms = zt::pubo::parse_terms(coeff);
        py::object squared = zt::pubo::terms_dict(zt::pubo::square_reduced(terms, Num::of_float(k)));
        return call(name("BinaryModel"), {squared, py::float_(k * k)});
    }
    // Python road: only the coefficient map goes through binary_multiply_reduction; the squared
    // constant is passed on unchanged.
    auto [pc, pk] = zt::unpack_pair(call(name("_square_coeff"), {coeff, constant}));
    return call(name("BinaryModel"), {call(name("binary_multiply_reduction"), {pc}), pk});
}

// Exact float checks only, so float subclasses and numpy scalars fail; an empty map passes.
bool plain_floats(py::handle dict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        if (!PyFloat_CheckExact(value)) return false;
    return true;
}

// A model with no terms and constant 0.0, used wherever a row has no linear or no squared part.
py::object empty_model() { return call(name("BinaryModel"), {py::dict(), py::float_(0.0)}); }

// ---------------------------------------------------------------- relaxation

// An inequality row squared with slack bits drawn from the shared counter.
// The slack spans the row's range from the sum of its negative coefficients
// to minus its constant, so the square vanishes exactly on feasible values.
py::object squared_inequality(py::handle model, py::handle encoder) {
    py::object np = name("np");
    py::object coeff = zt::attr(model, "coeff");
    // The coefficient values in the map's order; the mask below selects the negative ones and
    // np.sum gives their total, which is 0 when there are none.
    py::object values = zt::steal_or_throw(PySequence_List(zt::attr(coeff, "values")().ptr()));
    py::object array = np.attr("array")(values);
    py::object zero = py::int_(0);
    py::object mask = zt::steal_or_throw(PyObject_RichCompare(array.ptr(), zero.ptr(), Py_LT));
    py::object slack_lower = np.attr("sum")(zt::getitem(array, mask));
    py::object slack_upper = zt::steal_or_throw(PyNumber_Negative(zt::attr(model, "constant").ptr()));
    py::object length = py::int_(PyObject_Length(array.ptr()));
    py::object log = np.attr("log2")(zt::steal_or_throw(PyNumber_Add(length.ptr(), py::int_(1).ptr())));
    // ceil(log2(n + 1)) bits for a row with n coefficients. For coefficients [2, -1, -3] and
    // constant -4: lower = -4, upper = 4 and bits = 2.
    py::object bits = zt::steal_or_throw(PyNumber_Long(np.attr("ceil")(log).ptr()));
    const long bit_num = PyLong_AsLong(bits.ptr());
    if (bit_num == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object start = zt::attr(encoder, "var_num");

    py::dict slack;
    // A row with no coefficients gets 0 bits, so no slack is added and the counter does not move.
    if (bit_num > 0) {
        py::object one = py::int_(1);
        py::object span = zt::steal_or_throw(PyNumber_Subtract(slack_upper.ptr(), slack_lower.ptr()));
        py::object steps = zt::steal_or_throw(
            PyNumber_Subtract(zt::steal_or_throw(PyNumber_Lshift(one.ptr(), bits.ptr())).ptr(), one.ptr()));
        // The span divided by (2^bits - 1), so the bits together reach the whole span. In the
        // example, span 8 and steps 3 give delta = 8/3, and the slack terms are -(8/3)·1 and
        // -(8/3)·2.
        py::object delta = zt::steal_or_throw(PyNumber_TrueDivide(span.ptr(), steps.ptr()));
        py::object minus_delta = zt::steal_or_throw(PyNumber_Negative(delta.ptr()));
        py::object power = one;
        for (long i = 0; i < bit_num; ++i) {
            // Each slack bit is keyed by a one-element tuple holding its variable index, numbered
            // consecutively from the encoder's current `var_num`.
            py::object index = zt::steal_or_throw(PyNumber_Add(start.ptr(), py::int_(i).ptr()));
            py::object value = zt::steal_or_throw(PyNumber_Multiply(minus_delta.ptr(), power.ptr()));
            zt::setitem(slack, py::make_tuple(index), value);
            power = zt::steal_or_throw(PyNumber_Lshift(power.ptr(), one.ptr()));
        }
    }
    py::object counter = zt::attr(encoder, "var_num");
    // Advances the shared counter by the number of bits, so the next row's slack and any later
    // integer encoding get fresh indices.
    zt::setattr(encoder, zt::intern("var_num"), zt::steal_or_throw(PyNumber_InPlaceAdd(counter.ptr(), bits.ptr())));
    // Writes the slack terms into the row's own coefficient map, so the model passed in is changed
    // too.
    zt::attr(coeff, "update")(slack);

    const bool negative = zt::truth(zt::steal_or_throw(PyObject_RichCompare(slack_lower.ptr(), zero.ptr(), Py_LT)));
    // The constant of the square is minus the sum of the negative coefficients, or 0 when that sum
    // is not negative; in the example it is 4.
    py::object k = negative ? zt::steal_or_throw(PyNumber_Negative(slack_lower.ptr())) : py::object(zero);
    return py::make_tuple(empty_model(), squared_part(coeff, k));
}

py::object convert_to_penalty(const Args& a) {
    py::handle model = a[0], method = a[1], encoder = a[2], condition = a[3];
    py::object methods = name("RelaxationMethod");
    // Methods are compared by equality against the members of the module's current
    // RelaxationMethod.
    if (equal(method, zt::attr(methods, "SquaredPenalty"))) {
        py::object kind = zt::attr(condition, "kind");
        if (equal(kind, zt::attr(zt::attr(name("subs_expr"), "ConstraintKind"), "EQUAL"))) {
            // An equality row is squared as it stands and has no linear part.
            return py::make_tuple(empty_model(), squared_part(zt::attr(model, "coeff"), zt::attr(model, "constant")));
        }
        return squared_inequality(model, encoder);
    }
    if (equal(method, zt::attr(methods, "AugmentedLagrangian"))) {
        // Under AugmentedLagrangian both equality and inequality rows are handled alike, without
        // slack; the row's condition is not read.
        py::object coeff = zt::attr(model, "coeff");
        py::object constant = zt::attr(model, "constant");
        // The linear part gets a shallow copy of the coefficient map, so it does not share that
        // map with the squaring step.
        py::object linear = call(name("BinaryModel"), {zt::attr(name("copy"), "copy")(coeff), constant});
        return py::make_tuple(linear, squared_part(coeff, constant));
    }
    // Callers rely on this text exactly as written.
    zt::raise(PyExc_TypeError, "method " + zt::format_text(method) + " is not supported.");
}

// ------------------------------------------------------------------- driver

// `is_integer` is the module's predicate of integer decision variables.
py::object expr_has_integer(py::handle expr, py::handle is_integer) {
    // `extract_type` returns the DecisionVariable nodes that the predicate accepts; the expression
    // has integers exactly when that result is non-empty.
    py::object found = zt::attr(expr, "extract_type")(zt::attr(name("subs_expr"), "DecisionVariable"), is_integer);
    Py_ssize_t n = PyObject_Length(found.ptr());
    if (n < 0) throw py::error_already_set();
    return py::bool_(n > 0);
}

py::object encode_to_binary(py::handle expr, py::handle encoder, py::handle tree) {
    // The check goes through the module's current `_expr_has_integer`. Trees without integer
    // variables are converted with `_keep_terms` instead of the encoder.
    const bool integer = zt::truth(call(name("_expr_has_integer"), {tree}));
    py::object callback = integer ? zt::attr(encoder, "encode") : name("_keep_terms");
    return call(name("subs_ir_to_binary"), {expr, callback});
}

// Adds the INTEGER decision-variable nodes of a tree to the name -> node map.
void collect_integers(py::handle tree, py::dict& integer_list, py::handle is_integer) {
    py::object found = zt::attr(tree, "extract_type")(zt::attr(name("subs_expr"), "DecisionVariable"), is_integer);
    py::object it = zt::iterate(found);
    // The first node seen under a name is the one kept, so later nodes with the same name from
    // other trees are ignored.
    while (py::object node = zt::next_item(it)) {
        py::object var_name = zt::attr(node, "name");
        if (!zt::contains(integer_list, var_name)) zt::setitem(integer_list, var_name, node);
    }
}

py::object normalized(py::handle model, bool normalize) {
    // Without normalisation the factor is always 1.0 and the model is left alone.
    if (!normalize) return py::float_(1.0);
    return zt::attr(model, "normalize")();
}

bool label_flag(py::handle options, py::handle label) {
    // A label missing from the map counts as True, so for {"c1": False} only c1 is affected. An
    // error raised by the lookup itself, such as one for an unhashable label, is propagated.
    PyObject* v = PyDict_GetItemWithError(options.ptr(), label.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    return zt::truth(v);
}

// `default_method` is the default relaxation, `is_integer` the predicate of
// integer decision variables.
py::object transpile(const Args& a, py::handle default_method, py::handle is_integer) {
    py::handle compiled = a[0];
    // Positions follow the signature: 1 normalize, 2 integer_encoders, 3 relax_method, 4
    // convert_to_penalty, 5 square_penalty. None passes these three checks.
    zt::check_arg_type(a.get_or(2, py::none()), &PyDict_Type, "integer_encoders", true);
    zt::check_arg_type(a.get_or(4, py::none()), &PyDict_Type, "convert_to_penalty", true);
    zt::check_arg_type(a.get_or(5, py::none()), &PyDict_Type, "square_penalty", true);
    py::object normalize_arg = py::reinterpret_borrow<py::object>(a.get_or(1, Py_True));
    py::object integer_encoders = py::reinterpret_borrow<py::object>(a.get_or(2, py::none()));
    py::object relax_method = py::reinterpret_borrow<py::object>(a.get_or(3, default_method));
    // An absent or None option map becomes an empty dict, which label_flag reads as "every label
    // True".
    py::object convert = a.has(4) && !a[4].is_none() ? py::reinterpret_borrow<py::object>(a[4]) : py::dict();
    py::object square = a.has(5) && !a[5].is_none() ? py::reinterpret_borrow<py::object>(a[5]) : py::dict();

    // `integer_encoders` may be either a dict or None, so its allowed types are passed as a tuple.
    py::object none_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    call(name("type_check_vars"),
         {py::make_tuple("compiled_problem", compiled, name("CompiledInstance")),
          py::make_tuple("normalize", normalize_arg,
                         py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type))),
          py::make_tuple("integer_encoders", integer_encoders, py::make_tuple(dict_type, none_type)),
          py::make_tuple("relax_method", relax_method, name("RelaxationMethod"))});
    // Read only after type_check_vars has accepted `normalize` as a bool.
    const bool normalize = zt::truth(normalize_arg);

    // A dict passed by the caller is used as is, so the LogEncoders added below appear in the
    // caller's own dict.
    py::object encoders = integer_encoders.is_none() ? py::object(py::dict()) : integer_encoders;
    py::object registry = zt::attr(compiled, "var_map");
    py::object names = zt::iterate(zt::attr(registry, "integer_bound"));
    while (py::object var_name = zt::next_item(names)) {
        // Each integer-bounded name without an encoder gets its own new LogEncoder.
        if (!zt::contains(encoders, var_name)) zt::setitem(encoders, var_name, call(name("LogEncoder"), {}));
    }
    // A single encoder serves the whole transpile. Its `var_num` also numbers slack bits, so
    // indices depend on the order: objective first, then constraint rows, then penalty rows, each
    // in the order it is iterated.
    py::object binary_encoder = call(name("IntegerEncoder"), {registry, encoders});

    py::object problem = zt::attr(compiled, "problem");
    py::dict integer_list;
    py::object objective_tree = zt::attr(problem, "objective");
    collect_integers(objective_tree, integer_list, is_integer);
    // The compiled objective is converted, while the problem's objective tree decides whether the
    // integer encoder is needed.
    py::object objective = call(name("_encode_to_binary"),
                                {zt::attr(compiled, "objective"), binary_encoder, objective_tree});
    py::object maximize = zt::attr(name("ProblemSense"), "MAXIMIZE");
    // For a maximisation problem the coefficient map is replaced by its negation, turning it into
    // a minimisation. For example, 2.5 becomes -2.5 and 3 becomes -3.
    if (equal(zt::attr(compiled, "sense"), maximize)) {
        py::object coeff = zt::attr(objective, "coeff");
        py::dict negated;
        py::object minus_one = py::int_(-1);
        auto negate = [&](py::handle key, py::handle value) {
            // float * -1 is the float's negation, made without the number protocol
            py::object product = PyFloat_CheckExact(value.ptr())
                                     ? py::object(py::float_(-PyFloat_AS_DOUBLE(value.ptr())))
                                     : zt::steal_or_throw(PyNumber_Multiply(value.ptr(), minus_one.ptr()));
            zt::setitem(negated, key, product);
        };
        // Three walks over the same data: an exact dict of exact floats, any other exact dict, and
        // any other mapping read through items().
        if (PyDict_CheckExact(coeff.ptr()) && plain_floats(coeff)) {
            // Plain floats: nothing runs while the map is read, so it is walked
            // as it stands, and the new one reuses its keys' hashes.
            py::object out = zt::steal_or_throw(zt::cpython::dict_new_presized(PyDict_GET_SIZE(coeff.ptr())));
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            Py_hash_t hash;
            while (zt::cpython::dict_next_with_hash(coeff.ptr(), &pos, &key, &value, &hash)) {
                py::object product = py::float_(-PyFloat_AS_DOUBLE(value));
                if (zt::cpython::dict_set_item_known_hash(out.ptr(), key, product.ptr(), hash) < 0)
                    throw py::error_already_set();
            }
            negated = py::reinterpret_steal<py::dict>(out.release());
        } else if (PyDict_CheckExact(coeff.ptr())) {
            for (auto& [k, v] : zt::pubo::dict_items(coeff)) negate(k, v);
        } else {
            py::object it = zt::iterate(zt::items_of(coeff));
            while (py::object item = zt::next_item(it)) {
                auto [key, value] = zt::unpack_pair(item);
                negate(key, value);
            }
        }
        // The attribute is rebound to a new map, so any other holder of the old map still sees the
        // unnegated values.
        zt::setattr(objective, zt::intern("coeff"), negated);
    }
    // Computed after negation, so the norm is taken of the objective that will be minimised.
    py::object obj_norm = normalized(objective, normalize);

    py::dict const_penalty, const_linear_penalty, const_norm;
    py::object constraints = zt::attr(problem, "constraints");
    py::object labels = zt::iterate(zt::items_of(zt::attr(compiled, "constraint")));
    while (py::object item = zt::next_item(labels)) {
        auto [label, rows] = zt::unpack_pair(item);
        // A label switched off in `convert_to_penalty` gets no entry in any of the three result
        // maps.
        if (!label_flag(convert, label)) continue;
        py::dict squared_rows, linear_rows, norm_rows;
        // The inner maps are stored first and then filled in place; all three share the same label
        // and forall keys.
        zt::setitem(const_penalty, label, squared_rows);
        zt::setitem(const_linear_penalty, label, linear_rows);
        zt::setitem(const_norm, label, norm_rows);
        py::object row_it = zt::iterate(zt::items_of(rows));
        while (py::object row_item = zt::next_item(row_it)) {
            auto [forall, row] = zt::unpack_pair(row_item);
            py::object condition = zt::attr(zt::getitem(constraints, label), "condition");
            py::object tree = zt::steal_or_throw(
                PyNumber_Subtract(zt::attr(condition, "left").ptr(), zt::attr(condition, "right").ptr()));
            collect_integers(tree, integer_list, is_integer);
            py::object model = call(name("_encode_to_binary"), {row, binary_encoder, tree});
            zt::setitem(norm_rows, forall, py::float_(1.0));
            // normalize() runs on the row model before relaxation, so squaring and slack work on
            // the model as normalize has left it.
            if (normalize) zt::setitem(norm_rows, forall, zt::attr(model, "normalize")());
            py::object linear, squared;
            // By default rows are relaxed; with False, the whole row becomes the linear part and
            // the squared part is empty.
            if (label_flag(square, label)) {
                auto [l, s] = zt::unpack_pair(
                    call(name("_convert_to_penalty"), {model, relax_method, binary_encoder, condition}));
                linear = std::move(l);
                squared = std::move(s);
            } else {
                linear = model;
                squared = empty_model();
            }
            zt::setitem(squared_rows, forall, squared);
            zt::setitem(linear_rows, forall, linear);
        }
    }

    // Custom penalties are neither filtered by label nor relaxed: each row is encoded and
    // normalised as it stands.
    py::dict penalty, pena_norm;
    py::object penalties = zt::attr(problem, "penalties");
    labels = zt::iterate(zt::items_of(zt::attr(compiled, "penalty")));
    while (py::object item = zt::next_item(labels)) {
        auto [label, rows] = zt::unpack_pair(item);
        py::dict model_rows, norm_rows;
        zt::setitem(penalty, label, model_rows);
        zt::setitem(pena_norm, label, norm_rows);
        py::object row_it = zt::iterate(zt::items_of(rows));
        while (py::object row_item = zt::next_item(row_it)) {
            auto [forall, row] = zt::unpack_pair(row_item);
            py::object tree = zt::attr(zt::getitem(penalties, label), "expression");
            collect_integers(tree, integer_list, is_integer);
            py::object model = call(name("_encode_to_binary"), {row, binary_encoder, tree});
            zt::setitem(norm_rows, forall, normalized(model, normalize));
            zt::setitem(model_rows, forall, model);
        }
    }

    // Every integer variable found in any tree maps to the one shared encoder; integer-bounded
    // names that appear in no tree are left out.
    py::dict encoder_names;
    py::object nodes = zt::iterate(zt::attr(integer_list, "values")());
    while (py::object node = zt::next_item(nodes)) zt::setitem(encoder_names, zt::attr(node, "name"), binary_encoder);

    py::dict kwargs;
    kwargs["objective"] = objective;
    kwargs["linear_penalty"] = const_linear_penalty;
    kwargs["penalty"] = const_penalty;
    kwargs["custom_penalty"] = penalty;
    kwargs["binary_encoder"] = encoder_names;
    kwargs["constraint_expr"] = constraints;
    kwargs["obj_norm"] = obj_norm;
    kwargs["const_norm"] = const_norm;
    kwargs["pena_norm"] = pena_norm;
    // PuboBuilder is called with keywords only, through the module's current binding.
    return zt::steal_or_throw(PyObject_Call(name("PuboBuilder").ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// The first line documents the call as the signature below accepts it: only `compiled_problem` by
// position, and the rest by keyword.
constexpr const char* kTranspileDoc =
    "transpile_as_pubo(compiled_problem, *, normalize=True, integer_encoders=None, "
    "relax_method=RelaxationMethod.AugmentedLagrangian, convert_to_penalty=None, square_penalty=None)\n\n"
    "Transpile a compiled instance into a PUBO problem.\n\n"
    "The problem served is\n\n"
    "    min_x f(x)  s.t.  g_k(x) <= C_k,  h_l(x) = B_l,  x binary,\n\n"
    "where integer variables are expanded into bits by their encoders. Every constraint row is relaxed "
    "into penalty terms, either by the squared-penalty method (the squares (h_l(x) - B_l)^2 and, with binary "
    "slack variables s_k, (g_k(x) - C_k + s_k)^2) or by the augmented-Lagrangian form (the linear terms "
    "g_k(x) - C_k and h_l(x) - B_l plus their squares, without the factor 1/2).\n\n"
    "Args:\n"
    "    compiled_problem (CompiledInstance): the compiled instance.\n"
    "    normalize (bool): divide the objective and every row by its norm. Defaults to True.\n"
    "    integer_encoders (dict[str, Int2BinaryEncoderDecoder] | None): encoders by integer variable name; "
    "missing names get a LogEncoder.\n"
    "    relax_method (RelaxationMethod): the relaxation of constraint rows. Defaults to AugmentedLagrangian.\n"
    "    convert_to_penalty (dict[str, bool] | None): False leaves a constraint out.\n"
    "    square_penalty (dict[str, bool] | None): False keeps a constraint's rows as linear parts only.\n\n"
    "Returns:\n"
    "    PuboBuilder: every part unweighted, with the normalisation factors and the encoders.";

}  // namespace

PYBIND11_MODULE(as_pubo, m) {
    m.doc() = "The PUBO road: compiled instance to PuboBuilder, with constraint relaxation.";
    // `typ` is kept for callers, who rely on it exactly as written; this module does not read it.
    m.attr("typ") = py::module_::import("typing");
    // `copy` is read through the module namespace by the AugmentedLagrangian branch.
    m.attr("copy") = py::module_::import("copy");
    m.attr("np") = py::module_::import("numpy");
    py::module_ coding = py::module_::import("zentara_transpiler.core.pubo.integer_coding");
    // `Int2BinaryEncoderDecoder` is kept for callers, who rely on it exactly as written; this module does not
    // read it.
    for (const char* n : {"BinaryModel", "Int2BinaryEncoderDecoder", "LogEncoder", "IntegerEncoder"})
        m.attr(n) = coding.attr(n);
    m.attr("CompiledInstance") = py::module_::import("zentara_transpiler.core.compile").attr("CompiledInstance");
    m.attr("ProblemSense") =
        py::module_::import("zentara_transpiler.core.compile.make_substitutable").attr("ProblemSense");
    m.attr("subs_expr") = py::module_::import("zentara_transpiler.core.substitute").attr("substitutable_expr");
    m.attr("SubstitutedExpression") =
        py::module_::import("zentara_transpiler.core.substitute").attr("SubstitutedExpression");
    m.attr("PuboBuilder") = py::module_::import("zentara_transpiler.core.pubo.pubo_builder").attr("PuboBuilder");
    py::module_ encode = py::module_::import("zentara_transpiler.core.pubo.binary_encode");
    for (const char* n : {"subs_ir_to_binary", "binary_multiply_reduction", "_keep_terms"}) m.attr(n) = encode.attr(n);
    m.attr("type_check_vars") = py::module_::import("zentara_transpiler.core.utils").attr("type_check_vars");

    py::list members;
    members.append(py::make_tuple("SquaredPenalty", "SquaredPenalty"));
    members.append(py::make_tuple("AugmentedLagrangian", "AugmentedLagrangian"));
    // Enum's functional API, with each member's value equal to its name. Setting module and
    // qualname lets the members be found again as this module's RelaxationMethod, for example when
    // pickling.
    py::object methods = zt::call_kw(py::module_::import("enum").attr("Enum"), "RelaxationMethod", members,
                                     "module"_kw = m.attr("__name__"), "qualname"_kw = "RelaxationMethod");
    methods.attr("__doc__") = py::str(
        "Relaxation method.\n\n"
        "- SquaredPenalty: Squared penalty method\n"
        "- AugmentedLagrangian: Augmented Lagrangian method (default)");
    m.attr("RelaxationMethod") = methods;

    // The predicate of integer decision variables, owned by the functions
    // that scan for them.
    py::object is_integer = zt::make_function(
        Signature("is_integer", {"x"}),
        [](const Args& a) {
            // DecisionVarKind is looked up on every call, through the module's current
            // `subs_expr`.
            py::object integer = zt::attr(zt::attr(name("subs_expr"), "DecisionVarKind"), "INTEGER");
            // Returns the comparison's own result, which need not be a bool; extract_type receives
            // it as the predicate's answer.
            return zt::steal_or_throw(PyObject_RichCompare(zt::attr(a[0], "kind").ptr(), integer.ptr(), Py_EQ));
        },
        m);

    zt::def_function(m, Signature("_square_coeff", {"coeff", "constant"}), [](const Args& a) {
        // Only a rebound SubstitutedExpression sends this function down the Python road; the other
        // two names do not affect it.
        if (!module_names->is_own("SubstitutedExpression")) return square_coeff_impl(a);
        const double k = zt::to_double(a[1]);
        zt::Poly poly(Num::of_float(k));
        poly.terms = zt::pubo::parse_terms(a[0]);
        // Squares in place; the result is returned as a new coefficient map together with the
        // constant.
        poly.power(Num::of_int(2));
        return py::object(py::make_tuple(zt::build_coeff(poly.terms), poly.constant.to_py()));
    });
    zt::def_function(m,
                     Signature("_convert_to_penalty", {"binary_model", "method", "binary_encoder", "condition_expr"}),
                     convert_to_penalty);
    zt::def_function(m, Signature("_expr_has_integer", {"expr"}),
                     [](const Args& a) { return expr_has_integer(a[0], a.captured(0)); }, nullptr, {is_integer});
    zt::def_function(m, Signature("_encode_to_binary", {"expr", "encoder", "syntax_tree"}),
                     [](const Args& a) { return encode_to_binary(a[0], a[1], a[2]); });
    // Captured once at import, so rebinding RelaxationMethod later does not change the default,
    // although explicit values are still compared against the current enum.
    py::object default_method = methods.attr("AugmentedLagrangian");
    zt::def_function(m,
                     Signature("transpile_as_pubo",
                               {"compiled_problem", "normalize", "integer_encoders", "relax_method",
                                "convert_to_penalty", "square_penalty"},
                               1, 1),
                     [](const Args& a) { return transpile(a, a.captured(0), a.captured(1)); }, kTranspileDoc,
                     {default_method, is_integer});
    // Created last, after every attribute above is bound, so it records exactly the objects bound
    // at import; the native paths compare against these.
    module_names = zt::ModuleNames::create(m, {"_square_coeff", "binary_multiply_reduction", "SubstitutedExpression"});
}
