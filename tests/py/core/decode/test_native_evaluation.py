"""The native evaluation gives the same bits and types as the interpreter's arithmetic, step by step."""

import dataclasses
import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from helpers import PlainPoly, knapsack_instance, stepwise_value
from zentara_transpiler.core.decode import evaluate as ev
from zentara_transpiler.core.decode.compute_value import compute_value
from zentara_transpiler.core.substitute import SubstitutedExpression

floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
ints = st.one_of(st.integers(-5, 5), st.integers(-(2**70), 2**70), st.sampled_from([2**63, -(2**63) - 1, 10**400]))
numbers = st.one_of(floats, ints, st.booleans())
coefficients = st.one_of(floats, ints)
# Sorted keys: distinct keys stay distinct terms (equal multisets would merge when the polynomial is built).
keys = st.lists(st.integers(0, 12), max_size=4).map(lambda k: tuple(sorted(k)))
polys = st.tuples(st.dictionaries(keys, coefficients, max_size=12), st.one_of(floats, ints))
samples = st.dictionaries(st.integers(-2, 14), numbers, max_size=16)


def outcome(fn, *args):
    """The result, or the type of the error raised."""
    try:
        return fn(*args)
    except (OverflowError, TypeError) as exc:
        return type(exc)


def bits(value):
    """Type and exact bits of a result, NaN and signed zero included."""
    if isinstance(value, float):
        return float, "nan" if math.isnan(value) else value.hex()
    return type(value), value


@settings(max_examples=400, deadline=None)
@given(polys, samples, st.booleans())
def test_native_polynomial_matches_the_step_by_step_reading(poly, sample, padded):
    coeff, constant = poly
    if padded:
        # Many unused indices make the sample be looked up per factor rather than read whole.
        sample = {**{1000 + k: 1.5 for k in range(4 * len(coeff) + 8)}, **sample}
    native = SubstitutedExpression(coeff, constant)
    got = outcome(compute_value, sample, native)
    # Reading `coeff` hands the terms to Python, in the same order, as the reading of the steps sees them.
    expected = outcome(stepwise_value, sample, PlainPoly(dict(native.coeff), native.constant))
    assert bits(got) == bits(expected)
    assert bits(outcome(compute_value, sample, native)) == bits(expected)  # through the dict Python holds now


def evaluate_both(samples, compiled, monkeypatch):
    """evaluate as it runs, and with calc_expr rebound so that every sample goes through it."""
    fast = ev.evaluate(samples() if callable(samples) else samples, compiled)
    original = ev.calc_expr
    with monkeypatch.context() as m:
        m.setattr(ev, "calc_expr", lambda s, c: original(s, c))
        slow = ev.evaluate(samples() if callable(samples) else samples, compiled)
    return fast, slow


def assert_same_evaluation(fast, slow):
    assert fast.objective.dtype == slow.objective.dtype == np.float64
    assert fast.objective.tobytes() == slow.objective.tobytes()
    for mine, theirs in ((fast.constraint_violations, slow.constraint_violations), (fast.penalty, slow.penalty)):
        assert list(mine) == list(theirs)
        for label in mine:
            assert [(type(v), np.float64(v).tobytes()) for v in mine[label]] == \
                   [(type(v), np.float64(v).tobytes()) for v in theirs[label]]


def random_instance(rng, base, rows):
    def poly(terms):
        coeff = {tuple(sorted(rng.integers(0, 3, size=rng.integers(0, 4)).tolist())): float(rng.normal())
                 for _ in range(terms)}
        return SubstitutedExpression(coeff, float(rng.normal()))

    return dataclasses.replace(
        base,
        objective=poly(20),
        constraint={"capacity": {(r,): poly(rng.integers(0, 4)) for r in range(rows)},
                    "pick_two": {(r,): poly(3) for r in range(rows)}},
        penalty={"pair": {(r,): poly(2) for r in range(rows)}, "none": {}},
    )


@pytest.mark.parametrize("rows", [0, 1, 9, 200])
def test_evaluate_matches_the_per_sample_reading(rows, monkeypatch):
    rng = np.random.default_rng(rows)
    compiled = random_instance(rng, knapsack_instance(), rows)
    values = [0, 1, -2, 0.5, -0.0, float("nan"), float("inf"), 2**80, True]
    sample_list = [{int(i): values[rng.integers(len(values))] for i in rng.integers(0, 5, size=4)}
                   for _ in range(150)]
    # Odd samples in between: numpy values, pairs, a mapping that is not a dict.
    sample_list[7] = {0: np.float32(0.25), 1: 1}
    sample_list[70] = [(0, 1), (2, 0.5)]
    sample_list[71] = types_mapping({1: 3})
    for samples in (sample_list, tuple(sample_list), lambda: iter(sample_list)):
        assert_same_evaluation(*evaluate_both(samples, compiled, monkeypatch))


def types_mapping(d):
    return type("M", (dict,), {})(d)


