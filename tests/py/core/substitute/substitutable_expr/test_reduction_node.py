"""The operator nodes: unary (rounding, abs, logarithms), binary (power, remainder) and reduction (sum, product)."""

import enum
import math

import numpy as np
import pytest

from helpers import binary, data, element, everything, not_equal, plus, registry, subs, times
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.core.substitute.substitutable_expr import binary_node, unary_node
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
P = se.Placeholder
UK, BK, RK = se.UnaryOpeKind, se.BinaryOpeKind, se.ReductionOpeKind
POW, MOD, SUM, PROD = BK.POW, BK.MOD, RK.SUM, RK.PROD


x, y = binary("x"), binary("y")


@pytest.mark.parametrize(
    "enum_cls, members",
    [(UK, ["CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"]), (BK, ["POW", "MOD"]), (RK, ["SUM", "PROD"])],
)
def test_kind_enumerations(enum_cls, members):
    assert issubclass(enum_cls, enum.Enum) and not issubclass(enum_cls, int)
    assert [(m.name, m.value) for m in enum_cls] == [(name, k) for k, name in enumerate(members, start=1)]
    assert all(m != m.value for m in enum_cls)


@pytest.mark.parametrize(
    "node, fields",
    [
        (se.UnaryNode(x, UK.CEIL), ["operand", "kind"]),
        (se.BinaryNode(x, N(2), kind=POW), ["left", "right", "kind"]),
        (se.ReductionNode(index=se.Element("i", N(0), N(1)), condition=se.TrueCondition(), operand=x, kind=SUM),
         ["index", "condition", "operand", "kind"]),
    ],
)
def test_fields_are_set_in_order(node, fields):
    assert list(vars(node)) == fields


def test_operator_nodes_store_their_arguments_unchecked():
    assert vars(se.UnaryNode(operand="o", kind=None)) == {"operand": "o", "kind": None}
    assert vars(se.BinaryNode("l", right=1, kind=2)) == {"left": "l", "right": 1, "kind": 2}
    assert vars(se.ReductionNode(1, 2, 3, kind=4)) == {"index": 1, "condition": 2, "operand": 3, "kind": 4}


def test_module_bindings():
    assert unary_node.math is math
    assert not hasattr(binary_node, "math")


# ---------------------------------------------------------------------------
# UnaryNode
# ---------------------------------------------------------------------------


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


class Other(enum.Enum):
    CEIL = 1


@pytest.mark.parametrize("kind", [1, Other.CEIL, "CEIL", None])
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


# ---------------------------------------------------------------------------
# BinaryNode
# ---------------------------------------------------------------------------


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


@pytest.mark.parametrize("kind", [1, Other.CEIL, None])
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


# ---------------------------------------------------------------------------
# ReductionNode
# ---------------------------------------------------------------------------


def reduction(kind, index, operand, condition=None):
    return se.ReductionNode(index=index, condition=condition or se.TrueCondition(), operand=operand, kind=kind)


xs = binary("x", 5)


def test_sum_registers_in_the_order_of_the_values_and_leaves_the_last_binding():
    i = element("i", 0, 3)
    r, d = registry(), data()
    p = reduction(SUM, i, se.Subscript(xs, [i])).substitute(r, d)
    assert (p.coeff, p.constant) == ({(0,): 1, (1,): 1, (2,): 1}, 0)
    assert r.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}
    assert d.indices == {"i": 2}


def test_a_failing_condition_skips_the_term_and_its_registration():
    i = element("i", 0, 3)
    r, d = registry(), data()
    assert subs(reduction(SUM, i, se.Subscript(xs, [i]), not_equal(i, N(1))), r, d) == ({(0,): 1, (1,): 1}, 0)
    assert r.var_map == {"x": {(0,): 0, (2,): 1}}
    assert d.indices == {"i": 2}


def test_the_condition_is_substituted_before_the_term():
    i = element("i", 0, 2)
    ys = binary("y", 5)
    # The condition's side holds y[i] times 0: it registers y[i] and stays a constant.
    cond = se.ConstraintCondition(times(se.Subscript(ys, [i]), N(0)), N(0), kind=se.ConstraintKind.EQUAL)
    r = registry()
    subs(reduction(SUM, i, se.Subscript(xs, [i]), cond), r)
    assert r.var_map == {"y": {(0,): 0, (1,): 2}, "x": {(0,): 1, (1,): 3}}


