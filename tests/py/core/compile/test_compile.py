"""compile_model on whole models: argument checks, order of numbering, prefixes and scans."""

import collections
import itertools

import numpy as np
import pytest

import zentara as zt
from helpers import poly_value, tsp_problem
from zentara_transpiler.core import CompiledInstance, IntegerBound, VarRegistry
from zentara_transpiler.core.compile.compile import (
    _decision_variables,
    _get_ph_vars,
    compile_model,
    eval_deci_var_shape,
)
from zentara_transpiler.core.compile.make_substitutable import ProblemSense, convert_problem_to_substutitable
from zentara_transpiler.exceptions import SubstituteError


# ---------------------------------------------------------------------------
# Whole models
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("n", [3, 5])
def test_travelling_salesman(n):
    rng = np.random.default_rng(n)
    dist = rng.integers(1, 20, size=(n, n))
    compiled = compile_model(tsp_problem(), {"d": dist})

    assert isinstance(compiled, CompiledInstance) and compiled.sense is ProblemSense.MINIMIZE
    index = compiled.var_map.var_map["x"]
    assert sorted(index) == sorted(itertools.product(range(n), repeat=2))
    assert compiled.var_map.var_num == n * n
    assert {k: list(rows) for k, rows in compiled.constraint.items()} == {
        "one_city": [(t,) for t in range(n)], "one_time": [(i,) for i in range(n)]}
    assert compiled.deci_var_shape == {"x": (n, n)}

    for perm in itertools.islice(itertools.permutations(range(n)), 8):
        sample = {index[(city, t)]: 1 for t, city in enumerate(perm)}
        tour = sum(dist[perm[t], perm[(t + 1) % n]] for t in range(n))
        assert poly_value(compiled.objective, sample) == tour
        for rows in compiled.constraint.values():
            assert all(poly_value(row, sample) == 0 for row in rows.values())
    # Two cities at the first time break one row of each kind.
    sample = {index[(0, 0)]: 1, index[(1, 0)]: 1}
    assert poly_value(compiled.constraint["one_city"][(0,)], sample) == 1
    assert poly_value(compiled.constraint["one_time"][(2,)], sample) == -1


def test_travelling_salesman_numbering_follows_the_objective_sums():
    compiled = compile_model(tsp_problem(), {"d": np.ones((3, 3))})
    # x[i, t] then x[j, t + 1], with i outermost and t innermost.
    assert list(compiled.var_map.var_map["x"].items()) == list(zip(
        [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (1, 0), (2, 1), (2, 2), (2, 0)], range(9)))


def test_knapsack_with_integer_and_binary_variables():
    v = zt.Placeholder("v", ndim=1)
    wt = zt.Placeholder("wt", ndim=1)
    cap = zt.Placeholder("C")
    u = zt.Placeholder("u", ndim=1)
    n = v.len_at(0)
    x = zt.BinaryVar("x", shape=(n,))
    k = zt.IntegerVar("k", shape=(n,), lower_bound=0, upper_bound=u)
    i = zt.Element("i", n)
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * (x[i] + k[i]))
    problem += zt.Constraint("capacity", zt.sum(i, wt[i] * (x[i] + k[i])) <= cap)
    compiled = compile_model(problem, {"v": [3, 4], "wt": [2.5, 1], "C": 7, "u": np.array([2, 5])})

    assert compiled.sense is ProblemSense.MAXIMIZE
    assert compiled.var_map.var_map == {"x": {(0,): 0, (1,): 2}, "k": {(0,): 1, (1,): 3}}
    assert compiled.var_map.integer_bound == {"k": {(0,): IntegerBound(0, 2), (1,): IntegerBound(0, 5)}}
    assert dict(compiled.objective.coeff) == {(0,): 3, (1,): 3, (2,): 4, (3,): 4}
    row = compiled.constraint["capacity"][()]
    assert dict(row.coeff) == {(0,): 2.5, (1,): 2.5, (2,): 1, (3,): 1} and row.constant == -7
    assert compiled.deci_var_shape == {"x": (2,), "k": (2,)}
    assert compiled.problem.constraints["capacity"].condition.kind.name == "LESSTHANEQUAL"


