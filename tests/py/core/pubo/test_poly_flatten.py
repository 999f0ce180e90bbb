"""Flattening of higher-order trees and the binary square of a flat polynomial."""

import itertools

import pytest

from helpers import poly_value
from zentara_transpiler.core.pubo import poly_flatten
from zentara_transpiler.core.pubo.poly_flatten import higher_tree_to_binary_coeff, square_coeff
from zentara_transpiler.core.substitute import SubstitutedExpression, higher_subsititute as hs
from zentara_transpiler.core.substitute.higher_subsititute import (
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
    add_coeff,
    mul_coeff,
)


def leaf(coeff, constant=0):
    return SubsExprNode(SubstitutedExpression(coeff, constant))


@pytest.fixture
def recorded(monkeypatch):
    """Records every add_coeff, mul_coeff and square_coeff call the flattening makes."""
    calls = []
    for name in ("add_coeff", "mul_coeff", "square_coeff"):
        original = getattr(poly_flatten, name)

        def wrapper(*args, _name=name, _original=original):
            result = _original(*args)
            calls.append((_name, args, result))
            return result

        monkeypatch.setattr(poly_flatten, name, wrapper)
    return calls


def identity_log():
    seen = []

    def callback(coeff, constant):
        seen.append((coeff, constant))
        return coeff, constant

    return seen, callback


def test_a_leaf_calls_the_callback_with_its_own_objects():
    node = leaf({(0,): 2}, 1)
    seen, callback = identity_log()
    result = higher_tree_to_binary_coeff(node, callback)
    assert type(result) is tuple and len(seen) == 1
    assert seen[0][0] is node.expr.coeff and result[0] is node.expr.coeff


def test_sum_order_and_calls(recorded):
    a, b, c = leaf({(0,): 1}), leaf({(1,): 2}), leaf({(2,): 3}, 4)
    seen, callback = identity_log()
    coeff, constant = higher_tree_to_binary_coeff(SubsExprAdd([a, b, c]), callback)
    assert [s[0] for s in seen] == [a.expr.coeff, b.expr.coeff, c.expr.coeff]
    assert [name for name, _, _ in recorded] == ["add_coeff", "add_coeff"]
    assert recorded[1][1][0] is recorded[0][2][0]
    assert (coeff, constant) == ({(0,): 1, (1,): 2, (2,): 3}, 4)


def test_single_operand_needs_no_combination(recorded):
    node = leaf({(0,): 1}, 2)
    for tree in (SubsExprAdd([node]), SubsExprMul([node]), SubsExprPower(node, 1)):
        assert higher_tree_to_binary_coeff(tree, lambda c, k: (c, k)) == ({(0,): 1}, 2)
    assert recorded == []


def test_product_flattens_a_nested_sum_first(recorded):
    tree = SubsExprMul([leaf({(0,): 2}), SubsExprAdd([leaf({(1,): 1}), leaf({}, 3)])])
    coeff, constant = higher_tree_to_binary_coeff(tree, lambda c, k: (c, k))
    assert [name for name, _, _ in recorded] == ["add_coeff", "mul_coeff"]
    assert coeff == {(0, 1): 2, (0,): 6} and constant == 0


@pytest.mark.parametrize("power, muls", [(2, 0), (3, 1), (4, 2)])
def test_power_is_a_square_then_products(recorded, power, muls):
    operand = leaf({(0,): 1, (1,): 2}, 1)
    result = higher_tree_to_binary_coeff(SubsExprPower(operand, power), lambda c, k: (c, k))
    names = [name for name, _, _ in recorded]
    assert names == ["square_coeff"] + ["mul_coeff"] * muls
    assert result is recorded[-1][2]
    for name, args, _ in recorded[1:]:
        assert args[2] is operand.expr.coeff and args[3] == 1
    for bits in itertools.product((0, 1), repeat=2):
        assert poly_value(result, bits, strict=True) == pytest.approx((bits[0] + 2 * bits[1] + 1) ** power)


@pytest.mark.parametrize(
    "tree, error, message",
    [
        (3, TypeError, "^<class 'int'> is not supported.$"),
        (SubsExprAdd([leaf({}), "x"]), TypeError, "^<class 'str'> is not supported.$"),
        (SubsExprAdd([]), ValueError, "SubsExprAdd has no operands"),
        (SubsExprMul(()), ValueError, "SubsExprMul has no operands"),
        (SubsExprPower(leaf({}), 0), ValueError, "must be an int of 1 or more, got 0"),
        (SubsExprPower(leaf({}), 3.0), ValueError, "got 3.0"),
        (SubsExprPower(leaf({}), True), ValueError, "got True"),
    ],
)
def test_flatten_errors(tree, error, message):
    with pytest.raises(error, match=message):
        higher_tree_to_binary_coeff(tree, lambda c, k: (c, k))


