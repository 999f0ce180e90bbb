"""Degenerate models (no constraint rows, an empty forall, no decision variables, constant rows, rows
of one variable, integers with equal bounds) taken through every road with the modules' own
collaborators, so the native paths run; each native result is compared with the plain reading of the
same call. Runs under the sanitizers in CI."""

import itertools
import math

import dimod
import numpy as np
import pytest

import zentara as zt
from dimod_reference import assert_same_cqm, assert_same_model, literal_cqm
from helpers import PlainPoly, stepwise_value
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.make_substitutable import ProblemSense
from zentara_transpiler.core.decode import evaluate as ev
from zentara_transpiler.core.decode.compute_energy import compute_energy
from zentara_transpiler.core.decode.compute_value import compute_value
from zentara_transpiler.core.dimod import as_dimod
from zentara_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from zentara_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from zentara_transpiler.core.pubo.integer_coding import LogEncoder
from zentara_transpiler.core.substitute import substitutable_expr as se

MAX, MIN = zt.ProblemSense.MAXIMIZE, zt.ProblemSense.MINIMIZE


def max_cut(sense):
    """An unconstrained cut of a triangle with a tail: the objective alone."""
    e = zt.Placeholder("e", ndim=2)
    x = zt.BinaryVar("x", shape=(4,))
    k = zt.Element("k", e.len_at(0))
    problem = zt.Problem("cut", sense=sense)
    problem += zt.sum(k, x[e[k, 0]] + x[e[k, 1]] - 2 * x[e[k, 0]] * x[e[k, 1]])
    return problem, {"e": [[0, 1], [1, 2], [0, 2], [2, 3]]}


def only_penalties():
    x = zt.BinaryVar("x", shape=(3,))
    i = zt.Element("i", 3)
    problem = zt.Problem("penalties")
    problem += zt.CustomPenaltyTerm("pairs", x[0] * x[1] + x[1] * x[2])
    problem += zt.CustomPenaltyTerm("each", 1 - x[i], forall=i)
    return problem, {}


def empty_forall():
    """A constraint over an element whose range is empty for this instance."""
    m = zt.Placeholder("m")
    x = zt.BinaryVar("x", shape=(3,))
    i, j = zt.Element("i", 3), zt.Element("j", m)
    problem = zt.Problem("empty forall")
    problem += zt.sum(i, (i + 1) * x[i])
    problem += zt.Constraint("never", x[j] + x[0] <= 1, forall=j)
    problem += zt.CustomPenaltyTerm("never either", x[j], forall=j)
    return problem, {"m": 0}


def all_fixed():
    """Every constraint is simple: every variable is fixed and none is left for a solver."""
    v = zt.Placeholder("v", ndim=1)
    x = zt.BinaryVar("x", shape=(v.len_at(0),))
    i = zt.Element("i", v.len_at(0))
    problem = zt.Problem("fixed", sense=MAX)
    problem += zt.sum(i, v[i] * x[i])
    problem += zt.Constraint("fix", x[i] == 1, forall=i)
    return problem, {"v": [1, 2, 3]}


def no_variables():
    v = zt.Placeholder("v", ndim=1)
    i = zt.Element("i", v.len_at(0))
    problem = zt.Problem("constant")
    problem += zt.sum(i, v[i] * v[i])
    problem += zt.Constraint("holds", zt.sum(i, v[i]) <= 10)
    problem += zt.Constraint("fails", zt.sum(i, v[i]) == 5)
    problem += zt.CustomPenaltyTerm("flat", v[0] + 1)
    return problem, {"v": [1, 2, 3]}


def constant_row():
    """A row that substitutes to a constant beside rows with variables."""
    v = zt.Placeholder("v", ndim=1)
    x = zt.BinaryVar("x", shape=(2,))
    i = zt.Element("i", 2)
    problem = zt.Problem("constant row")
    problem += zt.sum(i, v[i] * x[i])
    problem += zt.Constraint("const", v[0] + v[1] >= 2)
    problem += zt.Constraint("real", x[0] + x[1] == 1)
    return problem, {"v": [1, 2]}


def one_variable_rows():
    x = zt.BinaryVar("x", shape=(2,))
    problem = zt.Problem("one variable")
    problem += x[0] - x[1]
    problem += zt.Constraint("at least", x[0] >= 1)
    problem += zt.Constraint("twice", 2 * x[1] == 2)
    return problem, {}


