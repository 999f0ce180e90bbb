"""Constraint relaxation and the companions it rests on: squaring, binary reduction, the binary model of
a substituted polynomial and the argument type check."""

import enum
import itertools
import subprocess
import sys

import pytest

from helpers import poly_value
from zentara_transpiler.core.pubo import as_pubo
from zentara_transpiler.core.pubo.as_pubo import RelaxationMethod, _convert_to_penalty, _square_coeff
from zentara_transpiler.core.pubo.binary_encode import binary_multiply_reduction, subs_ir_to_binary
from zentara_transpiler.core.pubo.integer_coding import BinaryModel
from zentara_transpiler.core.substitute import SubstitutedExpression
from zentara_transpiler.core.substitute.substitutable_expr import ConstraintKind
from zentara_transpiler.core.utils import type_check_vars

SQ, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


class Counter:
    def __init__(self, var_num):
        self.var_num = var_num


class Condition:
    def __init__(self, kind):
        self.kind = kind


EQ, LE = Condition(ConstraintKind.EQUAL), Condition(ConstraintKind.LESSTHANEQUAL)


def reduced_square(coeff, constant):
    """The square of a binary polynomial, as a function of the bits."""
    return lambda bits: poly_value((coeff, constant), bits) ** 2


def assert_same_on_all_bits(model, fn, indices):
    for pattern in itertools.product((0, 1), repeat=len(indices)):
        bits = dict(zip(indices, pattern))
        assert poly_value(model, bits) == pytest.approx(fn(bits), abs=1e-9)


def test_relaxation_method_enumeration():
    assert issubclass(RelaxationMethod, enum.Enum) and not issubclass(RelaxationMethod, str)
    assert [(m.name, m.value) for m in RelaxationMethod] == [
        ("SquaredPenalty", "SquaredPenalty"), ("AugmentedLagrangian", "AugmentedLagrangian")]
    assert RelaxationMethod("SquaredPenalty") is SQ and SQ != "SquaredPenalty"
    assert RelaxationMethod.__doc__.startswith("Relaxation method.\n\n")
    assert "Squared penalty method" in RelaxationMethod.__doc__
    assert "Augmented Lagrangian method (default)" in RelaxationMethod.__doc__


@pytest.mark.parametrize("condition", [EQ, LE])
def test_augmented_lagrangian_is_the_row_and_its_square(condition):
    row = BinaryModel({(0,): 2.0, (1,): -1.0, (0, 1): 0.5}, -1.0)
    counter = Counter(7)
    linear, squared = _convert_to_penalty(row, AL, counter, condition)
    assert linear.coeff == row.coeff and linear.coeff is not row.coeff and linear.constant is row.constant
    assert_same_on_all_bits(squared, reduced_square(row.coeff, row.constant), [0, 1])
    assert all(len(set(k)) == len(k) for k in squared.coeff)
    assert counter.var_num == 7 and row.coeff == {(0,): 2.0, (1,): -1.0, (0, 1): 0.5}


def test_squared_penalty_equality_row():
    row = BinaryModel({(0,): 1, (1,): 1}, -1)
    counter = Counter(2)
    linear, squared = _convert_to_penalty(row, SQ, counter, EQ)
    assert linear == BinaryModel({}, 0.0)
    assert_same_on_all_bits(squared, reduced_square(row.coeff, -1), [0, 1])
    assert counter.var_num == 2 and row.coeff == {(0,): 1, (1,): 1}


def test_squared_penalty_inequality_row_draws_slack_from_the_counter():
    row = BinaryModel({(0,): 1, (1,): 1, (2,): 1}, -2)
    counter = Counter(3)
    linear, squared = _convert_to_penalty(row, SQ, counter, LE)
    assert linear == BinaryModel({}, 0.0) and counter.var_num == 5
    assert list(row.coeff) == [(0,), (1,), (2,), (3,), (4,)] and row.constant == -2
    assert row.coeff[(3,)] == pytest.approx(-2 / 3) and row.coeff[(4,)] == pytest.approx(-4 / 3)
    assert_same_on_all_bits(squared, reduced_square(row.coeff, 0), range(5))
    # Relaxed again, the slack entries count as terms of the row.
    _convert_to_penalty(row, SQ, counter, LE)
    assert counter.var_num == 8 and list(row.coeff)[5:] == [(5,), (6,), (7,)]


@pytest.mark.parametrize(
    "coeff, constant, slack",
    [
        ({(0,): 3}, -5, [-5.0]),  # one term: one slack entry spanning the whole range
        ({(0,): 1, (1,): 1}, 0, [0.0, 0.0]),  # an empty range still takes its indices
        ({(0,): 1, (1,): -1}, 0, [-1 / 3, -2 / 3]),
        ({(k,): 1 for k in range(7)}, -1, [-1 / 7, -2 / 7, -4 / 7]),
        ({(k,): 1 for k in range(8)}, -1, [-1 / 15, -2 / 15, -4 / 15, -8 / 15]),
        ({}, 4, []),  # a constant row: no slack, an empty square
    ],
)
def test_slack_entries(coeff, constant, slack):
    start = 20
    row = BinaryModel(dict(coeff), constant)
    counter = Counter(start)
    _, squared = _convert_to_penalty(row, SQ, counter, LE)
    assert counter.var_num == start + len(slack)
    added = {k: v for k, v in row.coeff.items() if k not in coeff}
    assert list(added) == [(start + i,) for i in range(len(slack))]
    assert list(added.values()) == pytest.approx(slack)
    if not coeff:
        assert squared == BinaryModel({}, 0.0)