def test_simple_constraint_with_given_fixed_variables():
    w = zt.Placeholder("w", ndim=1)
    x = zt.BinaryVar("x", shape=(3,))
    s = zt.BinaryVar("s")
    i = zt.Element("i", 3)
    problem = zt.Problem("p")
    problem += zt.sum(i, x[i]) + s
    problem += zt.Constraint("pin", x[i] == w[i], forall=(i, i < 2))
    problem += zt.Constraint("cap", zt.sum(i, x[i]) <= 2)
    given = {"x": {(0,): 9}, "s": {(): 1}}
    compiled = compile_model(problem, {"w": [4, 5, 6]}, given)

    # x[0] keeps the given 9 over the constraint's 4; x[1] takes w[1]; only
    # x[2] remains a decision variable.
    assert compiled.var_map.var_map == {"x": {(2,): 0}}
    assert dict(compiled.objective.coeff) == {(0,): 1} and compiled.objective.constant == 9 + 5 + 1
    assert list(compiled.constraint) == ["cap"]
    assert compiled.constraint["cap"][()].constant == 9 + 5 - 2
    assert list(compiled.problem.constraints) == ["pin", "cap"]
    assert compiled.data.fixed_variables is given
    assert given == {"x": {(0,): 9, (1,): 5}, "s": {(): 1}}
    assert compiled.deci_var_shape == {"x": (3,), "s": ()}


@pytest.mark.parametrize("fixed", [None, {"w": {(): 0}}])
def test_simple_constraint_on_a_scalar(fixed):
    w = zt.BinaryVar("w")
    problem = zt.Problem("p")
    problem += w
    problem += zt.Constraint("pin", w == 1)
    compiled = compile_model(problem, {}, fixed)
    assert compiled.objective.constant == (1 if fixed is None else 0)
    assert dict(compiled.objective.coeff) == {} and compiled.var_map.var_num == 0
    assert compiled.constraint == {} and list(compiled.problem.constraints) == ["pin"]


def test_failing_row_reaches_the_caller_with_its_full_prefix():
    w = zt.Placeholder("w", ndim=1)
    x = zt.BinaryVar("x", shape=(3,))
    i = zt.Element("i", 3)
    problem = zt.Problem("p")
    problem += zt.Constraint("next", x[i] <= w[i + 1], forall=i)
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {"w": [1, 2, 3]})
    assert str(info.value) == ("In constraint `next`: In constraint `next` forall={'i': 2}: "
                               "Subscripts (3,) are out of range for placeholder `w`: axis 0 has length 3.")
    assert "objective" not in str(info.value)


def test_failing_objective_is_prefixed_without_cause():
    w = zt.Placeholder("w", ndim=1)
    problem = zt.Problem("p")
    problem += w[7]
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {"w": [1]})
    assert str(info.value) == "In objective: " + str(info.value.__context__)
    assert info.value.__cause__ is None and str(info.value.__context__).startswith("Subscripts (7,)")


def test_conversion_errors_pass_unchanged():
    x = zt.BinaryVar("x", shape=(2,))
    problem = zt.Problem("p")
    problem += zt.Constraint("c", x[0] != x[1])
    with pytest.raises(ValueError, match="^The condition must be ConstraintCondition, not "):
        compile_model(problem, {})


def test_other_errors_of_the_objective_pass_unchanged():
    problem = zt.Problem("p")
    problem += zt.log2(zt.NumberLit(-1))
    with pytest.raises(ValueError, match="^math domain error$"):
        compile_model(problem, {})


# ---------------------------------------------------------------------------
# Arguments and the order of numbering
# ---------------------------------------------------------------------------


def ordered_problem():
    x = zt.BinaryVar("x", shape=(2,))
    y, z = zt.BinaryVar("y"), zt.BinaryVar("z")
    i = zt.Element("i", 2)
    problem = zt.Problem("p")
    problem += y
    problem += zt.Constraint("c", x[i] <= 1, forall=i)
    problem += zt.CustomPenaltyTerm("pen", z)
    return problem


def test_numbering_follows_objective_constraint_rows_then_penalty_rows():
    compiled = compile_model(ordered_problem(), {})
    assert compiled.var_map == VarRegistry({"y": {(): 0}, "x": {(0,): 1, (1,): 2}, "z": {(): 3}}, 4, {})
    assert list(compiled.penalty["pen"]) == [()] and dict(compiled.penalty["pen"][()].coeff) == {(3,): 1}
    assert compiled.data.indices == {"i": 1}


@pytest.mark.parametrize("extra", [(), (None,)], ids=["omitted", "none"])
def test_fixed_variables_default(extra):
    compiled = compile_model(ordered_problem(), {}, *extra)
    assert compiled.data.fixed_variables == {}