def test_rows_without_terms_keep_their_int_constants(monkeypatch):
    compiled = knapsack_instance()
    rows = {"capacity": {**compiled.constraint["capacity"], (9,): SubstitutedExpression({}, 1)},
            "pick_two": {(0,): SubstitutedExpression({}, -3), (1,): SubstitutedExpression({}, 4)}}
    compiled = dataclasses.replace(compiled, constraint=rows, penalty={"pair": {(): SubstitutedExpression({}, 5)}})
    sample_list = [{0: a, 1: b, 2: c} for a in (0, 1) for b in (0, 1) for c in (0, 1)]
    fast, slow = evaluate_both(sample_list, compiled, monkeypatch)
    assert_same_evaluation(fast, slow)
    # Nothing chosen: capacity rows -6.0 and 1 give 1.0; the int rows of the equality give the int 3 + 4.
    assert fast.constraint_violations["capacity"][0] == 1.0 and type(fast.constraint_violations["capacity"][0]) is np.float64
    assert fast.constraint_violations["pick_two"] == [7] * 8 and type(fast.constraint_violations["pick_two"][0]) is np.int64
    assert fast.penalty["pair"] == [5] * 8 and type(fast.penalty["pair"][0]) is int


def test_caller_code_changing_the_instance_between_samples_is_seen(monkeypatch):
    def run(compiled):
        sample = {0: 1, 1: 0, 2: 1}

        def gen():
            yield sample
            compiled.objective.add(SubstitutedExpression({(1,): 100}, 0.5))
            compiled.constraint["pick_two"][()].coeff  # Python now holds the terms as a dict
            yield {**sample, 1: 1}
            compiled.constraint["pick_two"][()].coeff[(0,)] = 5
            yield sample

        return ev.evaluate(gen(), compiled)

    fast = run(knapsack_instance())
    with monkeypatch.context() as m:
        original = ev.calc_expr
        m.setattr(ev, "calc_expr", lambda s, c: original(s, c))
        slow = run(knapsack_instance())
    assert_same_evaluation(fast, slow)
    index = knapsack_instance().var_map.var_map["x"]
    assert index[(0,)] == 0 and index[(1,)] == 1  # so the samples above name the items by position
    assert fast.objective.tolist() == [8.0, 112.5, 8.5]
    assert fast.constraint_violations["pick_two"] == [0.0, 1.0, 4.0]


def test_arithmetic_that_changes_the_polynomial_does_not_disturb_the_evaluation():
    poly = SubstitutedExpression({(0,): 2, (1,): 3}, 1)

    class Grows:
        """A value whose product adds terms to the polynomial being evaluated."""

        def __rmul__(self, other):
            for k in range(100):
                poly.add(SubstitutedExpression({(k + 10,): 1}, 0))
            return other * 2

    # The terms as they were when the evaluation started: 1 + 2 * (1.0 * 2) + 3 * 0.0.
    assert compute_value({0: Grows()}, poly) == 5.0
    assert len(poly.coeff) == 102


@pytest.mark.parametrize("big_sample", [False, True])
def test_the_coeff_dict_python_holds_is_read_as_it_stands(big_sample):
    poly = SubstitutedExpression({(0, 1): 1.0}, 0)
    poly.coeff[(1, 0)] = 2  # the same monomial under a second key, factors in another order
    poly.coeff[(2, 2, 0)] = 0.1
    sample = {0: 0.1, 1: 0.2, 2: 0.3, **({k: 1 for k in range(10, 40)} if big_sample else {})}
    expected = stepwise_value(sample, PlainPoly(dict(poly.coeff), 0))
    assert bits(compute_value(sample, poly)) == bits(expected)
    compiled = dataclasses.replace(knapsack_instance(), objective=poly)
    assert ev.evaluate([sample], compiled).objective.tobytes() == np.float64(expected).tobytes()
    assert ev.evaluate(iter([sample]), compiled).objective.tobytes() == np.float64(expected).tobytes()


class CountingKey:
    """A sample key with the hash of an index the polynomial uses, counting the comparisons made with it."""

    calls = 0

    def __init__(self, index):
        self.index = index

    def __hash__(self):
        return hash(self.index)

    def __eq__(self, other):
        CountingKey.calls += 1
        return False


@pytest.mark.parametrize("held", [False, True], ids=["native terms", "held dict"])
@pytest.mark.parametrize("late", [Fraction(1, 3), np.float64(0.5), 2**70, 7], ids=["fraction", "numpy", "big int", "int"])
def test_each_step_runs_once_when_the_arithmetic_turns_to_objects(held, late):
    coeff = {(k,): 0.5 + k for k in range(30)}
    coeff[(3, 7)] = late
    coeff[(30,)] = 0.25
    poly = SubstitutedExpression(coeff, 1)
    if held:
        poly.coeff  # Python holds the terms as a dict from now on
    # Index 3 is missing: every lookup of it compares with the key of the same hash. The many unused
    # entries make the walk look factors up one by one rather than read the sample whole.
    sample = {k: 1.5 for k in range(31) if k != 3} | {CountingKey(3): 9.0} | {1000 + k: 1 for k in range(200)}
    CountingKey.calls = 0
    expected = stepwise_value(sample, PlainPoly(dict(poly.coeff), poly.constant))
    expected_calls, CountingKey.calls = CountingKey.calls, 0
    got = compute_value(sample, poly)
    assert bits(got) == bits(expected) and type(got) is type(expected)
    assert CountingKey.calls == expected_calls == 2
