"""SubstitutedExpression: comparison and text form read the native terms.

Once Python has read `coeff`, that dict is the polynomial's own and every later
operation keeps it in step, so `==` and `repr` must not make one.
"""

import math
import tracemalloc
from fractions import Fraction

import numpy as np
import pytest

from zentara_transpiler.core.substitute import SubstitutedExpression as SE

NAN = np.float64("nan")  # one object: a dict compares it equal to itself

COEFFS = {
    "ints": {(0,): 1, (1, 2): -3, (): 7},
    "floats": {(0,): 0.1, (2,): 1e16, (3,): -0.0, (4,): 2.0, (5,): 1.5e-300, (6,): math.inf},
    "float-nan": {(0,): math.nan},
    "objects": {(0,): 2**70, (1,): Fraction(1, 3), (2,): np.float32(0.5), (3,): True, (4,): NAN},
    "empty": {},
}


def make(coeff, constant=0):
    return SE(dict(coeff), constant)


def held(coeff, constant=0):
    """The same polynomial with its dict handed to Python."""
    p = make(coeff, constant)
    p.coeff  # noqa: B018 -- reading it is the point
    return p


@pytest.mark.parametrize("name", COEFFS)
def test_repr_reads_the_terms_as_the_dict_would_show_them(name):
    p = make(COEFFS[name], 2.5)
    assert repr(p) == repr(held(COEFFS[name], 2.5))
    assert repr(p).startswith("SubstitutedExpression(coeff={")


PAIRS = [
    ({(0,): 1, (1,): 2}, {(1,): 2, (0,): 1}),  # another insertion order
    ({(0,): 1}, {(0,): 1.0}),
    ({(0,): 1}, {(0,): 2}),
    ({(0,): 1}, {(1,): 1}),
    ({(0,): 1}, {(0,): 1, (1,): 0}),  # a zero term still counts
    ({(0,): math.nan}, {(0,): math.nan}),
    ({(0,): NAN}, {(0,): NAN}),
    ({(0,): 2**70}, {(0,): 2**70}),
    ({(0,): Fraction(1, 2)}, {(0,): 0.5}),
    ({(0, 1): 1}, {(1, 0): 1}),
    ({}, {}),
]


@pytest.mark.parametrize("a, b", PAIRS)
def test_equality_agrees_with_comparing_the_dicts(a, b):
    expected = held(a) == held(b)
    assert (make(a) == make(b)) is expected
    # One side's dict handed to Python, the other's not.
    assert (held(a) == make(b)) is expected
    assert (make(a) == held(b)) is expected


@pytest.mark.parametrize("coeff", [COEFFS["float-nan"], COEFFS["objects"]])
def test_a_polynomial_equals_itself_whatever_its_coefficients(coeff):
    p = make(coeff)
    assert p == p
    assert not (p == make(coeff, constant=1))


def retained_by(action, p):
    """Bytes of Python objects `action(p)` leaves allocated."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        action(p)
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def test_comparison_and_text_leave_no_coefficient_dict():
    coeff = {(i, i + 1): 1.5 for i in range(20_000)}
    p, q = make(coeff), make(coeff)
    # What holding the dict costs, for scale.
    dict_bytes = retained_by(lambda x: x.coeff, make(coeff))
    assert dict_bytes > 1_000_000
    assert retained_by(lambda x: (repr(x), x == q, q == x, x == x), p) < dict_bytes / 100
    # Later operations still see every term.
    p.add(make({(0, 1): 1}))
    assert p.coeff[(0, 1)] == 2.5 and len(p.coeff) == 20_000


class Meddler:
    """A coefficient whose repr and == empty the polynomial holding it."""

    victim = None

    def __repr__(self):
        self.victim.coeff = {}
        return "Meddler()"

    def __eq__(self, other):
        self.victim.coeff = {}
        return True

    __hash__ = None


def test_a_coefficient_that_empties_its_polynomial_while_read_crashes_nothing():
    m = Meddler()
    p = SE({(i,): m for i in range(100)}, 0)
    m.victim = p
    assert repr(p) == "SubstitutedExpression(coeff={(0,): Meddler()}, constant=0, order=1)"
    others = [Meddler() for _ in range(100)]
    q = SE({(i,): others[i] for i in range(100)}, 0)
    p = SE({(i,): m for i in range(100)}, 0)
    m.victim = p
    assert (p == q) is True  # the terms left after the first comparison all matched
