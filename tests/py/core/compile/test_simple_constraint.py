"""Simple equality constraints and the fixed variables derived from them."""

import pytest

import zentara as zt
import zentara_transpiler.core.substitute.substitutable_expr as se
from zentara_transpiler.core import InstanceData
from zentara_transpiler.core.compile.compile import compile_model, fixed_vars_from_simple_constraint
from zentara_transpiler.core.compile.make_substitutable import convert_problem_to_substutitable
from zentara_transpiler.core.compile.simple_constraint import (
    check_simple_constraint,
    convert_to_fixed_vars,
    has_deci_var,
)
from zentara_transpiler.exceptions import SubstituteError

w = zt.Placeholder("w", ndim=1)
v = zt.Placeholder("v", ndim=1)
x = zt.BinaryVar("x", shape=(3,))
y = zt.BinaryVar("y", shape=(3,))
s = zt.BinaryVar("s")
i = zt.Element("i", 3)
INSTANCE = {"w": [4, 5, 6], "v": [1.9]}


def converted(*constraints):
    problem = zt.Problem("p")
    for k, c in enumerate(constraints):
        problem += c if isinstance(c, zt.Constraint) else zt.Constraint(f"c{k}", c)
    return convert_problem_to_substutitable(problem)


def data(fixed=None):
    return InstanceData(dict(INSTANCE), {} if fixed is None else fixed, ["w", "v"], indices={})


def derive(fixed, *constraints):
    problem = converted(*constraints)
    instance_data = data(fixed)
    return fixed_vars_from_simple_constraint(problem, instance_data), instance_data


@pytest.mark.parametrize(
    "constraint, expected",
    [
        (zt.Constraint("c", s == 1), {"s": {(): 1}}),
        (zt.Constraint("c", x[i] == w[i], forall=i), {"x": {(0,): 4, (1,): 5, (2,): 6}}),
        (zt.Constraint("c", x[0] == i, forall=i), {"x": {(0,): 2}}),
        (zt.Constraint("c", x[v[0]] == v[0]), {"x": {(1,): 1.9}}),
        (zt.Constraint("c", s == 1, forall=zt.Element("e", 0)), {"s": {}}),
    ],
    ids=["scalar", "forall", "last-combination-wins", "truncated-subscript", "empty-forall"],
)
def test_convert_to_fixed_vars(constraint, expected):
    problem = converted(constraint)
    assert convert_to_fixed_vars(problem.constraints["c"], data()) == expected


@pytest.mark.parametrize(
    "comparison",
    [
        zt.EqualOp(1, x[0]),
        x[0] <= 1,
        x[0] == y[0],
        x[0] == y[0] - y[0],
        w[0] == 1,
    ],
    ids=["sides-swapped", "inequality", "variable-right", "cancelling-variables", "placeholder-left"],
)
def test_not_simple(comparison):
    problem = converted(comparison)
    assert check_simple_constraint(problem.constraints["c0"].condition) is None
    assert convert_to_fixed_vars(problem.constraints["c0"], data()) is None
    (fixed, rest), instance_data = derive(None, comparison)
    assert fixed == {} and list(rest) == ["c0"]


def test_check_simple_constraint_triple():
    condition = converted(x[i] == w[i] + 1).constraints["c0"].condition
    variable, subscripts, right = check_simple_constraint(condition)
    assert isinstance(variable, se.DecisionVariable) and variable.name == "x"
    assert subscripts is condition.left.subscripts
    assert right is condition.right
    scalar = converted(s == 2).constraints["c0"].condition
    assert check_simple_constraint(scalar)[1] == []


def test_has_deci_var():
    problem = converted(x[0] == w[0] + y[1])
    assert has_deci_var(problem.constraints["c0"].condition.right) is True
    assert has_deci_var(se.Number(3)) is False


def test_given_values_win_per_subscript_tuple():
    stored = {(1,): 0}
    given = {"x": stored}
    (fixed, rest), instance_data = derive(given, x[0] == 1, x[1] == 1, x[0] == 2)
    assert fixed is given and instance_data.fixed_variables is given
    # The first simple constraint wins among the model's, the stored value
    # over all of them; the stored inner map itself is not changed.
    assert fixed == {"x": {(0,): 1, (1,): 0}}
    assert fixed["x"] is not stored and stored == {(1,): 0}
    assert rest == {}


def test_non_simple_constraints_keep_their_order():
    (fixed, rest), _ = derive(None, x[0] <= 1, s == 1, x[1] + x[2] == 1)
    assert list(rest) == ["c0", "c2"] and fixed == {"s": {(): 1}}


def test_problem_without_constraints_returns_the_map_itself():
    given = {"x": {(0,): 1}}
    (fixed, rest), _ = derive(given)
    assert fixed is given and fixed == {"x": {(0,): 1}} and rest == {}


def test_empty_forall_fixes_nothing_and_drops_the_constraint():
    empty = zt.Element("e", 0)
    (fixed, rest), _ = derive(None, zt.Constraint("c", x[empty] == 1, forall=empty))
    assert fixed == {} and rest == {}


def test_scalar_variable_of_a_simple_constraint_with_empty_forall_still_compiles():
    # Nothing is fixed, so the variable stays a decision variable.
    empty = zt.Element("e", 0)
    problem = zt.Problem("p")
    problem += s
    problem += zt.Constraint("c", s == 1, forall=empty)
    compiled = compile_model(problem, {})
    assert compiled.var_map.var_map == {"s": {(): 0}}
    assert dict(compiled.objective.coeff) == {(0,): 1} and compiled.constraint == {}


@pytest.mark.parametrize(
    "constraint, text",
    [
        (zt.Constraint("c", x[0] == zt.Placeholder("absent")),
         "Placeholder `absent` has no value in the instance data."),
        (zt.Constraint("c", x[i] == w[i + 5], forall=i),
         "Subscripts (5,) are out of range for placeholder `w`: axis 0 has length 3."),
    ],
    ids=["value", "forall-row"],
)
def test_failures_pass_without_prefix(constraint, text):
    with pytest.raises(SubstituteError) as info:
        derive(None, constraint)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "fn, count",
    [(has_deci_var, 1), (check_simple_constraint, 1), (convert_to_fixed_vars, 2), (fixed_vars_from_simple_constraint, 2)],
)
def test_argument_count(fn, count):
    with pytest.raises(TypeError) as info:
        fn(*range(count + 1))
    plural = "" if count == 1 else "s"
    assert str(info.value) == (f"{fn.__name__}() takes exactly {count} positional argument{plural} "
                               f"({count + 1} given)")


def test_docstrings():
    assert check_simple_constraint.__doc__.startswith("Check whether the condition can be solved at once")
    assert "Returns:" in fixed_vars_from_simple_constraint.__doc__
