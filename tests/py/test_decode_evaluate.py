"""evaluate, calc_expr and eval_constraint: samples measured against a compiled instance."""

import types

import numpy as np
import pytest

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.decode import evaluate as ev
from zentara_transpiler.core.decode.evaluate import CalculatedExpression, calc_expr, eval_constraint, evaluate
from zentara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr as subs_expr

EQ, LE = subs_expr.ConstraintKind.EQUAL, subs_expr.ConstraintKind.LESSTHANEQUAL


def knapsack():
    v, w, cap = zt.Placeholder("v", ndim=1), zt.Placeholder("w", ndim=1), zt.Placeholder("C")
    n = v.len_at(0)
    x = zt.BinaryVar("x", shape=(n,))
    i = zt.Element("i", n)
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * x[i])
    problem += zt.Constraint("capacity", zt.sum(i, w[i] * x[i]) <= cap)
    problem += zt.Constraint("pick_two", zt.sum(i, x[i]) == 2)
    problem += zt.CustomPenaltyTerm("pair", x[0] * x[1])
    return compile_model(problem, {"v": [3, 4, 5], "w": [2, 3, 4], "C": 6})


def sample_of(compiled, chosen):
    index = compiled.var_map.var_map["x"]
    return {index[(i,)]: int(i in chosen) for i in range(3)}


def fake_instance(constraint=None, penalty=None, kinds=None, objective=None):
    """A compiled instance made by hand: only the fields evaluation reads."""
    constraint = constraint or {}
    kinds = kinds or {}
    constraints = {label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=kinds.get(label, LE)))
                   for label in constraint}
    return types.SimpleNamespace(objective=objective or SubstitutedExpression({(0,): 1}, 0), constraint=constraint,
                                 penalty=penalty or {}, problem=types.SimpleNamespace(constraints=constraints))


def rows(*values):
    """Rows whose polynomials are the given constants plus a term on an unused index."""
    return {(k,): SubstitutedExpression({(99,): 1}, v) for k, v in enumerate(values)}


@pytest.mark.parametrize(
    "chosen, objective, violations, pair",
    [
        ({0, 2}, 8.0, {"capacity": 0.0, "pick_two": 0.0}, 0.0),  # weight 6 of 6, two items
        ({0, 1, 2}, 12.0, {"capacity": 3.0, "pick_two": 1.0}, 1.0),  # weight 9: 3 over, one item too many
        (set(), 0.0, {"capacity": 0.0, "pick_two": 2.0}, 0.0),  # under capacity is no violation
    ],
)
def test_knapsack_by_hand(chosen, objective, violations, pair):
    compiled = knapsack()
    sample = sample_of(compiled, chosen)
    result = evaluate([sample], compiled)
    assert isinstance(result, zt.Evaluation) and result.energy is None
    assert result.objective.dtype == np.float64 and result.objective.tolist() == [objective]
    assert result.constraint_violations == {k: [v] for k, v in violations.items()}
    assert all(type(v[0]) is np.float64 for v in result.constraint_violations.values())
    assert result.penalty == {"pair": [pair]}

    calculated = calc_expr(sample, compiled)
    assert calculated == CalculatedExpression(objective, eval_constraint(sample, compiled), {"pair": {(): pair}})


@pytest.mark.parametrize(
    "kind, values, expected",
    [
        (EQ, [-1.5, 2.0], 3.5),
        (LE, [-1.5, 2.0], 2.0),
        (LE, [0.0, -3.0], 0.0),
        (EQ, [], 0.0),
        (LE, [], 0.0),
    ],
)
def test_violation_rule(kind, values, expected):
    compiled = fake_instance({"c": rows(*values)}, kinds={"c": kind})
    got = evaluate([{}], compiled).constraint_violations["c"]
    assert got == [expected] and type(got[0]) is np.float64


def test_empty_samples_still_build_the_record():
    compiled = knapsack()
    for samples in ([], iter([])):
        result = evaluate(samples, compiled)
        assert result.objective.dtype == np.float64 and result.objective.shape == (0,)
        assert result.constraint_violations == {"capacity": [], "pick_two": []}
        assert result.penalty == {"pair": []}


@pytest.mark.parametrize("fn", [calc_expr, eval_constraint])
@pytest.mark.parametrize("sample", [None, [(0, 1)], type("D", (dict,), {})()])
def test_single_sample_functions_want_a_dict(fn, sample):
    with pytest.raises(TypeError, match=r"Argument 'sample' has incorrect type \(expected dict, got "):
        fn(sample, knapsack())


def test_samples_as_pairs_and_generators():
    compiled = knapsack()
    sample = sample_of(compiled, {0, 2})
    consumed = []

    def gen():
        for s in (sample, list(sample.items())):
            consumed.append(s)
            yield s

    result = evaluate(gen(), compiled)
    assert len(consumed) == 2
    assert result.objective.tolist() == [8.0, 8.0] and result.penalty == {"pair": [0.0, 0.0]}