def equal_bounds():
    """Integers with equal bounds: each has one value, and the encoder still gives it one bit, of weight 0."""
    k = zt.IntegerVar("k", shape=(2,), lower_bound=2, upper_bound=2)
    x = zt.BinaryVar("x")
    problem = zt.Problem("equal bounds")
    problem += k[0] + 3 * k[1] + x
    problem += zt.Constraint("cap", k[0] + x <= 2)
    problem += zt.Constraint("pin", k[1] - k[0] == 0)
    return problem, {}


def knapsack():
    """A maximisation with an inequality, an equality and a custom penalty."""
    v, w = zt.Placeholder("v", ndim=1), zt.Placeholder("w", ndim=1)
    x = zt.BinaryVar("x", shape=(v.len_at(0),))
    i = zt.Element("i", v.len_at(0))
    problem = zt.Problem("knapsack", sense=MAX)
    problem += zt.sum(i, v[i] * x[i]) - 1
    problem += zt.Constraint("capacity", zt.sum(i, w[i] * x[i]) <= 4)
    problem += zt.Constraint("two", zt.sum(i, x[i]) == 2)
    problem += zt.CustomPenaltyTerm("pair", x[0] * x[1])
    return problem, {"v": [3, 4, 2], "w": [2, 3, 1]}


MODELS = {
    "objective only, maximised": lambda: max_cut(MAX),
    "objective only, minimised": lambda: max_cut(MIN),
    "only custom penalties": only_penalties,
    "forall admitting nothing": empty_forall,
    "every variable fixed": all_fixed,
    "no decision variables": no_variables,
    "constant row": constant_row,
    "rows of one variable": one_variable_rows,
    "integers with equal bounds": equal_bounds,
    "maximisation": knapsack,
}


@pytest.fixture(params=list(MODELS), scope="module")
def compiled(request):
    problem, data = MODELS[request.param]()
    return compile_model(problem, data)


def row_count(compiled):
    return sum(len(rows) for rows in compiled.constraint.values())


def test_the_table_reaches_the_degenerate_shapes():
    """Guards the table itself: the shapes it is meant to hold are there."""
    shapes = {name: compile_model(*make()) for name, make in MODELS.items()}
    for name in ("objective only, maximised", "only custom penalties", "forall admitting nothing",
                 "every variable fixed"):
        assert row_count(shapes[name]) == 0, name
    assert shapes["every variable fixed"].var_map.var_num == 0
    assert shapes["no decision variables"].var_map.var_num == 0
    assert shapes["forall admitting nothing"].penalty["never either"] == {}
    assert shapes["constant row"].constraint["const"][()].coeff == {}
    assert list(shapes["rows of one variable"].constraint["at least"][()].coeff) == [(0,)]
    pinned = transpile_as_pubo(shapes["integers with equal bounds"]).binary_encoder["k"].encoded_int
    assert [(list(bits.values()), offset) for bits, offset in pinned.values()] == [([0], 2), ([0], 2)]


# --- samples ----------------------------------------------------------------------------------------

def integer_values(compiled):
    """Registry index -> the values an instance may take (0 and 1 for a binary)."""
    registry = compiled.var_map
    values = {}
    for name, instances in registry.var_map.items():
        for subscripts, index in instances.items():
            if name in registry.integer_bound:
                bound = registry.integer_bound[name][subscripts]
                values[index] = range(int(bound.lower), int(bound.upper) + 1)
            else:
                values[index] = range(2)
    return values


def every_sample(compiled):
    """Every assignment of the registry's variables (index -> value): one empty one without any."""
    values = integer_values(compiled)
    indices = sorted(values)
    return [dict(zip(indices, combo)) for combo in itertools.product(*(values[i] for i in indices))]


def same_number(a, b):
    return type(a) is type(b) and (a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)))


# --- evaluation --------------------------------------------------------------------------------------

def test_evaluate_matches_the_per_sample_reading(compiled, monkeypatch):
    for samples in (every_sample(compiled), [], [{}]):
        fast = ev.evaluate(samples, compiled)
        original = ev.calc_expr
        with monkeypatch.context() as m:
            m.setattr(ev, "calc_expr", lambda s, c: original(s, c))
            slow = ev.evaluate(samples, compiled)
        assert fast.objective.dtype == slow.objective.dtype == np.float64
        assert fast.objective.tobytes() == slow.objective.tobytes()
        assert len(fast.objective) == len(samples)
        for mine, theirs in ((fast.constraint_violations, slow.constraint_violations), (fast.penalty, slow.penalty)):
            assert list(mine) == list(theirs)
            for label in mine:
                assert len(mine[label]) == len(samples)
                assert all(same_number(a, b) for a, b in zip(mine[label], theirs[label]))
        assert list(fast.constraint_violations) == list(compiled.constraint)


