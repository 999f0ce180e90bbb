"""Compilation reads its collaborators anew at every call, and simple constraints unpack as the interpreter does."""

import pytest

import zentara as zt
from zentara_transpiler.core.compile import compile as compile_module
from zentara_transpiler.core.compile import simple_constraint
from zentara_transpiler.core.compile.compile import compile_model

w = zt.Placeholder("w", ndim=1)
x = zt.BinaryVar("x", shape=(3,))
s = zt.BinaryVar("s")
i = zt.Element("i", 3)


def problem():
    p = zt.Problem("p")
    p += zt.sum(i, w[i] * x[i])
    p += zt.Constraint("one", zt.sum(i, x[i]) == 1)
    p += zt.Constraint("each", x[i] <= w[i], forall=i)
    p += zt.Constraint("fix", s == 1)
    p += zt.CustomPenaltyTerm("pen", x[i] * s, forall=i)
    return p


def rows(compiled):
    maps = {**compiled.constraint, **{"penalty " + k: v for k, v in compiled.penalty.items()}}
    return {label: {k: dict(v.coeff) for k, v in r.items()} for label, r in maps.items()}


@pytest.mark.parametrize(
    "name",
    ["convert_problem_to_substutitable", "_get_ph_vars", "fixed_vars_from_simple_constraint", "convert_to_fixed_vars",
     "constraint_substitute", "penalty_substitute", "unroll_forall", "eval_deci_var_shape", "_decision_variables",
     "InstanceData", "VarRegistry", "CompiledInstance"],
)
def test_a_rebound_collaborator_is_used_from_the_next_call_on(name, monkeypatch):
    expected = compile_model(problem(), {"w": [1, 2, 3]})
    original = getattr(compile_module, name)
    calls = []
    monkeypatch.setattr(compile_module, name, lambda *args, **kwargs: calls.append(name) or original(*args, **kwargs))
    compiled = compile_model(problem(), {"w": [1, 2, 3]})
    assert calls
    assert rows(compiled) == rows(expected) and compiled.deci_var_shape == expected.deci_var_shape
    monkeypatch.undo()
    calls.clear()
    compile_model(problem(), {"w": [1, 2, 3]})
    assert not calls


@pytest.mark.parametrize(
    "result, text",
    [
        ((1, 2), "need more than 2 values to unpack"),
        ([1], "need more than 1 value to unpack"),
        ((1, 2, 3, 4), "too many values to unpack (expected 3)"),
        (iter([1, 2, 3, 4]), "too many values to unpack (expected 3)"),
    ],
    ids=["pair", "one", "four", "iterator"],
)
def test_a_simple_constraint_check_of_the_wrong_length(result, text, monkeypatch):
    monkeypatch.setattr(simple_constraint, "check_simple_constraint", lambda condition: result)
    with pytest.raises(ValueError) as info:
        compile_model(problem(), {"w": [1, 2, 3]})
    assert str(info.value) == text
