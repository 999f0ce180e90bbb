"""transpile_as_dimod_cqm, _expr_conversion and the DimodBuilder record: the dimod models of a
compiled instance, held to the models that dimod's own arithmetic builds term by term."""

import dataclasses
import fractions
import numbers
import types
import typing

import dimod
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import zentara as zt
from dimod_reference import assert_same_cqm, assert_same_model, literal_conversion, literal_cqm, literal_variables
from helpers import tsp_problem
from zentara_transpiler.core import CompiledInstance, VarRegistry
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.compile_fragment import compile_fragment
from zentara_transpiler.core.compile.make_substitutable import ProblemSense
from zentara_transpiler.core.decode import evaluate
from zentara_transpiler.core.dimod import as_dimod
from zentara_transpiler.core.dimod.as_dimod import DimodBuilder, _expr_conversion, transpile_as_dimod_cqm
from zentara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr as subs_expr

KIND = subs_expr.ConstraintKind


# --- models -----------------------------------------------------------------------------------

def tsp(n=5):
    return tsp_problem(), {"d": np.random.default_rng(5).random((n, n))}


def knapsack():
    """Integer copies bounded by the data (one lower bound negative), a capacity and a lower limit on
    the copies of the items taken."""
    v, w, lo, hi = (zt.Placeholder(name, ndim=1) for name in ("v", "w", "lo", "hi"))
    size = v.len_at(0)
    x = zt.BinaryVar("x", shape=(size,))
    k = zt.IntegerVar("k", shape=(size,), lower_bound=lo, upper_bound=hi)
    i = zt.Element("i", size)
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * k[i] + x[i])
    problem += zt.Constraint("capacity", zt.sum(i, w[i] * k[i]) <= 9.5)
    problem += zt.Constraint("taken", zt.sum(i, x[i] * k[i]) >= 2)
    return problem, {"v": [3.5, 4, 5.25, 1], "w": [2, 3.5, 4, 1.5], "lo": [0, -1, 0, 2], "hi": [2, 3, 1, 4]}


def penalised_maximum():
    """A maximisation with custom penalties: interactions between integers, self-interactions, a
    penalty with several rows and one whose forall admits no combination."""
    v = zt.Placeholder("v", ndim=1)
    size = v.len_at(0)
    x = zt.BinaryVar("x", shape=(size,))
    k = zt.IntegerVar("k", shape=(size,), lower_bound=-1, upper_bound=3)
    i = zt.Element("i", size)
    j = zt.Element("j", (1, size))
    problem = zt.Problem("penalised", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * x[i] * k[i]) - 0.5 * k[0] * k[0] + 2
    problem += zt.Constraint("at_least_one", zt.sum(i, x[i]) >= 1)
    problem += zt.Constraint("pairs", x[j - 1] + x[j] <= 1, forall=j)
    problem += zt.CustomPenaltyTerm("spread", (k[j] - k[j - 1]) * (k[j] - k[j - 1]) + 0.25, forall=j)
    problem += zt.CustomPenaltyTerm("total", zt.sum(i, k[i] - x[i]) * zt.sum(i, k[i]))
    problem += zt.CustomPenaltyTerm("never", x[i] * k[i], forall=(i, i > 10))
    return problem, {"v": [1.5, -2, 3]}


MODELS = {"tsp": tsp, "knapsack": knapsack, "penalised maximum": penalised_maximum}


def compiled_of(name):
    problem, data = MODELS[name]()
    return compile_model(problem, data)


def by_hand(objective, constraint=None, penalty=None, kinds=None, sense=ProblemSense.MINIMIZE, registry=None):
    """A compiled instance made by hand from polynomials over the variables of `registry` (by
    default x[0..3] binary and k[0..1] integer)."""
    if registry is None:
        registry = VarRegistry({}, 0, {})
        for s in range(4):
            registry.add_variable("x", (s,))
        for s, (lower, upper) in enumerate([(0, 5), (-2, 7)]):
            registry.add_int_variable("k", (s,), lower, upper)
    constraint = constraint or {}
    problem = types.SimpleNamespace(
        sense=sense,
        constraints={label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=(kinds or {}).get(label, KIND.EQUAL)))
                     for label in constraint})
    return CompiledInstance(sense, objective, constraint, penalty or {}, registry, None, problem, {})


def poly(coeff, constant=0):
    return SubstitutedExpression(coeff, constant)


# --- the module and the record ------------------------------------------------------------------

