"""BinaryNode: power and remainder."""

import math

import numpy as np
import pytest

from helpers import OtherKind, binary, data, everything, plus, registry, subs, times
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
P = se.Placeholder
BK = se.BinaryOpeKind
POW, MOD = BK.POW, BK.MOD

x, y = binary("x"), binary("y")


@pytest.mark.parametrize(
    "left, right, expected",
    [(7, 3, 1), (-7, 3, 2), (7, -3, -2), (7.5, 2, 1.5), (-7.5, 2, 0.5), (2**70, 3, 1), (np.int64(-7), 3, 2)],
)
def test_mod_substitution_is_the_interpreters_remainder(left, right, expected):
    p = se.BinaryNode(N(left), N(right), kind=MOD).substitute(registry(), data())
    assert p.coeff == {} and p.order == 0
    assert p.constant == expected and type(p.constant) is type(left % right)


@pytest.mark.parametrize("left, right", [(5, 0), (5.0, 0.0), (5, 0.0)])
def test_mod_by_zero_raises_the_interpreters_error(left, right):
    with pytest.raises(ZeroDivisionError):
        subs(se.BinaryNode(N(left), N(right), kind=MOD))


@pytest.mark.parametrize("left, right, expected", [(-7.0, 3.0, -1.0), (7.0, -3.0, 1.0), (7, 3, 1.0), (7.5, 2, 1.5)])
def test_mod_operation_is_fmod(left, right, expected):
    result = se.BinaryNode(N(0), N(0), kind=MOD).operation(left, right)
    assert result == expected and type(result) is float


def test_mod_operation_by_zero_is_nan():
    assert math.isnan(se.BinaryNode(N(0), N(0), kind=MOD).operation(5.0, 0.0))
    assert math.isnan(se.BinaryNode(N(0), N(0), kind=MOD).operation(float("inf"), 2.0))
    assert se.BinaryNode(N(0), N(0), kind=MOD).operation(left=3.0, right=float("inf")) == 3.0


def test_pow_operation():
    node = se.BinaryNode(N(0), N(0), kind=POW)
    real = node.operation(2.0, 0.5)
    assert type(real) is float and real == pytest.approx(math.sqrt(2))
    assert type(node.operation(2, 3)) is float and node.operation(2, 3) == pytest.approx(8)
    root = node.operation(-8.0, 1 / 3)
    assert type(root) is complex and root == pytest.approx(complex(1, math.sqrt(3)))
    with pytest.raises(TypeError):
        node.operation("2", 1)


def test_pow_substitution_raises_the_left_polynomial():
    r = registry()
    assert subs(se.BinaryNode(plus(x, N(1)), N(2), kind=POW), r) == ({(0, 0): 1, (0,): 2}, 1)
    assert subs(se.BinaryNode(N(2), N(-1), kind=POW), r) == ({}, 0.5)
    assert subs(se.BinaryNode(N(-8), N(1 / 3), kind=POW), r)[1] == (-8) ** (1 / 3)
    assert r.var_map == {"x": {(): 0}}


def test_pow_takes_a_constant_exponent_and_registers_left_first():
    r = registry()
    assert subs(se.BinaryNode(x, plus(y, times(N(-1), y), N(2)), kind=POW), r) == ({(0, 0): 1}, 0)
    assert r.var_map == {"x": {(): 0}, "y": {(): 1}}
    with pytest.raises(SubstituteError, match=r"^An exponent works on constants, but `\(y \+ 2\)` holds"):
        subs(se.BinaryNode(N(2), plus(y, N(2)), kind=POW), r)


@pytest.mark.parametrize("exponent", [-1, 0.5])
def test_pow_of_terms_by_a_bad_exponent(exponent):
    with pytest.raises(SubstituteError, match=repr(exponent)):
        subs(se.BinaryNode(x, N(exponent), kind=POW))


def test_mod_refuses_terms_but_registers_them():
    r = registry()
    with pytest.raises(SubstituteError, match=r"^A remainder works on constants, but `\(x \+ 7\)` holds"):
        subs(se.BinaryNode(plus(x, N(7)), plus(y, N(3)), kind=MOD), r)
    assert r.var_map == {"x": {(): 0}, "y": {(): 1}}
    assert subs(se.BinaryNode(plus(x, times(N(-1), x), N(7)), N(3), kind=MOD), r) == ({}, 1)


@pytest.mark.parametrize("kind", [1, OtherKind.CEIL, None])
def test_binary_unknown_kind(kind):
    r = registry()
    node = se.BinaryNode(x, y, kind=kind)
    with pytest.raises(SubstituteError) as info:
        subs(node, r)
    assert str(info.value) == "Unknown BinaryOpeKind"
    assert r.var_map == {"x": {(): 0}, "y": {(): 1}}
    with pytest.raises(NotImplementedError):
        node.operation(1, 2)


def test_binary_text_and_extract():
    a, b = P("a", 0), P("b", 0)
    assert str(se.BinaryNode(P("x", 0), N(2), kind=POW)) == "(x POW 2)"
    mod = se.BinaryNode(a, b, kind=MOD)
    assert str(mod) == "(a MOD b)"
    assert str(se.BinaryNode(mod, mod, kind=POW)) == "((a MOD b) POW (a MOD b))"
    assert mod.extract(everything) == [mod, a, b]
    assert se.BinaryNode(a, a, kind=MOD).extract(lambda n: n is a) == [a, a]
