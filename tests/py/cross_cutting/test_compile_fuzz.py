"""Random models and instance data through compile_model.

Whatever the model and the data, compilation either succeeds or raises one of the
documented exception types, and leaves the caller's data as they were. When it
succeeds, fixing every variable to a sample gives the compiled polynomial's value
at that sample.
"""

import copy
import math
import numbers

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import zentara as zt
from helpers import poly_value
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.exceptions import SubstituteError

# KeyError: an element used outside the sum that binds it has no value.
ALLOWED = (SubstituteError, TypeError, ValueError, ZeroDivisionError, OverflowError, KeyError)

LEAVES = st.one_of(
    st.tuples(st.just("num"), st.one_of(st.integers(-3, 3), st.floats(-2, 2, allow_nan=False))),
    st.tuples(st.just("x"), st.integers(0, 3)),
    st.tuples(st.just("y"), st.integers(0, 2)),
    st.tuples(st.just("w"), st.integers(0, 4)),
    st.just(("n",)), st.just(("xi",)), st.just(("wi",)), st.just(("wx",)),
)


def extend(children):
    return st.one_of(
        st.tuples(st.sampled_from(["add", "sub", "mul", "mod", "max"]), children, children),
        st.tuples(st.just("pow"), children, st.integers(0, 3)),
        st.tuples(st.sampled_from(["abs", "ceil", "sum", "neg"]), children),
    )


TREES = st.recursive(LEAVES, extend, max_leaves=8)

BINARY = {"add": lambda a, b: a + b, "sub": lambda a, b: a - b, "mul": lambda a, b: a * b,
          "mod": lambda a, b: a % b, "max": lambda a, b: zt.max(a, b)}


class Model:
    def __init__(self):
        self.x = zt.BinaryVar("x", shape=(3,))
        self.y = zt.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=zt.Placeholder("ub", ndim=1))
        self.w = zt.Placeholder("w", ndim=1)
        self.n = zt.Placeholder("n")
        self.i = zt.Element("i", self.n)

    def build(self, tree):
        head, *rest = tree
        if head == "num":
            return rest[0]
        if head in ("x", "y", "w"):
            return getattr(self, head)[rest[0]]
        if head == "n":
            return self.n
        if head == "xi":
            return self.x[self.i]
        if head == "wi":
            return self.w[self.i]
        if head == "wx":
            return self.w[self.x[0]]
        if head in BINARY:
            return BINARY[head](as_expression(self.build(rest[0])), self.build(rest[1]))
        if head == "pow":
            return as_expression(self.build(rest[0])) ** rest[1]
        if head == "abs":
            return zt.abs(as_expression(self.build(rest[0])))
        if head == "ceil":
            return zt.ceil(as_expression(self.build(rest[0])))
        if head == "neg":
            return -as_expression(self.build(rest[0]))
        return zt.sum(self.i, as_expression(self.build(rest[0])))


def as_expression(value):
    return value if isinstance(value, zt.Expression) else zt.Placeholder("one") * 0 + value


def rows(values):
    """One-dimensional data in the layouts and dtypes users pass; now and then data that do not fit."""
    fitting = st.one_of(
        st.just(values),
        st.sampled_from(["int8", "int32", "int64", "uint64", "float32", "float64", "bool", "object", ">i4"]).map(
            lambda dt: np.array(values).astype(dt)),
        st.just(np.repeat(np.array(values, dtype=np.int64), 2)[::2]),  # strided view
    )
    unfitting = st.sampled_from([np.array(values, dtype="timedelta64[s]"), [str(v) for v in values], values[:-1]])
    return st.one_of(fitting, fitting, fitting, unfitting)


INSTANCES = st.fixed_dictionaries(
    {
        "w": rows([1, 2, 0, 3, 1]),
        "ub": rows([2, 3]),
        "n": st.one_of(st.integers(0, 3), st.integers(0, 3), st.sampled_from([np.int32(2), np.float64(2.0), np.bool_(True)]),
                       st.sampled_from(["2", None, np.timedelta64(2, "s")])),
        "one": st.just(1),
    },
)
FIXED = st.one_of(
    st.none(), st.just({}), st.just({"x": {(0,): 1}}), st.just({"x": None}),
    st.just({"x": {(0,): np.True_, (1,): 0.5}}), st.just({"y": {(1,): 2}}),
)


def equal_data(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and (
            a.tolist() == b.tolist())
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(equal_data(a[k], b[k]) for k in a)
    return type(a) is type(b) and (a == b or a != a)


# Derandomized: the same examples on every run, so that a failure in CI can be reproduced.
@settings(max_examples=200, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
@given(tree=TREES, constraint_tree=st.none() | TREES, instance=INSTANCES, fixed=FIXED, seed=st.integers(0, 2**16))
def test_random_models_compile_or_fail_cleanly(tree, constraint_tree, instance, fixed, seed):
    model = Model()
    problem = zt.Problem("fuzz")
    problem += as_expression(model.build(tree))
    if constraint_tree is not None:
        problem += zt.Constraint("c", as_expression(model.build(constraint_tree)) <= 2)
    given_instance, given_fixed = copy.deepcopy(instance), copy.deepcopy(fixed)
    try:
        compiled = compile_model(problem, instance, fixed)
    except ALLOWED as e:
        event(type(e).__name__)
        compiled = None
    assert equal_data(instance, given_instance) and equal_data(fixed, given_fixed)
    if compiled is None or fixed:
        return

    # Fixing every registered variable to a sample gives the polynomial's value there.
    rng = np.random.default_rng(seed)
    var_map = compiled.var_map.var_map
    sample, pinned = {}, {}
    for name, instances in var_map.items():
        for subscripts, index in instances.items():
            sample[index] = int(rng.integers(0, 2 if name == "x" else 3))
            pinned.setdefault(name, {})[subscripts] = sample[index]
    expected = poly_value(compiled.objective, sample, strict=True)
    if not isinstance(expected, numbers.Number):
        return  # a bare placeholder objective passes its value through as given
    event("compiled")
    try:
        fixed_compile = compile_model(problem, instance, pinned)
    except (OverflowError, ZeroDivisionError, ValueError):
        return  # fixed values may reach a remainder by zero or a log of zero
    got = fixed_compile.objective
    assert got.coeff == {} or all(c == 0 for c in got.coeff.values())
    assert math.isclose(got.constant, expected, rel_tol=1e-9, abs_tol=1e-9) or (
        isinstance(expected, float) and math.isnan(expected))
