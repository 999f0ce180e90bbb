"""compute_value: the value of one polynomial on a sample, in a fixed order of arithmetic."""

import numpy as np
import pytest

from helpers import PlainPoly, stepwise_value
from zentara_transpiler.core.decode import compute_value as cv_module
from zentara_transpiler.core.decode.compute_value import _compute_value, compute_value
from zentara_transpiler.core.substitute import SubstitutedExpression


def same(a, b):
    """Equal in value and type, NaN included, signed zeros told apart."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating)) and np.isnan(a):
        return bool(np.isnan(b))
    return a == b and (not isinstance(a, float) or np.copysign(1.0, a) == np.copysign(1.0, b))


@pytest.mark.parametrize("make", [SubstitutedExpression, PlainPoly], ids=["native", "foreign"])
@pytest.mark.parametrize(
    "coeff, constant, sample, expected",
    [
        ({}, 3, {0: 5}, 3),
        ({(0,): 2}, 0, {0: 1}, 2.0),
        ({(7,): 5}, 1, {}, 1.0),
        ({(3, 3): 1}, 0, {3: 2}, 4.0),
        ({(): 4}, 1.5, {0: 9}, 5.5),
        ({(1, 2): 3}, 2, {1: 1, 2: 0}, 2.0),
        ({(0,): -1}, 0, {}, 0.0),
        ({(0, 1): 2, (1,): -3}, 10, {0: 2.5, 1: 4, 9: 100}, 18.0),
    ],
)
def test_values(make, coeff, constant, sample, expected):
    poly = make(coeff, constant)
    for fn in (compute_value, _compute_value):
        got = fn(sample, poly)
        assert same(got, expected)
        assert same(got, stepwise_value(sample, poly))


def test_without_terms_the_constant_itself():
    constant = 10**30
    assert compute_value({}, PlainPoly({}, constant)) is constant


@pytest.mark.parametrize("value, dtype", [(np.int8(1), np.float64), (np.float32(0.5), np.float32)])
def test_numpy_values_give_numpy_result(value, dtype):
    got = compute_value({0: value}, SubstitutedExpression({(0,): 3}, 1))
    assert type(got) is dtype and same(got, stepwise_value({0: value}, PlainPoly({(0,): 3}, 1)))


@pytest.mark.parametrize("fn", [compute_value, _compute_value])
@pytest.mark.parametrize("sample", [None, [(0, 1)], type("D", (dict,), {})({0: 1})])
def test_sample_must_be_exactly_a_dict(fn, sample):
    with pytest.raises(TypeError, match=r"Argument 'deci_var' has incorrect type \(expected dict, got "):
        fn(sample, SubstitutedExpression({(0,): 1}, 0))


@pytest.mark.parametrize(
    "poly, error, text",
    [
        (object(), AttributeError, "constant"),
        (PlainPoly(None, 0), AttributeError, "items"),
        (PlainPoly({(0,): "x"}, 0), TypeError, "can't multiply sequence"),
        (PlainPoly({5: 1}, 0), TypeError, "'int' object is not iterable"),
        (PlainPoly(type("C", (), {"items": lambda self: [(1, 2, 3)]})(), 0), ValueError,
         r"too many values to unpack \(expected 2\)"),
    ],
)
def test_errors_pass_through(poly, error, text):
    with pytest.raises(error, match=text):
        compute_value({0: 1}, poly)


def test_private_function_is_looked_up_at_each_call(monkeypatch):
    calls = []
    monkeypatch.setattr(cv_module, "_compute_value", lambda *args, **kw: calls.append((args, kw)) or "sentinel")
    sample, poly = {0: 1}, SubstitutedExpression({(0,): 1}, 0)
    assert compute_value(subs_expr=poly, deci_var=sample) == "sentinel"
    assert calls == [((sample, poly), {})]


def test_arguments_are_unchanged():
    sample, poly = {0: 2, 1: 3}, SubstitutedExpression({(0, 1): 2, (1,): 1.5}, 1)
    first = compute_value(sample, poly)
    assert compute_value(sample, poly) == first == 17.5
    assert sample == {0: 2, 1: 3} and poly.constant == 1 and poly.coeff == {(0, 1): 2, (1,): 1.5}