def test_callback_results_must_be_pairs():
    with pytest.raises(ValueError, match="too many values to unpack"):
        higher_tree_to_binary_coeff(leaf({}), lambda c, k: (c, k, 1))


def test_power_result_must_be_a_tuple(monkeypatch):
    monkeypatch.setattr(poly_flatten, "mul_coeff", lambda *args: [{}, 0])
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        higher_tree_to_binary_coeff(SubsExprPower(leaf({(0,): 1}), 3), lambda c, k: (c, k))


@pytest.mark.parametrize(
    "coeff, constant, expected",
    [
        ({(0,): 1, (1,): 2, (2,): 3}, 1,
         [((0, 1), 4), ((0, 2), 6), ((0,), 3.0), ((1, 2), 12), ((1,), 8.0), ((2,), 15.0)]),
        ({(5,): 2}, 3, [((5,), 16.0)]),
        ({}, 3, []),
        # Writes that meet under one key are added: the cross entry of (0,) and (1,) meets the own
        # entry of (0, 1).
        ({(0,): 1, (1,): 1, (0, 1): 1}, 0, [((0, 1), 2 + 1.0), ((0, 0, 1), 2), ((0,), 1.0), ((1, 0, 1), 2), ((1,), 1.0)]),
    ],
)
def test_square_coeff(coeff, constant, expected):
    before = dict(coeff)
    squared, squared_constant = square_coeff(coeff, constant)
    assert list(squared.items()) == expected
    assert squared_constant == float(constant) ** 2 and type(squared_constant) is float
    assert coeff == before


def test_square_coeff_is_the_binary_square():
    coeff = {(0,): 1.5, (1,): -2, (2, 3): 0.5}
    squared = square_coeff(coeff, -0.25)
    for bits in itertools.product((0, 1), repeat=4):
        expected = poly_value((coeff, -0.25), bits, strict=True) ** 2
        assert poly_value(squared, bits, strict=True) == pytest.approx(expected)


@pytest.mark.parametrize(
    "args, message",
    [
        ((type("D", (dict,), {})(), 0), "Argument 'coeff' has incorrect type (expected dict, got D)"),
        ((None, 1), "Argument 'coeff' has incorrect type (expected dict, got NoneType)"),
        ((None, None), "must be real number, not NoneType"),
    ],
)
def test_square_coeff_errors(args, message):
    with pytest.raises(TypeError) as info:
        square_coeff(*args)
    assert str(info.value) == message


# ------------------------------------------------------- higher_subsititute


@pytest.mark.parametrize(
    "fn, left, right, expected",
    [
        (add_coeff, ({(0,): 1, (1,): 2}, 1), ({(1,): 3, (2,): 4}, 2), ({(0,): 1, (1,): 5, (2,): 4}, 3)),
        (add_coeff, ({}, 0), ({}, 1.5), ({}, 1.5)),
        (mul_coeff, ({(0,): 2}, 1), ({(1,): 3}, 4), ({(0, 1): 6, (0,): 8, (1,): 3}, 4)),
        (mul_coeff, ({(0,): 2}, 0), ({(1,): 3}, 0), ({(0, 1): 6}, 0)),
        (mul_coeff, ({(0,): 1, (1, 0): 1}, 0), ({(1,): 1, (): 1}, 0), ({(0, 1): 1, (0,): 1, (1, 0, 1): 1, (1, 0): 1}, 0)),
    ],
)
def test_coefficient_arithmetic(fn, left, right, expected):
    frozen = [dict(left[0]), dict(right[0])]
    result = fn(*left, *right)
    assert type(result) is tuple and result == expected
    assert [left[0], right[0]] == frozen


def test_tree_classes_hold_their_fields():
    node = leaf({(0,): 1})
    power = SubsExprPower(node, 2)
    assert (power.operand, power.power) == (node, 2)
    assert SubsExprAdd([node]).operands == [node] and SubsExprMul([node]).operands == [node]
    assert set(hs.HigherSubstitutedExprTree.__args__) == {SubsExprNode, SubsExprAdd, SubsExprMul, SubsExprPower}