def test_module_binds_its_imports_in_order_then_the_record_and_functions():
    import dataclasses as dc
    from zentara_transpiler.core import substitute
    from zentara_transpiler.core.compile import make_substitutable

    names = [n for n in vars(as_dimod) if not n.startswith("__")]
    assert names == ["typ", "dataclass", "dimod", "np", "zt", "CompiledInstance", "SubstitutedExpression",
                     "eval_constraint", "subs_expr", "ProblemSense", "DimodBuilder", "transpile_as_dimod_cqm",
                     "_expr_conversion"]
    expected = [typing, dc.dataclass, dimod, np, zt, CompiledInstance, SubstitutedExpression,
                evaluate.eval_constraint, substitute.substitutable_expr, make_substitutable.ProblemSense]
    assert all(getattr(as_dimod, n) is obj for n, obj in zip(names, expected))
    assert as_dimod.__test__ == {}


def test_builder_is_a_plain_dataclass_record():
    fields = dataclasses.fields(DimodBuilder)
    assert [(f.name, f.type) for f in fields] == [
        ("compiled_problem", "CompiledInstance"),
        ("_model", "dimod.ConstrainedQuadraticModel"),
        ("_objective", "dimod.QuadraticModel"),
        ("custome_penalties", "dict[str, dimod.BinaryQuadraticModel]")]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert DimodBuilder.__doc__ == (
        "Dimod model builder.\n\nAttributes:\n"
        "    compiled_problem (CompiledInstance): Compiled model.\n"
        "    _model (dimod.ConstrainedQuadraticModel): Dimod model.\n"
        "    _objective (dimod.QuadraticModel): Objective of dimod model.\n"
        "    custome_penalties (dict[str, dimod.BinaryQuadraticModel]): Custom penalties.")
    assert DimodBuilder.__bases__ == (object,) and DimodBuilder.__module__ == as_dimod.__name__
    built = DimodBuilder(1, 2, _objective=3, custome_penalties={})
    assert built == DimodBuilder(1, 2, 3, {}) and built != DimodBuilder(1, 2, 3, {"a": 1})
    assert repr(built) == "DimodBuilder(compiled_problem=1, _model=2, _objective=3, custome_penalties={})"
    built._model = 5
    assert built._model == 5


def test_transpile_docstring_and_argument_handling():
    assert transpile_as_dimod_cqm.__doc__.endswith(
        "Transpile compiled model to dimod CQM.\n\nArgs:\n    compiled_problem (CompiledInstance): Compiled model."
        "\n\nReturns:\n    DimodBuilder: Dimod CQM builder.")
    compiled = compiled_of("knapsack")
    assert transpile_as_dimod_cqm(compiled_problem=compiled).compiled_problem is compiled
    with pytest.raises(TypeError, match=r"^transpile_as_dimod_cqm\(\) takes exactly 1 positional argument \(0 given\)$"):
        transpile_as_dimod_cqm()
    with pytest.raises(TypeError, match="'var_map' has incorrect type"):
        _expr_conversion(poly({}), var_map=None)


# --- bulk construction against the literal arithmetic ------------------------------------------

@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("coeff_read", [False, True], ids=["native terms", "coefficient dicts"])
def test_models_equal_the_term_by_term_arithmetic(name, coeff_read):
    compiled, reference = compiled_of(name), compiled_of(name)
    if coeff_read:  # Python holds every coefficient dict: the polynomials are read through it
        for table in (compiled.constraint, compiled.penalty):
            for rows in table.values():
                for row in rows.values():
                    row.coeff
        compiled.objective.coeff
    builder = transpile_as_dimod_cqm(compiled)
    cqm, objective, penalties = literal_cqm(reference)
    assert_same_cqm(builder._model, cqm)
    assert_same_model(builder._objective, objective)
    assert list(builder.custome_penalties) == list(penalties)
    for label, model in penalties.items():
        assert_same_model(builder.custome_penalties[label], model)
    assert builder.compiled_problem is compiled
    assert builder._model.objective.num_variables == 0
    assert all(type(m) is dimod.QuadraticModel for m in [builder._objective, *builder.custome_penalties.values()])


ODD_POLYNOMIALS = {
    # keys the native form never holds: the same indices in two orders, unsorted keys
    "unsorted keys": types.SimpleNamespace(coeff={(1, 0): 2.0, (0, 1): 3, (5, 0): -1.5, (): 4}, constant=1),
    "binary squares collapse": poly({(0, 0): 3, (0, 0, 1): 2, (4, 4): 1.5, (4, 0): 1}, 0.5),
    "integer self-interaction": poly({(5, 5): -1, (4, 5): 2, (5,): 0}, -3),
    "zero coefficients keep their entries": poly({(0, 1): 0, (2,): 0.0, (3, 5): -0.0}),
    "numpy, bool, big and fraction coefficients": poly(
        {(0,): np.float32(0.1), (1,): True, (2, 3): 2 ** 70, (4,): fractions.Fraction(1, 3), (5,): np.int64(-7)},
        2.5),
    "numpy constant": poly({(0,): 1}, np.float64(2.5)),
    "big constant": poly({(0,): 1}, 2 ** 80),
    "only a constant": poly({}, 7),
    "empty key": poly({(): 2.5}, 1),
}