def test_compute_value_and_energy_match_the_plain_reading(compiled):
    registry = compiled.var_map.var_map
    by_index = {index: (name, subscripts) for name, inst in registry.items() for subscripts, index in inst.items()}
    polys = [compiled.objective, *(row for rows in compiled.constraint.values() for row in rows.values()),
             *(row for rows in compiled.penalty.values() for row in rows.values())]
    for sample in every_sample(compiled):
        for poly in polys:
            got = compute_value(sample, poly)
            want = stepwise_value(sample, PlainPoly(dict(poly.coeff), poly.constant))
            assert same_number(got, want)
        by_name = {}
        for index, value in sample.items():
            name, subscripts = by_index[index]
            by_name.setdefault(name, {})[subscripts] = value
        plain = stepwise_value(sample, compiled.objective)
        plain += sum(stepwise_value(sample, row) ** 2 for rows in compiled.constraint.values()
                     for row in rows.values())
        plain += sum(stepwise_value(sample, row) for rows in compiled.penalty.values() for row in rows.values())
        assert compute_energy(by_name, compiled) == pytest.approx(plain)


# --- PUBO --------------------------------------------------------------------------------------------

def bit_samples(builder, compiled):
    """Every assignment of the PUBO's bits, each with the registry sample it stands for."""
    registry = compiled.var_map
    bits = set()
    for model in [builder.objective, *(m for rows in builder.penalty.values() for m in rows.values()),
                  *(m for rows in builder.linear_penalty.values() for m in rows.values()),
                  *(m for rows in builder.custom_penalty.values() for m in rows.values())]:
        bits.update(i for key in model.coeff for i in key)
    for encoder in builder.binary_encoder.values():
        for bit_coeff, _ in encoder.encoded_int.values():
            bits.update(i for key in bit_coeff for i in key)
    integers = {index for name in registry.integer_bound for index in registry.var_map.get(name, {}).values()}
    assert not bits & integers, "an integer variable's registry index is in the PUBO"
    bits = sorted(bits)
    for combo in itertools.product(range(2), repeat=len(bits)):
        assignment = dict(zip(bits, combo))
        sample = {i: assignment.get(i, 0) for i in range(registry.var_num) if i not in integers}
        for name, encoder in builder.binary_encoder.items():
            for index in registry.var_map.get(name, {}).values():
                sample[index] = LogEncoder.decode(assignment, *encoder.encoded_int[index])
        yield assignment, sample


def value(model, assignment):
    return float(model.constant) + sum(float(c) * math.prod(assignment[i] for i in key)
                                       for key, c in model.coeff.items())


def undivided(norm):
    return 1.0 if norm == 0.0 else norm


@pytest.mark.parametrize("method", [RelaxationMethod.AugmentedLagrangian, RelaxationMethod.SquaredPenalty])
def test_pubo_parts_take_the_rows_values(compiled, method):
    builder = transpile_as_pubo(compiled, relax_method=method)
    assert list(builder.penalty) == list(builder.linear_penalty) == list(compiled.constraint)
    assert list(builder.custom_penalty) == list(compiled.penalty)
    for label, rows in compiled.constraint.items():
        assert list(builder.penalty[label]) == list(rows)
    maximise = compiled.problem.sense != ProblemSense.MINIMIZE
    c0 = float(compiled.objective.constant)
    for assignment, sample in bit_samples(builder, compiled):
        f = float(stepwise_value(sample, compiled.objective))
        got = undivided(builder.obj_norm) * value(builder.objective, assignment)
        assert got == pytest.approx(2 * c0 - f if maximise else f, abs=1e-9)
        for label, rows in compiled.constraint.items():
            equal = compiled.problem.constraints[label].condition.kind == se.ConstraintKind.EQUAL
            for forall, row in rows.items():
                r = float(stepwise_value(sample, row))
                norm = undivided(builder.const_norm[label][forall])
                squared = norm ** 2 * value(builder.penalty[label][forall], assignment)
                linear = norm * value(builder.linear_penalty[label][forall], assignment)
                if method == RelaxationMethod.AugmentedLagrangian:
                    assert (linear, squared) == (pytest.approx(r, abs=1e-9), pytest.approx(r * r, abs=1e-9))
                else:
                    assert linear == 0.0 and squared >= -1e-9
                    if equal:
                        assert squared == pytest.approx(r * r, abs=1e-9)
        for label, rows in compiled.penalty.items():
            for forall, row in rows.items():
                norm = undivided(builder.pena_norm[label][forall])
                got = norm * value(builder.custom_penalty[label][forall], assignment)
                assert got == pytest.approx(float(stepwise_value(sample, row)), abs=1e-9)