@pytest.mark.parametrize(
    "args, message",
    [
        ((collections.OrderedDict(),), "Argument 'instance' has incorrect type (expected dict, got collections.OrderedDict)"),
        ((None,), "Argument 'instance' has incorrect type (expected dict, got NoneType)"),
        ((None, []), "Argument 'instance' has incorrect type (expected dict, got NoneType)"),
        (({}, []), "Argument 'fixed_variables' has incorrect type (expected dict, got list)"),
        (({}, collections.defaultdict(dict)),
         "Argument 'fixed_variables' has incorrect type (expected dict, got collections.defaultdict)"),
        ((), "compile_model() takes at least 2 positional arguments (1 given)"),
        (({}, None, 1), "compile_model() takes at most 3 positional arguments (4 given)"),
    ],
)
def test_argument_checks(args, message):
    with pytest.raises(TypeError) as info:
        compile_model(ordered_problem(), *args)
    assert str(info.value) == message


def test_keywords():
    compiled = compile_model(problem=ordered_problem(), instance={}, fixed_variables={"z": {(): 1}})
    assert "z" not in compiled.var_map.var_map
    with pytest.raises(TypeError, match=r"^compile_model\(\) got an unexpected keyword argument 'fixed'$"):
        compile_model(ordered_problem(), {}, fixed={})
    with pytest.raises(TypeError, match=r"^compile_model\(\) got multiple values for keyword argument 'instance'$"):
        compile_model(ordered_problem(), {}, instance={})


def test_empty_constraint_and_penalty_maps():
    problem = zt.Problem("p")
    problem += zt.NumberLit(4)
    compiled = compile_model(problem, {})
    assert compiled.constraint == {} and compiled.penalty == {} and compiled.objective.constant == 4
    empty = zt.Element("e", 0)
    problem += zt.Constraint("never", zt.BinaryVar("x", shape=(1,))[empty] <= 1, forall=empty)
    assert compile_model(problem, {}).constraint == {"never": {}}


def test_doc_and_signature():
    assert compile_model.__doc__.splitlines()[0] == "Compile a problem and its instance data into a compiled instance."
    assert "Returns:" in compile_model.__doc__
    assert compile_model.__text_signature__ == "(problem, instance, fixed_variables=None)"


# ---------------------------------------------------------------------------
# Scans
# ---------------------------------------------------------------------------


def test_placeholders_in_scan_order_with_duplicates():
    a, b, c, f = (zt.Placeholder(name) for name in "abcf")
    x = zt.BinaryVar("x", shape=(3,))
    i = zt.Element("i", 3)
    problem = zt.Problem("p")
    problem += a * x[0] + b * a
    problem += zt.Constraint("con", x[i] <= c, forall=(i, i != f))
    problem += zt.CustomPenaltyTerm("pen", b * x[1])
    names = [p.name for p in _get_ph_vars(convert_problem_to_substutitable(problem))]
    # f stands only in a forall condition and is not scanned.
    assert names == ["a", "b", "a", "c", "b"]


def test_decision_variables_by_first_occurrence():
    x = zt.BinaryVar("x", shape=(3,))
    y = zt.BinaryVar("y")
    z = zt.BinaryVar("z")
    problem = zt.Problem("p")
    problem += x[0] + y
    problem += zt.Constraint("con", z + x[1] <= 1)
    problem += zt.CustomPenaltyTerm("pen", x[2])
    variables = _decision_variables(convert_problem_to_substutitable(problem))
    assert list(variables) == ["x", "y", "z"]
    assert all(node.name == name for name, node in variables.items())


def test_shapes_are_evaluated_against_the_instance_data():
    n = zt.Placeholder("N")
    problem = zt.Problem("p")
    problem += zt.BinaryVar("a", shape=(n,))[0] + zt.BinaryVar("b", shape=(2.5, 2))[0, 0] + zt.BinaryVar("c")
    problem += zt.Constraint("only_here", zt.BinaryVar("d", shape=(n, 1))[0, 0] == 1)
    converted = convert_problem_to_substutitable(problem)
    compiled = compile_model(problem, {"N": 3})
    assert compiled.deci_var_shape == {"a": (3,), "b": (2, 2), "c": (), "d": (3, 1)}
    assert eval_deci_var_shape(converted, compiled.data) == compiled.deci_var_shape
    with pytest.raises(SubstituteError, match="^Placeholder `N` has no value in the instance data.$"):
        eval_deci_var_shape(converted, compiled.data.__class__({}, {}, []))


def test_problem_without_variables_or_placeholders():
    problem = zt.Problem("p")
    problem += zt.NumberLit(1)
    converted = convert_problem_to_substutitable(problem)
    assert _get_ph_vars(converted) == [] and _decision_variables(converted) == {}
