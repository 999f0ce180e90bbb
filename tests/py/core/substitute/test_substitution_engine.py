"""The native substitution engine: any depth, element bindings as Python sees them, nested sums, signals."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from zentara_transpiler.core import InstanceData, VarRegistry
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
SUM = se.ReductionOpeKind.SUM
DEPTH = 100_000


def registry():
    return VarRegistry({}, 0, {})


def data(values=None, indices=None):
    return InstanceData(values or {}, {}, list(values or {}), indices=indices or {})


def element(name, start, end):
    as_node = lambda v: v if isinstance(v, se.SubstitutableExpr) else N(v)
    return se.Element(name, start=as_node(start), end=as_node(end))


def total(index, operand, condition=None):
    return se.ReductionNode(index=index, condition=condition or se.TrueCondition(), operand=operand, kind=SUM)


def op(kind, *operands):
    return se.MultipleOperator(list(operands), kind=kind)


xs = se.DecisionVariable.create_binaryvar("x", (N(DEPTH),))


def x(k):
    return se.Subscript(xs, [N(k)])


# ---------------------------------------------------------------------------
# Any depth
# ---------------------------------------------------------------------------


def left_deep_sum():
    node = x(0)
    for k in range(1, DEPTH):
        node = op(se.MultipleOpeKind.ADD, node, x(k))
    return node, ({(k,): 1 for k in range(DEPTH)}, 0)


def right_deep_sum():
    node = N(1)
    for _ in range(DEPTH - 1):
        node = op(se.MultipleOpeKind.ADD, N(1), node)
    return node, ({}, DEPTH)


def subtraction_chain():
    node = N(0)
    for k in range(DEPTH):
        node = se.Subtraction(node, N(1))
    return node, ({}, -DEPTH)


def nested_conditions():
    # ((true and true) and true) ... guarding a sum of one term.
    cond = se.TrueCondition()
    for _ in range(DEPTH):
        cond = se.ConditionOperator([cond, se.TrueCondition()], kind=se.ConditionOperatorKind.AND)
    i = element("i", 0, 1)
    return total(i, se.Subscript(xs, [i]), cond), ({(0,): 1}, 0)


@pytest.mark.parametrize("build", [left_deep_sum, right_deep_sum, subtraction_chain, nested_conditions])
def test_a_tree_of_any_depth_substitutes_on_a_small_stack(build):
    node, (coeff, constant) = build()
    outcome = {}

    def work():
        try:
            p = node.substitute(registry(), data())
            outcome["result"] = (dict(p.coeff), p.constant)
        except BaseException as e:  # reported to the test thread
            outcome["error"] = e

    # The engine keeps its own stacks: 100 000 levels need no C stack.
    old = threading.stack_size(512 * 1024)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    assert "error" not in outcome, outcome.get("error")
    assert outcome["result"] == (coeff, constant)
    assert list(outcome["result"][0]) == list(coeff)


@pytest.mark.parametrize("where", ["operands", "subscripts"])
def test_a_tree_that_contains_itself_raises_recursion_error(where):
    node = op(se.MultipleOpeKind.ADD, N(1))
    if where == "operands":
        node.operands.append(node)
    else:
        node.operands.append(se.Subscript(xs, [node]))
    with pytest.raises(RecursionError):
        node.substitute(registry(), data())


# ---------------------------------------------------------------------------
# Element bindings as Python code sees them
# ---------------------------------------------------------------------------


class Seen(se.Number):
    """A node of a user class: reports the element values it sees in `indices`."""

    def __init__(self, log, names, set_to=None):
        super().__init__(0)
        self.log, self.names, self.set_to = log, names, set_to

    def substitute(self, var_map, instance_data):
        self.log.append(tuple(instance_data.indices[n] for n in self.names))
        if self.set_to is not None:
            instance_data.indices[self.names[0]] = self.set_to
        return N(0).substitute(var_map, instance_data)


def test_a_node_of_a_user_class_sees_the_current_value_of_every_running_reduction():
    log = []
    i, j = element("i", 0, 3), element("j", 1, 3)
    node = total(i, total(j, op(se.MultipleOpeKind.ADD, Seen(log, "ij"), se.Subscript(xs, [j]))))
    d = data()
    node.substitute(registry(), d)
    assert log == [(a, b) for a in range(3) for b in range(1, 3)]
    assert d.indices == {"i": 2, "j": 2}
    assert list(d.indices) == ["i", "j"]  # names enter in the order reductions start


def test_a_value_written_by_python_code_is_read_until_the_reduction_moves_on():
    # The user node rebinds i to 4 before x[i] is read in the same term.
    log = []
    i = element("i", 0, 3)
    node = total(i, op(se.MultipleOpeKind.ADD, Seen(log, "i", set_to=4), se.Subscript(xs, [i])))
    r, d = registry(), data()
    p = node.substitute(r, d)
    assert log == [(0,), (1,), (2,)]
    assert dict(p.coeff) == {(0,): 3} and r.var_map == {"x": {(4,): 0}}
    assert d.indices == {"i": 4}


def test_an_error_leaves_the_binding_of_every_running_reduction():
    i, j = element("i", 0, 3), element("j", 0, 3)
    w = se.Placeholder("w", ndim=2)
    node = total(i, total(j, se.Subscript(w, [i, j])))
    d = data({"w": [[1, 2, 3], [4, 5]]})
    with pytest.raises(SubstituteError, match=r"\(1, 2\) are out of range"):
        node.substitute(registry(), d)
    assert d.indices == {"i": 1, "j": 2}


def test_elements_bound_outside_the_substitution_are_read_from_indices():
    i, k = element("i", 0, 2), se.Element("k", N(0), N(9))
    node = total(i, se.Subscript(xs, [op(se.MultipleOpeKind.ADD, i, k)]))
    d = data(indices={"k": 5})
    p = node.substitute(registry(), d)
    assert dict(p.coeff) == {(0,): 1, (1,): 1}
    assert d.indices == {"k": 5, "i": 1}


# ---------------------------------------------------------------------------
# Nested sums: the same additions as summing the inner sum first
# ---------------------------------------------------------------------------


class Opaque(se.ReductionNode):
    """The same sum, substituted by itself (through Python), then added to the enclosing sum."""


def nested(outer_cls, inner_cls, w, c):
    i, j, t = element("i", 0, len(w)), element("j", 0, len(w[0])), element("t", 0, len(w[0][0]))
    wp, cp = se.Placeholder("w", ndim=3), se.Placeholder("c", ndim=3)
    term = op(se.MultipleOpeKind.ADD,
              op(se.MultipleOpeKind.MUL, se.Subscript(wp, [i, j, t]), se.Subscript(xs, [op(se.MultipleOpeKind.ADD, j, t)])),
              se.Subscript(cp, [i, j, t]))
    make = lambda cls, index, operand: cls(index=index, condition=se.TrueCondition(), operand=operand, kind=SUM)
    return make(outer_cls, i, make(inner_cls, j, make(inner_cls, t, term)))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_nested_sums_add_exactly_as_inner_sums_added_to_outer_ones(seed):
    # Coefficients of very different sizes, so that adding in another order
    # would round differently; keys repeat within and across inner sums.
    rng = np.random.default_rng(seed)
    scale = lambda shape: rng.choice([1e16, 1.0, -1e16, 0.1, 3.0], size=shape)
    w, c = scale((4, 3, 3)), scale((4, 3, 3))
    values = {"w": w, "c": c}
    native = nested(se.ReductionNode, se.ReductionNode, w, c).substitute(registry(), data(values))
    reference = nested(se.ReductionNode, Opaque, w, c).substitute(registry(), data(values))
    assert list(native.coeff.items()) == list(reference.coeff.items())
    assert native.constant == reference.constant and type(native.constant) is type(reference.constant)


# ---------------------------------------------------------------------------
# Sums nested to the right (a + (b + (c + ...))): the same additions as adding
# each inner sum whole
# ---------------------------------------------------------------------------


class OpaqueAdd(se.MultipleOperator):
    """The same addition, substituted by itself (through Python), then added to the enclosing sum."""


class Logged:
    """A number that spells how it was made, "(w3+c4)", and logs every sum and product it takes part in."""

    def __init__(self, text, log):
        self.text, self.log = text, log

    def _made(self, left, sign, right):
        made = Logged(f"({left}{sign}{right})", self.log)
        self.log.append(made.text)
        return made

    def __add__(self, other):
        return self._made(self, "+", other)

    def __radd__(self, other):
        return self._made(other, "+", self)

    def __mul__(self, other):
        return self._made(self, "*", other)

    def __rmul__(self, other):
        return self._made(other, "*", self)

    def __eq__(self, other):
        return False  # never zero

    __hash__ = object.__hash__

    def __float__(self):
        return 1.0

    def __str__(self):
        return self.text


def nested_to_the_right(shape, add_cls, sum_cls, around, depth=40):
    """A chain of `depth` additions; each level adds one term and the chain below it.

    Terms are products w[k] * x[...], constants c[k] and small sums, with keys that
    repeat across levels; `shape` puts the chain below as the second of two
    operands, the middle of three, or the first of two (left-deep).
    """
    w, c = se.Placeholder("w", 1), se.Placeholder("c", 1)

    def term(k):
        if k % 3 == 0:
            return op(se.MultipleOpeKind.MUL, se.Subscript(w, [N(k)]), x(k % 5))
        if k % 3 == 1:
            return se.Subscript(c, [N(k)])
        j = element(f"j{k}", 0, 2)
        product = op(se.MultipleOpeKind.MUL, se.Subscript(w, [N(k)]), se.Subscript(xs, [op(se.MultipleOpeKind.ADD, j, N(k % 4))]))
        return sum_cls(index=j, condition=se.TrueCondition(), operand=product, kind=SUM)

    node = term(depth)
    for k in reversed(range(depth)):
        cls = se.MultipleOperator if k == 0 and not around else add_cls
        operands = {"right": [term(k), node], "middle": [term(k), node, se.Subscript(c, [N(depth + 1 + k)])],
                    "left": [node, term(k)]}[shape]
        node = cls(operands, kind=se.MultipleOpeKind.ADD)
    if around:
        node = total(element("i", 0, 3), node)
    return node


def number_values(kind, size, log):
    if kind == "logged":
        return {"w": [Logged(f"w{k}", log) for k in range(size)], "c": [Logged(f"c{k}", log) for k in range(size)]}
    # Floats of very different sizes, so that adding in another order would round differently.
    rng = np.random.default_rng(size)
    return {name: rng.choice([1e16, 1.0, -1e16, 0.1, 3.0], size=size) for name in ("w", "c")}


def spelled(value):
    return value.hex() if type(value) is float else str(value)


@pytest.mark.parametrize("around", [False, True], ids=["alone", "in a sum"])
@pytest.mark.parametrize("shape", ["right", "middle", "left"])
@pytest.mark.parametrize("kind", ["floats", "logged"])
def test_sums_nested_to_the_right_add_exactly_as_each_inner_sum_added_whole(kind, shape, around):
    results = []
    for add_cls, sum_cls in [(se.MultipleOperator, se.ReductionNode), (OpaqueAdd, Opaque)]:
        log = []
        values = number_values(kind, 100, log)
        p = nested_to_the_right(shape, add_cls, sum_cls, around).substitute(registry(), data(values))
        results.append(([(key, spelled(value)) for key, value in p.coeff.items()], spelled(p.constant), log))
    native, reference = results
    assert native == reference


# ---------------------------------------------------------------------------
# Signals
# ---------------------------------------------------------------------------


def test_a_long_reduction_answers_a_signal_and_keeps_the_binding():
    script = textwrap.dedent("""
        import signal
        from zentara_transpiler.core import InstanceData, VarRegistry
        from zentara_transpiler.core.substitute import substitutable_expr as se

        def interrupt(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        i = se.Element("i", se.Number(0), se.Number(10**15))
        node = se.ReductionNode(index=i, condition=se.TrueCondition(), operand=i, kind=se.ReductionOpeKind.SUM)
        d = InstanceData({}, {}, [], indices={})
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            node.substitute(VarRegistry({}, 0, {}), d)
        except KeyboardInterrupt:
            print("interrupted", d.indices["i"] > 0)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["interrupted", "True"], out.stderr


def test_a_signal_handler_sees_the_value_of_the_running_reduction():
    # A handler that returns is Python code like any other: `indices` holds
    # the value the reduction is at when it runs (checks come every 1024 values).
    script = textwrap.dedent("""
        import signal
        from zentara_transpiler.core import InstanceData, VarRegistry
        from zentara_transpiler.core.substitute import substitutable_expr as se

        d = InstanceData({}, {}, [], indices={})
        seen = []
        signal.signal(signal.SIGALRM, lambda *_: seen.append(d.indices.get("i")))
        i = se.Element("i", se.Number(0), se.Number(3 << 21))
        node = se.ReductionNode(index=i, condition=se.TrueCondition(), operand=i, kind=se.ReductionOpeKind.SUM)
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        node.substitute(VarRegistry({}, 0, {}), d)
        signal.setitimer(signal.ITIMER_REAL, 0)
        inside = [v for v in seen if v is not None and v < (3 << 21) - 1]
        print(len(inside) > 0, all((v + 1) % 1024 == 0 for v in inside))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["True", "True"], out.stderr
