"""UnaryNode: rounding, absolute value and logarithms of constants."""

import math

import numpy as np
import pytest

from helpers import OtherKind, binary, data, everything, plus, registry, subs, times
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
P = se.Placeholder
UK = se.UnaryOpeKind

x, y = binary("x"), binary("y")


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        (UK.CEIL, 2.5, 3), (UK.CEIL, -2.5, -2), (UK.CEIL, 2, 2),
        (UK.FLOOR, -0.5, -1), (UK.FLOOR, 2.9, 2),
        (UK.ROUND, 2.5, 2), (UK.ROUND, 3.5, 4), (UK.ROUND, -2.5, -2), (UK.ROUND, 0.5, 0), (UK.ROUND, 2.6, 3),
        (UK.ROUND, 1e300, round(1e300)),
        (UK.ABS, -3, 3.0), (UK.ABS, 2.5, 2.5), (UK.ABS, -0.0, 0.0),
        (UK.LN, 1, 0.0), (UK.LN, math.e, 1.0), (UK.LOG2, 8, 3.0), (UK.LOG10, 1000, 3.0),
        (UK.LN, float("inf"), float("inf")),
        (UK.CEIL, np.float32(1.5), 2), (UK.LOG2, np.int64(4), 2.0),
    ],
)
def test_unary_operation_and_substitution(kind, value, expected):
    node = se.UnaryNode(N(value), kind)
    for result in (node.operation(value), node.operation(value=value), subs(node)[1]):
        assert result == expected and type(result) is type(expected)
    p = node.substitute(registry(), data())
    assert p.coeff == {} and p.order == 0


def test_unary_of_nan_is_nan():
    assert math.isnan(se.UnaryNode(N(0), UK.LN).operation(float("nan")))
    assert math.isnan(subs(se.UnaryNode(N(float("nan")), UK.ABS))[1])


@pytest.mark.parametrize(
    "kind, value, error",
    [
        (UK.LN, 0, ValueError), (UK.LN, -1, ValueError), (UK.LOG2, 0.0, ValueError), (UK.LOG10, -1e-9, ValueError),
        (UK.LN, float("-inf"), ValueError),
        (UK.CEIL, float("inf"), OverflowError), (UK.ROUND, float("-inf"), OverflowError),
        (UK.FLOOR, float("nan"), ValueError), (UK.ROUND, float("nan"), ValueError),
        (UK.ABS, "3", TypeError), (UK.CEIL, None, TypeError), (UK.CEIL, [1.5], TypeError),
        (UK.ABS, 10**400, OverflowError),
    ],
)
def test_unary_errors_are_the_interpreters(kind, value, error):
    node = se.UnaryNode(N(value), kind)
    with pytest.raises(error):
        node.operation(value)
    with pytest.raises(error):
        subs(node)


@pytest.mark.parametrize("kind", [1, OtherKind.CEIL, "CEIL", None])
def test_unary_unknown_kind_is_not_implemented_after_the_operand(kind):
    r = registry()
    node = se.UnaryNode(plus(x, times(N(-1), x), N(1.5)), kind)
    with pytest.raises(NotImplementedError) as info:
        subs(node, r)
    assert info.value.args == ()
    assert r.var_map == {"x": {(): 0}}
    with pytest.raises(NotImplementedError):
        node.operation(1.5)
    with pytest.raises(TypeError):
        node.operation("text")  # the value is converted before the kind is looked at


def test_unary_refuses_terms_but_registers_them():
    r = registry()
    with pytest.raises(SubstituteError, match=r"^A unary function works on constants, but `\(x \+ 0\.5\)` holds"):
        subs(se.UnaryNode(plus(x, N(0.5)), UK.CEIL), r)
    assert r.var_map == {"x": {(): 0}}
    # A term whose coefficient is zero carries no variable.
    assert subs(se.UnaryNode(plus(x, times(N(-1), x), N(0.5)), UK.CEIL), r) == ({}, 1)


@pytest.mark.parametrize("kind", list(UK))
def test_unary_text(kind):
    assert str(se.UnaryNode(P("x", 0), kind)) == f"{kind.name.lower()}(x)"


def test_unary_extract():
    calls = []

    def nothing(node):
        calls.append(node)
        return False

    node = se.UnaryNode(x, UK.FLOOR)
    assert node.extract(everything) == [node, x, x.lower, x.upper]
    assert node.extract(nothing) == [] and calls[:2] == [node, x]
