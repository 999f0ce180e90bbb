"""SubstitutedExpression: the polynomial every substitution returns."""

import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from helpers import poly
from zentara_transpiler.core.substitute import SubstitutedExpression as SE
from zentara_transpiler.core.substitute import substituted_repr
from zentara_transpiler.exceptions import SubstituteError


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


def test_the_core_substitute_package_offers_the_class():
    assert SE is substituted_repr.SubstitutedExpression


@pytest.mark.parametrize(
    "args, kwargs, order",
    [
        (({(0,): 1}, 2), {}, 1),
        (({(0,): 1}, 2, 5), {}, 5),
        (({(0,): 1},), {"constant": 2}, 1),
        ((), {"coeff": {(0,): 1}, "constant": 2, "order": 0}, 0),
        ((), {"coeff": {(0,): 1}, "constant": 2}, 1),
    ],
    ids=["positional", "positional-order", "mixed", "keywords", "keywords-default-order"],
)
def test_construction_by_position_and_keyword(args, kwargs, order):
    p = SE(*args, **kwargs)
    assert poly(p) == ({(0,): 1}, 2)
    assert p.order == order


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "SubstitutedExpression() takes at least 2 positional arguments (0 given)"),
        (({},), {}, "SubstitutedExpression() takes at least 2 positional arguments (1 given)"),
        (({}, 0, 1, 2), {}, "SubstitutedExpression() takes at most 3 positional arguments (4 given)"),
        (({}, 0), {"degree": 1}, "SubstitutedExpression() got an unexpected keyword argument 'degree'"),
        (({}, 0), {"coeff": {}}, "SubstitutedExpression() got multiple values for keyword argument 'coeff'"),
    ],
)
def test_construction_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        SE(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "given, expected",
    [
        ({(2, 0): 1}, {(0, 2): 1}),
        ({(1, 0): 1, (0, 1): 2}, {(0, 1): 3}),
        ({(0, 0): 1, (0,): 2}, {(0, 0): 1, (0,): 2}),
        ({(3, 1, 3): 1, (3, 3, 1): 1}, {(1, 3, 3): 2}),
        ({(): 4}, {(): 4}),
    ],
    ids=["sorted", "merged", "repeats-kept", "multiset", "empty-key"],
)
def test_keys_are_multisets_in_one_canonical_order(given, expected):
    assert SE(given, 0).coeff == expected


