"""compile_model refuses models without a polynomial form and data that are no numbers, naming the culprit."""

import numpy as np
import pytest

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.exceptions import SubstituteError


def objective_problem(build):
    """A problem whose objective is build(x, y, w) for binary x[3], integer y[3] and placeholder w[.]."""
    x = zt.BinaryVar("x", shape=(3,))
    y = zt.IntegerVar("y", shape=(3,), lower_bound=0, upper_bound=4)
    w = zt.Placeholder("w", ndim=1)
    problem = zt.Problem("refusals")
    problem += build(x, y, w)
    return problem


W = {"w": [1, 2, 3]}

# Decision variables where only a number makes sense.
NOT_POLYNOMIAL = {
    "remainder": (lambda x, y, w: x[0] % 2, "A remainder works on constants, but `x[0]` holds decision variables."),
    "abs": (lambda x, y, w: zt.abs(x[0]), "A unary function works on constants, but `x[0]` holds decision variables."),
    "ceil": (lambda x, y, w: zt.ceil(y[1] + 0.5), "A unary function works on constants"),
    "exponent": (lambda x, y, w: 2 ** x[0], "An exponent works on constants, but `x[0]` holds decision variables."),
    "placeholder subscript": (lambda x, y, w: w[x[0]], "A subscript of `w` works on constants, but `x[0]` holds"),
    "variable subscript": (lambda x, y, w: x[y[0]], "A subscript of `x` works on constants, but `y[0]` holds"),
    "element end": (lambda x, y, w: zt.sum(zt.Element("i", x[0]), w[0]),
                    "The end of element `i` works on constants, but `x[0]` holds decision variables."),
    "element start": (lambda x, y, w: zt.sum(zt.Element("i", zt.Range(x[1], 3)), w[0]),
                      "The start of element `i` works on constants, but `x[1]` holds decision variables."),
}


@pytest.mark.parametrize("build, message", NOT_POLYNOMIAL.values(), ids=NOT_POLYNOMIAL.keys())
def test_decision_variables_in_operations_without_polynomial_form_are_refused(build, message):
    with pytest.raises(SubstituteError) as info:
        compile_model(objective_problem(build), W)
    assert str(info.value).startswith("In objective: " + message)


def test_integer_bounds_with_decision_variables_are_refused():
    x = zt.BinaryVar("x", shape=(2,))
    z = zt.IntegerVar("z", shape=(2,), lower_bound=0, upper_bound=x[0] + 3)
    problem = zt.Problem("bounds")
    problem += z[0]
    with pytest.raises(SubstituteError, match=r"^In objective: The bound of an integer variable works on constants"):
        compile_model(problem, {})


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda x, y, w: zt.abs(x[0] - x[0] - 2) * x[1], {(1,): 2.0}),  # cancelled terms carry no variable
        (lambda x, y, w: (x[0] + y[0]) ** 2, {(0, 0): 1, (0, 1): 2, (1, 1): 1}),
        (lambda x, y, w: w[w[0]] * x[2], {(0,): 2}),
    ],
)
def test_constant_operands_and_polynomial_powers_still_compile(build, expected):
    compiled = compile_model(objective_problem(build), W)
    assert {k: v for k, v in compiled.objective.coeff.items() if v} == expected


# ---------------------------------------------------------------------------
# Booleans of numpy read as numbers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "flags",
    [[True] * 3, np.array([True] * 3), np.array([np.True_] * 3, dtype=object), [np.True_] * 3],
    ids=["list", "bool array", "object array", "list of numpy bools"],
)
def test_booleans_in_instance_data_add_as_numbers(flags):
    b = zt.Placeholder("b", ndim=1)
    x = zt.BinaryVar("x", shape=())
    problem = zt.Problem("flags")
    problem += (b[0] + b[1] + b[2]) * x
    assert compile_model(problem, {"b": flags}).objective.coeff == {(0,): 3}


def test_numpy_booleans_as_fixed_values_add_as_numbers():
    x = zt.BinaryVar("x", shape=(2,))
    problem = zt.Problem("fixed flags")
    problem += x[0] + x[1]
    compiled = compile_model(problem, {}, {"x": {(0,): np.True_, (1,): np.True_}})
    assert compiled.objective.constant == 2 and type(compiled.objective.constant) is int


# ---------------------------------------------------------------------------
# Data that do not fit the model, named
# ---------------------------------------------------------------------------


def sum_problem(build):
    x = zt.BinaryVar("x", shape=(3,))
    w = zt.Placeholder("w", ndim=1)
    n = zt.Placeholder("n")
    i = zt.Element("i", 3)
    problem = zt.Problem("data")
    problem += build(x, w, n, i)
    return problem


def bounded_problem():
    ub = zt.Placeholder("ub", ndim=1)
    y = zt.IntegerVar("y", shape=(3,), lower_bound=0, upper_bound=ub)
    i = zt.Element("i", 3)
    problem = zt.Problem("bounded")
    problem += zt.sum(i, y[i])
    return problem


WEIGHTED = lambda x, w, n, i: zt.sum(i, w[i] * x[i])  # noqa: E731
BAD_DATA = {
    "fixed None": (lambda: sum_problem(WEIGHTED), {"w": [1, 2, 3]}, {"x": None},
                   "The fixed values of variable `x` must be a mapping from subscript tuples to values, not NoneType."),
    "fixed text": (lambda: sum_problem(WEIGHTED), {"w": [1, 2, 3]}, {"x": "01"},
                   "The fixed values of variable `x` must be a mapping from subscript tuples to values, not str."),
    "short bound": (bounded_problem, {"ub": [1, 2]}, None,
                    "The upper bound of integer variable `y` has no entry at subscripts (2,) (its shape is (2,))."),
    "duration bound": (bounded_problem, {"ub": np.array([1, 2, 3], dtype="timedelta64[s]")}, None,
                       "The upper bound of integer variable `y` holds values of type timedelta64[s], which are not numbers."),
    "durations": (lambda: sum_problem(WEIGHTED), {"w": np.array([1, 2, 3], dtype="timedelta64[s]")}, None,
                  "Placeholder `w` holds values of type timedelta64[s] (read at subscripts (0,)), which are not numbers."),
    "dates": (lambda: sum_problem(WEIGHTED), {"w": np.array(["2020-01-01"] * 3, dtype="datetime64[D]")}, None,
              "Placeholder `w` holds values of type datetime64[D] (read at subscripts (0,)), which are not numbers."),
    "duration scalar": (lambda: sum_problem(lambda x, w, n, i: n * x[0]), {"n": np.timedelta64(3, "s")}, None,
                        "Placeholder `n` holds values of type numpy.timedelta64 (read at subscripts ()), which are not numbers."),
    "text subscript": (lambda: sum_problem(lambda x, w, n, i: w[n] * x[0]), {"w": [1, 2, 3], "n": "2"}, None,
                       "A subscript of `w` (`n`) is '2' (str), not a number."),
    "text bound": (lambda: sum_problem(lambda x, w, n, i: zt.sum(zt.Element("j", n), x[0])), {"n": "3"}, None,
                   "The end of element `j` (`n`) is '3' (str), not a number."),
}


@pytest.mark.parametrize("make, instance, fixed, message", BAD_DATA.values(), ids=BAD_DATA.keys())
def test_data_that_do_not_fit_are_named(make, instance, fixed, message):
    with pytest.raises(SubstituteError) as info:
        compile_model(make(), instance, fixed)
    assert str(info.value) == "In objective: " + message