@pytest.mark.parametrize(
    "kind, operand, expected",
    [
        (PROD, lambda i: se.Subscript(xs, [i]), ({(0, 1, 2): 1}, 0)),
        (PROD, lambda i: plus(i, N(1)), ({}, 6)),
        (PROD, lambda i: plus(se.Subscript(xs, [i]), N(1)),
         ({(0, 1, 2): 1, (0, 1): 1, (0, 2): 1, (0,): 1, (1, 2): 1, (1,): 1, (2,): 1}, 1)),
        (PROD, lambda i: N(2.5), ({}, 15.625)),
        (SUM, lambda i: plus(i, N(1)), ({}, 6)),
    ],
    ids=["prod-vars", "prod-consts", "prod-binomials", "prod-float", "sum-consts"],
)
def test_products_start_from_one(kind, operand, expected):
    i = element("i", 0, 3)
    result = subs(reduction(kind, i, operand(i)))
    assert result == expected and type(result[1]) is type(expected[1])


@pytest.mark.parametrize("kind, expected", [(SUM, 0), (PROD, 1)])
def test_empty_reductions(kind, expected):
    e = element("e", 3, 1)
    explodes = P("missing", 0)
    r, d = registry(), data(indices={"e": 99})
    p = reduction(kind, e, explodes, not_equal(explodes, N(0))).substitute(r, d)
    assert (p.coeff, p.constant, p.order) == ({}, expected, 0) and type(p.constant) is int
    assert d.indices == {"e": 99} and r.var_num == 0


@pytest.mark.parametrize("kind, expected", [(SUM, 0), (PROD, 1)])
def test_a_condition_that_never_holds(kind, expected):
    i = element("i", 0, 3)
    r, d = registry(), data()
    never = se.OtherConstraintCondition(i, i, kind=se.OtherConstraintKind.LESSTHAN)
    assert subs(reduction(kind, i, se.Subscript(xs, [i]), never), r, d) == ({}, expected)
    assert d.indices == {"i": 2} and r.var_num == 0


@pytest.mark.parametrize("kind", [1, Other.CEIL, None])
def test_an_unknown_reduction_kind_is_zero_without_binding(kind):
    # The range is still taken: a decision variable in a bound registers.
    i = element("i", times(x, N(0)), 3)
    r, d = registry(), data()
    assert subs(reduction(kind, i, se.Subscript(xs, [i])), r, d) == ({}, 0)
    assert d.indices == {} and r.var_map == {"x": {(): 0}}


def test_a_nested_sum_reads_the_outer_binding():
    i = element("i", 0, 3)
    j = element("j", 0, plus(i, N(1)))
    w = P("w", 2)
    node = reduction(SUM, i, reduction(SUM, j, se.Subscript(w, [i, j])))
    values = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
    assert subs(node, instance_data=data({"w": values})) == ({}, 1 + 4 + 5 + 7 + 8 + 9)


def test_a_nested_reduction_over_the_same_name_overwrites_the_binding():
    outer, inner = element("i", 0, 2), element("i", 5, 7)
    w = P("w", 1)
    # Each outer term reads i after the inner reduction: always 6.
    node = reduction(SUM, outer, plus(reduction(SUM, inner, N(0)), se.Subscript(w, [outer])))
    d = data({"w": list(range(10))})
    assert subs(node, instance_data=d) == ({}, 12)
    assert d.indices == {"i": 6}


def test_an_error_stops_the_loop_with_the_binding_at_the_failing_value():
    i = element("i", 0, 5)
    r, d = registry(), data({"w": [1, 2]})
    node = reduction(SUM, i, plus(se.Subscript(xs, [i]), se.Subscript(P("w", 1), [i])))
    with pytest.raises(SubstituteError, match=r"\(2,\) are out of range"):
        node.substitute(r, d)
    assert d.indices == {"i": 2} and r.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}


def test_reduction_extract_in_pre_order():
    i = element("i", 0, 3)
    operand = se.Subscript(xs, [i])
    cond = not_equal(i, N(1))
    node = reduction(SUM, i, operand, cond)
    found = node.extract(everything)
    expected = [node, i, i.start, i.end, i, i.start, i.end, cond.right, operand, xs, xs.lower, xs.upper, i,
                i.start, i.end]
    assert found == expected
    assert node.extract(lambda n: False) == []
    assert reduction(SUM, i, operand).extract_type(se.Element) == [i, i]


def test_reduction_text():
    i = element("i", 0, 3)
    operand = se.Subscript(xs, [i])
    assert str(reduction(SUM, i, operand)) == "sum_{i}(x[i])"
    assert str(reduction(SUM, i, operand, not_equal(i, N(1)))) == "sum_{i}(x[i])"
    assert str(reduction(PROD, i, operand)) == "prod_{i}(x[i])"