@pytest.mark.parametrize(
    "coeff, message",
    [
        ({0: 1}, "monomial keys must be tuples of variable indices, got int"),
        ({("a",): 1}, "variable indices must be integers, got str"),
        ({(1.0,): 1}, "variable indices must be integers, got float"),
    ],
)
def test_keys_that_are_not_index_tuples_are_refused(coeff, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        SE(coeff, 0)


def test_numpy_integer_indices_are_accepted():
    assert SE({(np.int64(1), np.int32(0)): 1}, 0).coeff == {(0, 1): 1}


def test_construction_never_changes_the_callers_map():
    given = {(1, 0): 1, (0,): 2}
    p = SE(given, 0)
    p.add(SE({(5,): 1}, 1))
    p.mul(SE({(0,): 1}, 3))
    p.power(2)
    assert given == {(1, 0): 1, (0,): 2}


# ---------------------------------------------------------------------------
# add, mul, power
# ---------------------------------------------------------------------------


def test_add_keeps_insertion_order_like_a_dict():
    p = SE({(3,): 1, (1,): 1}, 0)
    p.add(SE({(2,): 1, (3,): 1, (0,): 5}, 0))
    assert list(p.coeff.items()) == [((3,), 2), ((1,), 1), ((2,), 1), ((0,), 5)]


@pytest.mark.parametrize("op", ["add", "mul"])
def test_add_and_mul_leave_their_argument_and_its_dict_alone(op):
    other = SE({(1,): 2, (0, 1): 1}, 3)
    held = other.coeff
    p = SE({(0,): 1}, 1)
    getattr(p, op)(other)
    getattr(p, op)(other)
    assert other.coeff is held
    assert held == {(1,): 2, (0, 1): 1} and other.constant == 3


@pytest.mark.parametrize("op", ["add", "mul"])
def test_after_add_and_mul_coeff_is_exactly_a_dict(op):
    class Mapping(dict):
        pass

    p = SE({(0,): 1}, 1)
    p.coeff = Mapping({(0,): 1})
    getattr(p, op)(SE({(1,): 1}, 2))
    assert type(p.coeff) is dict
    assert type(p.constant) is int


@pytest.mark.parametrize(
    "left, right, expected",
    [
        # (x0 + 1)(x0 + x1 + 2) = x0^2 + x0 x1 + 3 x0 + x1 + 2
        (({(0,): 1}, 1), ({(0,): 1, (1,): 1}, 2), ({(0, 0): 1, (0, 1): 1, (0,): 3, (1,): 1}, 2)),
        (({(0,): 2}, 0), ({(1,): 3}, 0), ({(0, 1): 6}, 0)),
        (({}, 2), ({(1,): 3}, 1), ({(1,): 6}, 2)),
        (({(0,): 2}, 1), ({}, 2.5), ({(0,): 5.0}, 2.5)),
        # An exact zero adds no terms, on either side.
        (({(0,): 2}, 3), ({}, 0), ({}, 0)),
        (({}, 0), ({(0,): 2}, 3), ({}, 0)),
        (({(0,): 2}, 3), ({}, 0.0), ({}, 0.0)),
        (({(0,): 1}, 0), ({(1,): 1}, 0), ({(0, 1): 1}, 0)),
        # A zero of any number type counts, as a zero read from a numpy array does.
        (({(0,): 2}, 3), ({}, np.float64(0.0)), ({}, 0.0)),
        (({}, np.int64(0)), ({(0,): 2}, 3), ({}, 0)),
        (({(0,): 1}, np.float64(0.0)), ({(1,): 1}, 1), ({(0, 1): 1, (0,): 1}, 0.0)),
        (({(0,): 1}, 1), ({(1,): 1}, Fraction(0)), ({(0, 1): 1, (1,): 1}, 0)),
    ],
    ids=["binomials", "monomials", "const-times-poly", "poly-times-float", "times-zero", "zero-times",
         "times-float-zero", "no-constants", "times-numpy-zero", "numpy-zero-times", "numpy-zero-constant",
         "fraction-zero-constant"],
)
def test_mul(left, right, expected):
    p = SE(*left)
    p.mul(SE(*right))
    assert poly(p) == expected


def test_an_operation_with_itself():
    p = SE({(0,): 1}, 1)
    p.add(p)
    assert poly(p) == ({(0,): 2}, 2)
    p.mul(p)
    assert poly(p) == ({(0, 0): 4, (0,): 8}, 4)


@pytest.mark.parametrize("exponent", [2, 2.0, np.int64(2), np.float64(2.0), Fraction(2)])
def test_power_of_terms_by_a_whole_number(exponent):
    p = SE({(0,): 1}, 1)
    p.power(exponent)
    assert poly(p) == ({(0, 0): 1, (0,): 2}, 1)


@pytest.mark.parametrize(
    "exponent, expected",
    [(0, ({}, 1)), (0.0, ({}, 1)), (1, ({(0,): 3, (1,): 1}, 2)), (3, None)],
)
def test_power_zero_and_one(exponent, expected):
    p = SE({(0,): 3, (1,): 1}, 2)
    p.power(exponent)
    if expected is None:
        # (3 x0 + x1 + 2)^3 evaluated at x0 = 2, x1 = 5: 13^3
        value = sum(c * math.prod({0: 2, 1: 5}[i] for i in k) for k, c in p.coeff.items()) + p.constant
        assert value == 13**3
    else:
        assert poly(p) == expected


@pytest.mark.parametrize("exponent", [-1, 2.5, -2.0, float("nan"), float("inf"), "2", None, 1j])
def test_power_of_terms_by_anything_else_is_refused_naming_the_exponent(exponent):
    p = SE({(0,): 1}, 1)
    with pytest.raises(SubstituteError) as info:
        p.power(exponent)
    assert repr(exponent) in str(info.value)
    assert "whole number of 0 or more" in str(info.value)
    assert poly(p) == ({(0,): 1}, 1)


@pytest.mark.parametrize(
    "base, exponent",
    [(2, 3), (2, -1), (4, 0.5), (-8, 1 / 3), (2, 100), (-3, 63), (0, 0), (2.0, 2), (3, np.int64(2)),
     (np.int64(3), 2), (Fraction(1, 2), 2), (-2, 0.5)],
)
def test_power_of_a_constant_follows_the_interpreter(base, exponent):
    p = SE({}, base)
    p.power(exponent)
    expected = base**exponent
    assert p.constant == expected and type(p.constant) is type(expected)
    assert p.coeff == {}


@pytest.mark.parametrize("coeff, exponent, text", [
    ({(0,): 1}, 2**40, "degree 1 with 1 term to the power 1099511627776: a term of the result would have "
                       "1099511627776 factors"),
    ({(0, 1): 1, (2,): 3, (): 1}, 2**62, "degree 2 with 3 terms to the power 4611686018427387904: a term of the "
                                         "result would have 9223372036854775808 factors"),
])
def test_a_power_whose_terms_could_not_be_stored_says_what_was_too_large(coeff, exponent, text):
    p = SE(coeff, 0)
    with pytest.raises(MemoryError) as info:
        p.power(exponent)
    assert str(info.value) == f"Cannot raise a polynomial of {text}, more than the 4294967295 a term can hold."
    assert poly(p) == (coeff, 0)


def test_a_power_too_large_for_a_term_passes_compile_model_unchanged():
    import zentara as zt
    from zentara_transpiler.core.compile.compile import compile_model

    y = zt.BinaryVar("y")
    problem = zt.Problem("p")
    problem += y ** 2**40
    with pytest.raises(MemoryError, match=r"^Cannot raise a polynomial of degree 1 with 1 term to the power "
                                          r"1099511627776: .* a term can hold\.$"):
        compile_model(problem, {})


def test_power_of_zero_constant_by_a_negative_exponent_raises_the_interpreters_error():
    with pytest.raises(ZeroDivisionError):
        SE({}, 0).power(-1)


# ---------------------------------------------------------------------------
# Numbers follow the interpreter exactly
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "first, second",
    [
        ((2**62, 2**62), (2**62, 2**62)),
        ((2**63 - 1, -(2**63)), (1, -1)),
        ((10**30, 1), (1, 10**30)),
        ((1, 1), (0.5, 0.25)),
        ((np.float64(1.5), 1), (1, np.int64(2))),
        ((Fraction(1, 3), 1), (Fraction(1, 6), 1)),
    ],
    ids=["overflow", "extremes", "big", "int-float", "numpy", "fraction"],
)
def test_add_and_mul_follow_the_interpreters_arithmetic(first, second):
    (c1, k1), (c2, k2) = first, second
    p = SE({(0,): c1}, k1)
    p.add(SE({(0,): c2}, k2))
    assert p.coeff[(0,)] == c1 + c2 and type(p.coeff[(0,)]) is type(c1 + c2)
    assert p.constant == k1 + k2 and type(p.constant) is type(k1 + k2)
    q = SE({(0,): c1}, k1)
    q.mul(SE({}, c2))
    assert q.coeff[(0,)] == c1 * c2 and type(q.coeff[(0,)]) is type(c1 * c2)
    assert q.constant == k1 * c2 and type(q.constant) is type(k1 * c2)