# --- CQM ---------------------------------------------------------------------------------------------

def test_cqm_and_its_objective_with_and_without_weights(compiled):
    builder = transpile_as_dimod_cqm(compiled)
    cqm, objective, penalties = literal_cqm(compiled)
    assert_same_cqm(builder._model, cqm)
    assert_same_model(builder.get_model().objective, objective)
    weights = {label: 0.5 + n for n, label in enumerate(penalties)}
    want = objective.copy()
    for label, weight in weights.items():
        want += weight * penalties[label]
    assert_same_model(builder.get_model(weights).objective, want)
    assert_same_model(builder.get_model(None).objective, objective)


def hand_made(model, feasible, rng):
    """A sample set over the model's variables with random values in their bounds and the given
    feasibility marks (which need not be true)."""
    labels = list(model.variables)
    columns = [rng.integers(int(model.lower_bound(v)), int(model.upper_bound(v)) + 1, size=len(feasible))
               for v in labels]
    array = np.array(columns, dtype=np.int64).T.reshape(len(feasible), len(labels))
    n = len(feasible)
    return dimod.SampleSet.from_samples((array, labels), dimod.INTEGER, energy=np.arange(n, dtype=float),
                                        num_occurrences=np.ones(n, dtype=int),
                                        is_feasible=np.array(feasible, dtype=bool), sort_labels=False)


def decoded_both(builder, samples, monkeypatch):
    """Decoded with the module's own collaborators, and with `eval_constraint` wrapped so that every
    infeasible sample goes through the per-sample reading."""
    fast = builder.decode_from_cqm_result(samples)
    original = as_dimod.eval_constraint
    with monkeypatch.context() as m:
        m.setattr(as_dimod, "eval_constraint", lambda s, c: original(s, c))
        slow = builder.decode_from_cqm_result(samples)
    return fast, slow


def test_decoding_matches_the_per_sample_reading(compiled, monkeypatch):
    builder = transpile_as_dimod_cqm(compiled)
    model = builder.get_model({label: 1.0 for label in compiled.penalty})
    rng = np.random.default_rng(7)
    sets = {
        "exact": dimod.ExactCQMSolver().sample_cqm(model),
        "empty": hand_made(model, [], rng),
        "all infeasible": hand_made(model, [False] * 5, rng),
        "mixed": hand_made(model, [True, False, True, False, False], rng),
    }
    for name, samples in sets.items():
        fast, slow = decoded_both(builder, samples, monkeypatch)
        assert fast.record.solution == slow.record.solution, name
        assert list(fast.record.solution) == list(compiled.deci_var_shape)
        assert all(len(per_sample) == len(samples) for per_sample in fast.record.solution.values())
        for mine, theirs in ((fast.evaluation.energy, slow.evaluation.energy),
                             (fast.evaluation.objective, slow.evaluation.objective)):
            assert type(mine) is type(theirs) and len(mine) == len(theirs) == len(samples)
            assert all(same_number(a, b) for a, b in zip(mine, theirs))
        violations = fast.evaluation.constraint_violations
        assert list(violations) == list(slow.evaluation.constraint_violations) == list(compiled.constraint)
        for label, measured in violations.items():
            assert len(measured) == len(samples), (name, label)
            assert all(same_number(a, b) for a, b in zip(measured, slow.evaluation.constraint_violations[label]))


def test_exact_solutions_are_feasible_exactly_without_violation(compiled):
    builder = transpile_as_dimod_cqm(compiled)
    model = builder.get_model()
    samples = dimod.ExactCQMSolver().sample_cqm(model)
    if len(model.variables) == 0:
        # dimod answers a model without variables with no samples and no "is_feasible" field: an
        # empty answer. Its one assignment is measured by hand.
        empty = builder.decode_from_cqm_result(samples)
        assert empty.evaluation.energy == empty.evaluation.objective == empty.record.num_occurrences == []
        assert all(v == [] for v in [*empty.record.solution.values(), *empty.evaluation.constraint_violations.values()])
        samples = hand_made(model, [model.check_feasible({})], np.random.default_rng(0))
    result = builder.decode_from_cqm_result(samples)
    feasible = samples.record.is_feasible.tolist()
    violations = result.evaluation.constraint_violations
    assert [all(measured[r] == 0 for measured in violations.values()) for r in range(len(feasible))] == feasible
    if row_count(compiled) == 0:
        assert all(feasible)