@pytest.mark.parametrize("expr", ODD_POLYNOMIALS.values(), ids=ODD_POLYNOMIALS)
@pytest.mark.parametrize("sense", [ProblemSense.MINIMIZE, ProblemSense.MAXIMIZE])
def test_objective_of_any_polynomial_equals_the_arithmetic(expr, sense):
    builder = transpile_as_dimod_cqm(by_hand(expr, sense=sense))
    _, objective, _ = literal_cqm(by_hand(expr, sense=sense))
    assert_same_model(builder._objective, objective)


def test_non_finite_coefficients_make_the_same_not_a_number_entries():
    expr = poly({(0, 1): float("inf"), (2,): float("nan")})
    got = transpile_as_dimod_cqm(by_hand(expr))._objective
    want = literal_conversion(expr, as_dimod_models())
    assert list(got.variables) == list(want.variables)
    assert str(got.linear) == str(want.linear) and str(got.quadratic) == str(want.quadratic)
    assert np.isnan(got.offset) and np.isnan(want.offset)


def as_dimod_models():
    return literal_variables(by_hand(poly({})).var_map)


def test_registry_with_hand_made_indices_gives_the_same_models():
    registry = VarRegistry.from_serializable({
        "class": "VarRegistry", "var_num": 3,
        "var_map": {"x": {"subscripts": [(0,), (1,)], "index": [10 ** 9, -4]}, "k": {"subscripts": [()], "index": [7]}},
        "integer_bound": {"k": {"subscripts": [()], "bound": [{"lower": 1, "upper": 4}]}}})
    expr = poly({(10 ** 9, -4): 2, (7, 7): 1, (-4,): 3}, 1)
    builder = transpile_as_dimod_cqm(by_hand(expr, {"c": {(): expr}}, registry=registry))
    cqm, objective, _ = literal_cqm(by_hand(expr, {"c": {(): expr}}, registry=registry))
    assert_same_model(builder._objective, objective)
    assert_same_cqm(builder._model, cqm)


# --- labels, kinds, senses ----------------------------------------------------------------------

def test_constraint_labels_follow_the_forall_tuples():
    x = zt.BinaryVar("x", shape=(3, 3))
    i, j = zt.Element("i", 3), zt.Element("j", 3)
    problem = zt.Problem("labels")
    problem += x[0, 0]
    problem += zt.Constraint("c", zt.sum(i, x[i, 0]) <= 1)
    problem += zt.Constraint("d", x[i, 1] <= 1, forall=(i, i >= 2))
    problem += zt.Constraint("e", x[i, j] >= 0, forall=[(i, i < 1), (j, j < 2)])
    builder = transpile_as_dimod_cqm(compile_model(problem, {}))
    assert list(builder._model.constraints) == ["c_()", "d_(2,)", "e_(0, 0)", "e_(0, 1)"]
    assert builder._model.constraints["e_(0, 1)"].sense is dimod.sym.Sense.Le


@pytest.mark.parametrize("kind, sense", [(KIND.EQUAL, "=="), (KIND.LESSTHANEQUAL, "<="),
                                         (KIND.GREATERTHANEQUAL, ">=")])
def test_each_kind_compares_the_row_with_zero(kind, sense):
    row = poly({(0,): 2, (1, 4): -1}, -1)
    builder = transpile_as_dimod_cqm(by_hand(poly({}), {"c": {(): row, (1,): row}}, kinds={"c": kind}))
    assert list(builder._model.constraints) == ["c_()", "c_(1,)"]
    for comparison in builder._model.constraints.values():
        assert comparison.sense.value == sense and comparison.rhs == 0
        assert_same_model(comparison.lhs, literal_conversion(row, as_dimod_models()))


def test_maximisation_negates_the_objective_and_minimisation_keeps_it():
    expr = poly({(0,): 2, (1, 5): -3}, 4)
    minimised = transpile_as_dimod_cqm(by_hand(expr, sense=ProblemSense.MINIMIZE))._objective
    maximised = transpile_as_dimod_cqm(by_hand(expr, sense=ProblemSense.MAXIMIZE))._objective
    assert (minimised.offset, maximised.offset) == (4, -4)
    assert minimised.get_quadratic(("x", (1,)), ("k", (1,))) == -3 == -maximised.get_quadratic(("x", (1,)), ("k", (1,)))