# ---------------------------------------------------------------------------
# Constants that are not numbers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("value", [np.array([1, 2]), [[1, 2], [3]], "text", None])
def test_a_constant_that_is_not_a_number_is_stored_and_read_back(value):
    assert SE({}, value).constant is value
    assert SE(coeff={}, constant=value, order=0).constant is value


@pytest.mark.parametrize("value", [np.array([1, 2]), [1, 2], "text", None])
@pytest.mark.parametrize(
    "combine",
    [
        lambda a: a.add(SE({}, 1)),
        lambda a: SE({}, 1).add(a),
        lambda a: SE({(0,): 1}, 0).add(a),
        lambda a: a.mul(SE({(0,): 1}, 1)),
        lambda a: SE({(0,): 1}, 1).mul(a),
        lambda a: SE({}, 1).mul(a),
        lambda a: a.power(2),
    ],
    ids=["add-into", "add-from", "add-to-terms", "mul-terms", "mul-into-terms", "mul-const", "power"],
)
def test_arithmetic_with_a_constant_that_is_not_a_number_is_refused(value, combine):
    with pytest.raises(SubstituteError, match=type(value).__name__):
        combine(SE({}, value))


def test_a_zero_dimensional_array_is_a_number():
    p = SE({(0,): 1}, np.array(2))
    p.add(SE({}, 1))
    assert p.constant == 3