@pytest.mark.parametrize(
    "coeff, constant",
    [
        ({(0,): 1, (1,): -1}, 0),  # x0 <= x1
        ({(0,): 1, (1,): -3}, 0),  # x0 <= 3 x1
        ({(0,): 1, (1,): 1}, -3),  # x0 + x1 <= 3
        ({(0,): -1, (1,): -1}, 1),  # x0 + x1 >= 1
    ],
)
def test_inequality_square_vanishes_exactly_on_feasible_rows(coeff, constant):
    n = len(coeff)
    row = BinaryModel(dict(coeff), constant)
    _, squared = _convert_to_penalty(row, SQ, Counter(n), LE)
    slack = [k[0] for k in row.coeff if k[0] >= n]
    for xs in itertools.product((0, 1), repeat=n):
        bits = dict(enumerate(xs))
        feasible = poly_value((coeff, constant), bits) <= 0
        best = min(poly_value(squared, {**bits, **dict(zip(slack, s))})
                   for s in itertools.product((0, 1), repeat=len(slack)))
        if feasible:
            assert best == pytest.approx(0, abs=1e-12)
        else:
            assert best > 1e-9


@pytest.mark.parametrize("method, text", [("SquaredPenalty", "SquaredPenalty"), (None, "None"), (3, "3")])
def test_unknown_method(method, text):
    row = BinaryModel({(0,): 1}, 0)
    with pytest.raises(TypeError, match=f"^method {text} is not supported.$"):
        _convert_to_penalty(row, method, Counter(0), EQ)
    assert row.coeff == {(0,): 1}


def test_square_coeff_is_the_plain_square():
    coeff = {(0,): 1, (1,): 2}
    squared, constant = _square_coeff(coeff, 1)
    assert constant == 1.0 and type(constant) is float and coeff == {(0,): 1, (1,): 2}
    bits_value = lambda b: (b.get(0, 0) + 2 * b.get(1, 0) + 1) ** 2  # noqa: E731
    for x0, x1 in itertools.product((0, 1, 2, 3), repeat=2):  # not only bits: x*x stays x*x
        got = constant + sum(c * (x0 ** key.count(0)) * (x1 ** key.count(1)) for key, c in squared.items())
        assert got == bits_value({0: x0, 1: x1})


@pytest.mark.parametrize(
    "args, message",
    [
        ((type("D", (dict,), {})(), 0), "Argument 'coeff' has incorrect type (expected dict, got D)"),
        ((None, 0), "Argument 'coeff' has incorrect type (expected dict, got NoneType)"),
        ((None, "x"), "must be real number, not str"),  # the constant is converted first
    ],
)
def test_square_coeff_errors(args, message):
    with pytest.raises(TypeError) as info:
        _square_coeff(*args)
    assert str(info.value) == message


def test_rebound_helpers_are_used(monkeypatch):
    calls = []

    def square(coeff, constant):
        calls.append("square")
        return {(0, 0): 9}, 4.0

    def reduce(coeff):
        calls.append(("reduce", dict(coeff)))
        return {(0,): 9}

    monkeypatch.setattr(as_pubo, "_square_coeff", square)
    monkeypatch.setattr(as_pubo, "binary_multiply_reduction", reduce)
    linear, squared = _convert_to_penalty(BinaryModel({(0,): 3}, 2), AL, Counter(1), EQ)
    assert calls == ["square", ("reduce", {(0, 0): 9})]
    assert squared == BinaryModel({(0,): 9}, 4.0)


# Each case runs in a child interpreter: it rebinds a module's own helper for
# good (this file holds some of them besides). The caller's function is given
# the address of the original where the allocator hands that out again (it
# does once the original is freed), so it cannot pass for the module's own.
ADDRESS_REUSE = """
import functools
from zentara_transpiler.core.pubo import as_pubo, binary_encode
from zentara_transpiler.core.pubo.integer_coding import BinaryModel
from zentara_transpiler.core.substitute import SubstitutedExpression
from zentara_transpiler.core.substitute.substitutable_expr import ConstraintKind

class Counter:
    var_num = 1

class Condition:
    kind = ConstraintKind.EQUAL

calls = []

def square(coeff, constant):
    calls.append(dict(coeff))
    return {(0, 0): 9}, 4.0

def keep(coeff, constant):
    calls.append(dict(coeff))
    return {(0, 0): 9}, 4.0

def at_the_freed_address(modules, name, function):
    address = id(getattr(modules[0], name))
    for module in modules:
        setattr(module, name, None)  # the namespaces held the only references
    kept = []
    for _ in range(100_000):
        candidate = functools.partial(function)  # an object of the original's size
        kept.append(candidate)
        if id(candidate) == address:
            break
    return candidate

{case}
print(calls, model.coeff, model.constant)
"""