def test_variables_carry_their_labels_vartypes_and_stored_bounds():
    problem, data = knapsack()
    compiled = compile_model(problem, data)
    builder = transpile_as_dimod_cqm(compiled)
    model = builder._model
    for name, instances in compiled.var_map.var_map.items():
        for subscripts in instances:
            label = (name, subscripts)
            if name == "k":
                bound = compiled.var_map.integer_bound["k"][subscripts]
                assert model.vartype(label) is dimod.INTEGER
                assert (model.lower_bound(label), model.upper_bound(label)) == (bound.lower, bound.upper)
            else:
                assert model.vartype(label) is dimod.BINARY


# --- empty and degenerate instances ---------------------------------------------------------------

def test_instance_without_rows_or_penalties():
    x = zt.BinaryVar("x", shape=(2,))
    problem = zt.Problem("empty")
    problem += 3 * x[0] + 1
    builder = transpile_as_dimod_cqm(compile_model(problem, {}))
    assert len(builder._model.constraints) == 0 and builder.custome_penalties == {}
    assert_same_model(builder._objective, dimod.QuadraticModel({("x", (0,)): 3.0}, {}, 1.0, {("x", (0,)): "BINARY"}))


def test_constraint_without_rows_is_skipped_without_reading_its_kind():
    compiled = by_hand(poly({(2,): 1}), {"none": {}, "c": {(): poly({(0,): 1}, -1)}})
    del compiled.problem.constraints["none"]
    builder = transpile_as_dimod_cqm(compiled)
    assert list(builder._model.constraints) == ["c_()"]
    # a registered instance met by no constraint row is no variable of the constrained model yet
    assert list(builder._model.variables) == [("x", (0,))]


def test_penalties_sum_their_rows_on_top_of_a_zero_offset():
    rows = {(0,): poly({(0,): 1.5}, 0.5), (1,): poly({(0, 1): 2}, 1), (2,): poly({(4,): -1, (0,): 0.5})}
    builder = transpile_as_dimod_cqm(by_hand(poly({}), penalty={"p": rows, "empty": {}}))
    total = dimod.QuadraticModel(offset=0.0)
    for row in rows.values():
        total += literal_conversion(row, as_dimod_models())
    assert_same_model(builder.custome_penalties["p"], total)
    assert_same_model(builder.custome_penalties["empty"], dimod.QuadraticModel(offset=0.0))
    assert isinstance(builder.custome_penalties["empty"].offset, np.floating)


def test_compiled_fragment_transpiles():
    registry = VarRegistry({}, 0, {})
    x = zt.BinaryVar("x", shape=(3,))
    i = zt.Element("i", 3)
    fragment = compile_fragment(zt.Constraint("one", zt.sum(i, x[i]) == 1), {}, {}, registry)
    builder = transpile_as_dimod_cqm(fragment)
    assert list(builder._model.constraints) == ["one_()"]
    assert builder._model.constraints["one_()"].lhs.num_variables == 3


# --- errors ------------------------------------------------------------------------------------

def dimod_error(action):
    with pytest.raises(Exception) as caught:
        action()
    return type(caught.value), str(caught.value)


@pytest.mark.parametrize("expr", [
    poly({(0, 1, 2): 1}), poly({(4, 5, 4): 1}), poly({(0, 4, 1): 1}), poly({(5, 5, 5): 1}),
    poly({(0,): 1, (1,): 10 ** 400}), poly({(0,): 1j}), poly({(0,): "2"}),
], ids=["binary cube", "integer cube", "mixed cube", "integer power", "huge coefficient", "complex", "text"])
def test_failing_arithmetic_fails_with_dimods_own_error(expr):
    models = as_dimod_models()
    want = dimod_error(lambda: literal_conversion(expr, models))
    assert dimod_error(lambda: transpile_as_dimod_cqm(by_hand(expr))) == want
    assert dimod_error(lambda: _expr_conversion(expr, models)) == want
    if len(next(iter(expr.coeff))) == 3:
        assert want == (TypeError, "cannot multiply QMs with interactions")


