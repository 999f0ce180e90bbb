"""ReductionNode: sums and products over the values of an element."""

import pytest

from helpers import OtherKind, binary, data, element, everything, not_equal, plus, registry, subs, times
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
P = se.Placeholder
RK = se.ReductionOpeKind
SUM, PROD = RK.SUM, RK.PROD

x, y = binary("x"), binary("y")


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


@pytest.mark.parametrize("kind", [1, OtherKind.CEIL, None])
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