# ---------------------------------------------------------------------------
# The coeff dict
# ---------------------------------------------------------------------------


def test_coeff_is_one_dict_that_stays_the_polynomials_own():
    p = SE({(0,): 1}, 0)
    held = p.coeff
    assert p.coeff is held
    held[(5,)] = 7
    del held[(0,)]
    p.add(SE({(5,): 1, (1,): 1}, 2))
    assert p.coeff is held
    assert held == {(5,): 8, (1,): 1}
    p.mul(SE({}, 2))
    assert held == {(5,): 16, (1,): 2}
    p.power(0)
    assert held == {} and p.constant == 1


def test_changes_to_the_dict_of_an_argument_are_seen():
    other = SE({(0,): 1}, 0)
    other.coeff[(3,)] = 2
    p = SE({}, 1)
    p.mul(other)
    assert p.coeff == {(0,): 1, (3,): 2}


def test_an_assigned_dict_becomes_the_polynomials_own():
    p = SE({(0,): 1}, 0)
    mine = {(1, 0): 2}
    p.coeff = mine
    p.add(SE({(0, 1): 1}, 0))
    assert p.coeff is mine and mine == {(0, 1): 3}


def test_constant_and_order_are_writable():
    p = SE({}, 0)
    p.constant = 2.5
    p.order = 7
    p.add(SE({}, 1))
    assert (p.constant, p.order) == (3.5, 7)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.add(), "add() takes exactly 2 positional arguments (1 given)"),
        (lambda p: p.add(p, p), "add() takes exactly 2 positional arguments (3 given)"),
        (lambda p: p.mul(p, factor=p), "mul() got an unexpected keyword argument 'factor'"),
        (lambda p: p.power(2, n=2), "power() got multiple values for keyword argument 'n'"),
        (lambda p: p.add(1), "expected a SubstitutedExpression, got int"),
    ],
)
def test_in_place_operation_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(SE({}, 1))
    assert str(info.value) == message


def test_in_place_operations_take_keywords():
    p = SE({(0,): 1}, 1)
    p.add(other=SE({}, 1))
    p.mul(other=SE({}, 2))
    p.power(n=2)
    assert poly(p) == ({(0, 0): 4, (0,): 16}, 16)


# ---------------------------------------------------------------------------
# Against a plain dict polynomial
# ---------------------------------------------------------------------------


def ref_add(a, b):
    coeff = dict(a[0])
    for k, v in b[0].items():
        coeff[k] = coeff.get(k, 0) + v
    return coeff, a[1] + b[1]


def ref_mul(a, b):
    coeff = {}

    def put(k, v):
        k = tuple(sorted(k))
        coeff[k] = coeff.get(k, 0) + v

    for ka, va in a[0].items():
        for kb, vb in b[0].items():
            put(ka + kb, va * vb)
        if b[1] != 0:
            put(ka, va * b[1])
    if a[1] != 0:
        for kb, vb in b[0].items():
            put(kb, a[1] * vb)
    return coeff, a[1] * b[1]


keys = st.lists(st.integers(0, 4), min_size=1, max_size=3).map(lambda k: tuple(sorted(k)))
polys = st.tuples(st.dictionaries(keys, st.integers(-3, 3), max_size=5), st.integers(-3, 3))


@settings(deadline=None, max_examples=200)
@given(polys, polys, st.integers(0, 3))
def test_arithmetic_agrees_with_a_dict_polynomial(a, b, n):
    p = SE(dict(a[0]), a[1])
    p.add(SE(dict(b[0]), b[1]))
    assert poly(p) == ref_add(a, b)

    p = SE(dict(a[0]), a[1])
    p.mul(SE(dict(b[0]), b[1]))
    assert poly(p) == ref_mul(a, b)

    p = SE(dict(a[0]), a[1])
    p.power(n)
    if not a[0]:
        assert poly(p) == ({}, a[1] ** n)
    elif n == 0:
        assert poly(p) == ({}, 1)
    else:
        expected = a
        for _ in range(n - 1):
            expected = ref_mul(expected, a)
        assert poly(p) == expected