# The code of each case and what it prints: the calls of the caller's function
# (the native square would make none; the identity's route would reduce the
# key (1, 1) before the call), the model's terms and constant.
REUSE_CASES = {
    "square of a row": ("""
as_pubo._square_coeff = at_the_freed_address([as_pubo], "_square_coeff", square)
_, model = as_pubo._convert_to_penalty(BinaryModel({(0,): 3}, 2), as_pubo.RelaxationMethod.AugmentedLagrangian,
                                       Counter(), Condition())
""", "[{(0,): 3}] {(0,): 9} 4.0"),
    "identity callback": ("""
callback = at_the_freed_address([binary_encode, as_pubo], "_keep_terms", keep)
model = binary_encode.subs_ir_to_binary(SubstitutedExpression({(1, 1): 3}, 2), callback)
""", "[{(1, 1): 3}] {(0,): 9} 4.0"),
}


@pytest.mark.parametrize("case", REUSE_CASES)
def test_a_callers_function_at_the_address_of_the_original_is_called(case):
    code, expected = REUSE_CASES[case]
    done = subprocess.run([sys.executable, "-c", ADDRESS_REUSE.replace("{case}", code)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[0] == expected


def test_native_and_rebound_squares_agree(monkeypatch):
    row = {(0,): 0.5, (1,): -1.25, (0, 2): 2.0, (2,): 1.0}
    _, fast = _convert_to_penalty(BinaryModel(dict(row), 0.75), AL, Counter(3), EQ)
    monkeypatch.setattr(as_pubo, "binary_multiply_reduction", lambda c: binary_multiply_reduction(c))
    _, slow = _convert_to_penalty(BinaryModel(dict(row), 0.75), AL, Counter(3), EQ)
    assert fast.constant == slow.constant
    assert {frozenset(k): v for k, v in fast.coeff.items()} == pytest.approx(
        {frozenset(k): v for k, v in slow.coeff.items()})


# -------------------------------------------------------------- companions


@pytest.mark.parametrize(
    "coeff, reduced",
    [
        ({}, {}),
        ({(0, 0): 2}, {(0,): 2}),
        ({(1, 0): 1, (0, 1): 2, (0, 1, 1): 3}, {(1, 0): 6}),
        ({(2,): 1, (2, 2, 2): 1.5, (): 4, (3, 2, 3): -1}, {(2,): 2.5, (): 4, (3, 2): -1}),
    ],
)
def test_binary_multiply_reduction(coeff, reduced):
    before = dict(coeff)
    got = binary_multiply_reduction(coeff)
    assert got == reduced and list(got) == list(reduced) and got is not coeff and coeff == before


def test_binary_multiply_reduction_refuses_non_dicts():
    with pytest.raises(TypeError, match="Argument 'coeff'"):
        binary_multiply_reduction([((0,), 1)])


def test_subs_ir_to_binary_hands_a_new_map_and_reduces_the_result():
    expr = SubstitutedExpression({(0,): 2, (1, 1): 3}, 5)
    seen = []

    def callback(coeff, constant):
        seen.append((dict(coeff), constant, coeff is expr.coeff))
        coeff[(9, 9)] = 1
        return coeff, constant + 1

    model = subs_ir_to_binary(expr, callback)
    assert seen == [({(0,): 2, (1, 1): 3}, 5, False)]
    assert model == BinaryModel({(0,): 2, (1,): 3, (9,): 1}, 6)
    assert expr.coeff == {(0,): 2, (1, 1): 3}


def test_subs_ir_to_binary_with_the_identity_owns_its_map():
    expr = SubstitutedExpression({(0, 1): 2, (2, 2): 1}, 0)
    coeff = expr.coeff
    model = subs_ir_to_binary(expr, as_pubo._keep_terms)
    assert model == BinaryModel({(0, 1): 2, (2,): 1}, 0) and model.coeff is not coeff
    model.coeff[(5,)] = 1
    assert expr.coeff == {(0, 1): 2, (2, 2): 1}


@pytest.mark.parametrize(
    "triples, message",
    [
        ((("normalize", 1, bool),), "normalize must be bool, not int"),
        ((("a", 1, int), ("b", [], (dict, type(None)))), "b must be dict or NoneType, not list"),
        ((("c", "x", (int, float, bytes)),), "c must be int, float or bytes, not str"),
    ],
)
def test_type_check_vars_names_the_parameter(triples, message):
    with pytest.raises(TypeError) as info:
        type_check_vars(*triples)
    assert str(info.value) == message


def test_type_check_vars_accepts_instances():
    assert type_check_vars(("a", True, int), ("b", None, (dict, type(None)))) is None
    with pytest.raises(ValueError, match="need more than 2 values"):
        type_check_vars(("a", 1))
