"""Small builders and references shared by several test files (`from helpers import subs`).

pytest puts this folder on the import path (see `pythonpath` in pyproject.toml), so the same import
works from every folder below it."""

import enum
import os
import subprocess
import sys
import textwrap
import types

import zentara as zt
from zentara_transpiler.core import InstanceData, VarRegistry
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.substitute import SubstitutedExpression
from zentara_transpiler.core.substitute import substitutable_expr as se

# ---------------------------------------------------------------------------
# Code that may crash, in a child interpreter
# ---------------------------------------------------------------------------


def run_in_child(*parts, timeout=600):
    """Runs the code `parts` in turn (each dedented) in a fresh interpreter and returns its output
    lines; a crash or an exception fails the calling test with the child's error output."""
    code = "".join(textwrap.dedent(part) for part in parts)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stderr[-3000:]}"
    return done.stdout.splitlines()


# ---------------------------------------------------------------------------
# Rebound collaborators
# ---------------------------------------------------------------------------


def spy_on(monkeypatch, module, name):
    """Rebinds `name` in `module` to a wrapper of the original that records its calls (the list
    returned)."""
    original = getattr(module, name)
    calls = []

    def spy(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(module, name, spy)
    return calls


# ---------------------------------------------------------------------------
# Repetitions of races
# ---------------------------------------------------------------------------

# The sanitizer run preloads AddressSanitizer, under which every step is several times slower.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def rounds(normal, under_sanitizer):
    """How often a race is repeated: fewer times under the sanitizer, which reports the first bad
    read at once, where the release build may only show it as a wrong value now and then."""
    return under_sanitizer if UNDER_SANITIZER else normal


# ---------------------------------------------------------------------------
# Substituting single nodes
# ---------------------------------------------------------------------------


def registry():
    """A fresh, empty variable registry."""
    return VarRegistry({}, 0, {})


def data(values=None, fixed=None, indices=None):
    """Instance data holding `values` (every name a placeholder), `fixed` variables and element `indices`."""
    return InstanceData(values or {}, fixed or {}, list(values or {}), indices=indices or {})


def poly(p):
    """A polynomial as plain values: (coeff as a dict, constant)."""
    return dict(p.coeff), p.constant


def subs(node, var_map=None, instance_data=None):
    """`node` substituted (into a fresh registry and empty data unless given), as `poly` gives it."""
    return poly(node.substitute(var_map if var_map is not None else registry(), instance_data or data()))


def node(value):
    """`value` itself when it is a node, else a Number holding it."""
    return value if isinstance(value, se.SubstitutableExpr) else se.Number(value)


def element(name, start, end):
    """An element running from `start` to `end` (numbers or nodes)."""
    return se.Element(name, start=node(start), end=node(end))


def binary(name, *shape):
    """A binary decision variable; `shape` gives the length of each axis."""
    return se.DecisionVariable.create_binaryvar(name, tuple(se.Number(s) for s in shape))


def plus(*operands):
    return se.MultipleOperator(list(operands), kind=se.MultipleOpeKind.ADD)


def times(*operands):
    return se.MultipleOperator(list(operands), kind=se.MultipleOpeKind.MUL)


def not_equal(left, right):
    return se.OtherConstraintCondition(left, right, kind=se.OtherConstraintKind.NOTEQUAL)


def everything(node):
    """A filter that keeps every node (for `extract`)."""
    return True


class OtherKind(enum.Enum):
    """An enumeration that is none of the node kinds, with a member named like one of them."""

    CEIL = 1


# ---------------------------------------------------------------------------
# Polynomials
# ---------------------------------------------------------------------------


def poly_value(poly, sample, strict=False):
    """The value of a polynomial (an object with `coeff` and `constant`, or a `(coeff, constant)`
    pair) at `sample` (variable index -> value). An index the sample lacks counts as 0, or raises
    KeyError when `strict`."""
    coeff, constant = (poly.coeff, poly.constant) if hasattr(poly, "coeff") else poly
    total = constant
    for key, c in coeff.items():
        term = c
        for index in key:
            term *= sample[index] if strict else sample.get(index, 0)
        total += term
    return total


class PlainPoly:
    """A foreign polynomial: any object with `constant` and `coeff` is evaluated."""

    def __init__(self, coeff, constant):
        self.coeff = coeff
        self.constant = constant


def stepwise_value(sample, poly):
    """The value computed step by step in the evaluation's fixed order: a term starts at 1.0 and is
    multiplied by its factors left to right, then by its coefficient on the left; the sum runs from
    the constant in term order."""
    result = poly.constant
    for keys, coeff in poly.coeff.items():
        term = 1.0
        for i in keys:
            term = term * sample.get(i, 0)
        result = result + coeff * term
    return result


# ---------------------------------------------------------------------------
# Models
# ---------------------------------------------------------------------------


def tsp_problem():
    """The travelling salesman over a distance matrix `d`: x[city, time], one city a time, one time a city."""
    d = zt.Placeholder("d", ndim=2)
    n = d.len_at(0)
    x = zt.BinaryVar("x", shape=(n, n))
    i, j, t = zt.Element("i", n), zt.Element("j", n), zt.Element("t", n)
    problem = zt.Problem("tsp")
    problem += zt.sum(i, zt.sum(j, zt.sum(t, d[i, j] * x[i, t] * x[j, (t + 1) % n])))
    problem += zt.Constraint("one_city", zt.sum(i, x[i, t]) == 1, forall=t)
    problem += zt.Constraint("one_time", zt.sum(t, x[i, t]) == 1, forall=i)
    return problem


def knapsack_instance():
    """A compiled three-item knapsack: values 3, 4, 5, weights 2, 3, 4, capacity 6, exactly two items,
    a custom penalty on taking items 0 and 1 together."""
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


def fake_instance(constraint=None, penalty=None, kinds=None, objective=None):
    """A compiled instance made by hand: only the fields evaluation reads."""
    constraint = constraint or {}
    kinds = kinds or {}
    constraints = {label: types.SimpleNamespace(condition=types.SimpleNamespace(
        kind=kinds.get(label, se.ConstraintKind.LESSTHANEQUAL))) for label in constraint}
    return types.SimpleNamespace(objective=objective or SubstitutedExpression({(0,): 1}, 0), constraint=constraint,
                                 penalty=penalty or {}, problem=types.SimpleNamespace(constraints=constraints))
