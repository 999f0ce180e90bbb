"""compute_energy: a solution by name and subscripts measured as objective + squared rows + penalties."""

import types

import pytest

from helpers import fake_instance, knapsack_instance
from zentara_transpiler.core.decode import compute_energy as ce
from zentara_transpiler.core.decode.compute_energy import compute_energy
from zentara_transpiler.core.decode.evaluate import CalculatedExpression
from zentara_transpiler.core.substitute import SubstitutedExpression


@pytest.mark.parametrize(
    "var_value, energy",
    [
        ({}, 0.0 + 36 + 4 + 0),  # nothing chosen: capacity row -6, pick_two row -2
        ({"x": {(0,): 1, (2,): 1}}, 8.0),  # feasible: every row 0
        ({"x": {(0,): 1, (1,): 1, (2,): 1}}, 12.0 + 9 + 1 + 1),  # 3 over capacity, one item too many, the pair
        ({"x": {}, "unknown": {}}, 40.0),  # a name is looked up only for the subscripts given under it
    ],
)
def test_knapsack_energy(var_value, energy):
    got = compute_energy(var_value, knapsack_instance())
    assert got == energy and type(got) is float


def test_integer_arithmetic_stays_integer_and_every_row_is_squared():
    le_row = {(0,): SubstitutedExpression({}, -2)}
    eq_row = {(0,): SubstitutedExpression({}, 2)}
    compiled = fake_instance({"le": le_row, "eq": eq_row}, {"p": {(): SubstitutedExpression({}, -1)}},
                             kinds={"eq": 1}, objective=SubstitutedExpression({}, 3))
    compiled.var_map = types.SimpleNamespace(var_map={})
    got = compute_energy(var_value={}, compiled_instance=compiled)
    assert got == 3 + 4 + 4 - 1 and type(got) is int


@pytest.mark.parametrize(
    "var_value, error, match",
    [
        ({"y": {(0,): 1}}, KeyError, "'y'"),
        ({"x": {(5,): 1}}, KeyError, r"\(5,\)"),
        ({"x": {0: 1}}, KeyError, "0"),
        ({"x": [((0,), 1)]}, AttributeError, "items"),
        (None, TypeError, r"Argument 'var_value' has incorrect type \(expected dict, got NoneType\)"),
        (type("D", (dict,), {})(), TypeError, r"expected dict, got D"),
    ],
)
def test_errors(var_value, error, match):
    with pytest.raises(error, match=match):
        compute_energy(var_value, knapsack_instance())


def test_calc_expr_is_looked_up_at_each_call(monkeypatch):
    compiled = knapsack_instance()
    seen = []

    def fake(sample, instance):
        seen.append((sample, instance))
        return CalculatedExpression(1.5, {"c": {(): 2}}, {"p": {(): -1}})

    monkeypatch.setattr(ce, "calc_expr", fake)
    assert compute_energy({"x": {(1,): 7}}, compiled) == 1.5 + 4 - 1
    assert seen == [({compiled.var_map.var_map["x"][(1,)]: 7}, compiled)]