@pytest.mark.parametrize("case, error, text", [
    ("unknown kind", ValueError, "unknown condition"),
    ("unknown label", KeyError, "'c'"),
    ("unknown index", KeyError, "9"),
    ("integer without bound", KeyError, r"\(1,\)"),
])
def test_failures_reach_the_caller(case, error, text):
    compiled = by_hand(poly({}), {"c": {(): poly({(9 if case == "unknown index" else 0,): 1})}},
                       kinds={"c": "other" if case == "unknown kind" else KIND.EQUAL})
    if case == "unknown label":
        compiled.problem.constraints.clear()
    if case == "integer without bound":
        del compiled.var_map.integer_bound["k"][(1,)]
    with pytest.raises(error, match=text):
        transpile_as_dimod_cqm(compiled)


def test_expr_conversion_alone_follows_the_arithmetic_and_changes_nothing():
    models = as_dimod_models()
    copies = {i: m.copy() for i, m in models.items()}
    expr = poly({(0, 4): 2, (5,): -1, (): 3}, 0.5)
    got = _expr_conversion(expr=expr, var_map=models)
    assert_same_model(got, literal_conversion(expr, models))
    assert all(models[i].is_equal(copies[i]) for i in models)
    assert expr == poly({(0, 4): 2, (5,): -1, (): 3}, 0.5)
    with pytest.raises(KeyError, match="^3$"):
        _expr_conversion(poly({(3,): 1}), {})
    with pytest.raises(TypeError, match=r"^Argument .var_map. has incorrect type \(expected dict, got collections.OrderedDict\)$"):
        import collections
        _expr_conversion(poly({}), collections.OrderedDict())


def test_a_rebound_conversion_is_called_for_every_polynomial(monkeypatch):
    seen = []

    def conversion(expr, var_map):
        seen.append((expr, sorted(var_map)))
        return literal_conversion(expr, var_map)

    monkeypatch.setattr(as_dimod, "_expr_conversion", conversion)
    rows = {(): poly({(0,): 1})}
    compiled = by_hand(poly({(1,): 1}), {"c": rows}, penalty={"p": {(): poly({(4,): 1})}})
    builder = transpile_as_dimod_cqm(compiled)
    assert [e for e, _ in seen] == [rows[()], compiled.penalty["p"][()], compiled.objective]
    assert seen[0][1] == [0, 1, 2, 3, 4, 5]
    assert list(builder._model.constraints) == ["c_()"]


class Mutating:
    """A number whose conversion to float adds terms to the polynomial being converted."""

    def __init__(self):
        self.expr = None

    def __float__(self):
        self.expr.add(poly({(1,): 1, (2,): 3, (3,): 4}))
        return 2.0


numbers.Number.register(Mutating)


@pytest.mark.parametrize("dict_held", [False, True])
def test_a_coefficient_changing_its_polynomial_fails_as_the_arithmetic_does(dict_held):
    errors = []
    for convert in (lambda e: transpile_as_dimod_cqm(by_hand(e)), lambda e: literal_conversion(e, as_dimod_models())):
        value = Mutating()
        value.expr = poly({(0,): value, (4,): 1})
        if dict_held:
            value.expr.coeff
        errors.append(dimod_error(lambda: convert(value.expr)))
    assert errors[0] == errors[1] == (RuntimeError, "dictionary changed size during iteration")


terms = st.dictionaries(
    st.lists(st.integers(0, 5), max_size=3).map(tuple),
    st.one_of(st.integers(-5, 5), st.floats(-1e6, 1e6, allow_nan=False, allow_infinity=False)),
    max_size=12)


@settings(max_examples=150, deadline=None)
@given(rows=st.lists(st.tuples(terms, st.integers(-3, 3) | st.floats(-10, 10)), min_size=1, max_size=4),
       read_coeff=st.booleans())
def test_random_polynomials_give_the_models_of_the_arithmetic(rows, read_coeff):
    """Any rows (keys unsorted or repeated, degree up to three) as constraint rows, one penalty and
    the objective: the same models as the term-by-term arithmetic, or the same error."""
    def instance():
        polys = [poly(dict(coeff), constant) for coeff, constant in rows]
        if read_coeff:
            for p in polys:
                p.coeff
        return by_hand(polys[0], {"c": {(s,): p for s, p in enumerate(polys)}}, penalty={"p": dict(enumerate(polys))})

    try:
        cqm, objective, penalties = literal_cqm(instance())
    except TypeError as error:  # a product of three variables dimod refuses
        assert dimod_error(lambda: transpile_as_dimod_cqm(instance())) == (TypeError, str(error))
        return
    builder = transpile_as_dimod_cqm(instance())
    assert_same_cqm(builder._model, cqm)
    assert_same_model(builder._objective, objective)
    assert_same_model(builder.custome_penalties["p"], penalties["p"])
