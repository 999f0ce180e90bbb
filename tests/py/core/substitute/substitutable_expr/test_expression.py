"""The companion expression module: node bases, numbers, n-ary operators, subtraction and conditions."""

import numpy as np
import pytest

from helpers import binary, data, everything, registry, subs
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.core.substitute.substitutable_expr import expression
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
ADD, MUL, MAX, MIN = se.MultipleOpeKind.ADD, se.MultipleOpeKind.MUL, se.MultipleOpeKind.MAX, se.MultipleOpeKind.MIN
CK, OK, COK = se.ConstraintKind, se.OtherConstraintKind, se.ConditionOperatorKind


x, y, z = binary("x"), binary("y"), binary("z")


def multi(kind, *operands):
    return se.MultipleOperator(list(operands), kind=kind)


# ---------------------------------------------------------------------------
# Number
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("value", [0, -3, 2.5, 10**30, np.int64(4)])
def test_number_substitutes_to_its_value(value):
    p = N(value).substitute(registry(), data())
    assert p.coeff == {} and p.constant == value and type(p.constant) is type(value)


def test_number_class_name_text_and_extract():
    n = N(2.5)
    assert type(n).__name__ == "Number" and n.value == 2.5 and N(value=1).value == 1
    assert str(n) == "2.5" and str(N(-1)) == "-1"
    assert n.extract(everything) == [n] and n.extract(lambda node: 0) == []


# ---------------------------------------------------------------------------
# MultipleOperator
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, operands, expected",
    [
        (ADD, [y, N(2), z, y], ({(0,): 2, (1,): 1}, 2)),
        (ADD, [N(1), N(2.5)], ({}, 3.5)),
        (MUL, [y, N(2), z, y], ({(0, 0, 1): 2}, 0)),
        (MUL, [multi(ADD, y, N(1)), multi(ADD, z, N(-1))], ({(0, 1): 1, (0,): -1, (1,): 1}, -1)),
        (MUL, [N(2), N(3)], ({}, 6)),
        (ADD, [], ({}, 0)),
        (MUL, [], ({}, 1)),
        (MUL, [y, N(0)], ({}, 0)),
        (MUL, [N(0), y, N(5)], ({}, 0)),
        (MAX, [N(1), N(3.5), N(2)], ({}, 3.5)),
        (MIN, [N(1), N(3.5), N(-2)], ({}, -2)),
        (MAX, [N(2)], ({}, 2)),
        (MAX, [N(2), N(2.0)], ({}, 2)),
    ],
    ids=["add", "add-consts", "mul", "mul-binomials", "mul-consts", "add-none", "mul-none", "mul-zero",
         "zero-mul", "max", "min", "max-one", "max-tie-keeps-first"],
)
def test_multiple_operator(kind, operands, expected):
    result = subs(multi(kind, *operands))
    assert result == expected
    assert type(result[1]) is type(expected[1])


def test_multiple_operator_substitutes_operands_in_order():
    r = registry()
    subs(multi(ADD, z, multi(MUL, x, y), x), r)
    assert r.var_map == {"z": {(): 0}, "x": {(): 1}, "y": {(): 2}}


@pytest.mark.parametrize("kind, name", [(MAX, "max"), (MIN, "min")])
def test_max_and_min_refuse_decision_variables_and_emptiness(kind, name):
    with pytest.raises(SubstituteError, match=f"{name}.*`y`.*decision variable"):
        subs(multi(kind, N(1), y))
    with pytest.raises(SubstituteError, match=name):
        subs(multi(kind))


def test_a_whole_array_in_arithmetic_is_refused():
    w = se.Placeholder("w", 1)
    assert subs(multi(ADD, w), instance_data=data({"w": [1, 2]})) == ({}, [1, 2])
    with pytest.raises(SubstituteError, match="list"):
        subs(multi(ADD, w, N(1)), instance_data=data({"w": [1, 2]}))


def test_multiple_operator_with_an_unknown_kind():
    with pytest.raises(SubstituteError, match="MultipleOpeKind"):
        subs(multi(1, N(1)))


@pytest.mark.parametrize(
    "kind, text",
    [(ADD, "(y + 2 + z)"), (MUL, "(y * 2 * z)"), (MAX, "max(y, 2, z)"), (MIN, "min(y, 2, z)")],
)
def test_multiple_operator_text(kind, text):
    assert str(multi(kind, y, N(2), z)) == text


def test_multiple_operator_extract_in_pre_order():
    node = multi(ADD, y, N(2), y)
    found = node.extract(everything)
    assert found[0] is node
    assert [str(n) for n in found[1:]] == ["y", "0", "1", "2", "y", "0", "1"]
    assert node.extract(lambda n: n is y) == [y, y]


# ---------------------------------------------------------------------------
# Subtraction and extract_type
# ---------------------------------------------------------------------------


def test_subtraction_substitutes_left_first_then_subtracts():
    r = registry()
    node = z - y
    assert type(node) is se.Subtraction and node.left is z and node.right is y
    assert subs(node, r) == ({(0,): 1, (1,): -1}, 0)
    assert r.var_map == {"z": {(): 0}, "y": {(): 1}}
    assert subs(multi(ADD, y, N(3)) - multi(ADD, y, N(1.5))) == ({(0,): 0}, 1.5)


def test_subtraction_text_and_extract():
    node = (z - N(3)) - y
    assert str(node) == "((z - 3) - y)"
    assert node.extract_type(se.DecisionVariable) == [z, y]
    assert node.extract(everything)[0] is node


def test_extract_type_returns_a_list_in_pre_order_with_duplicates():
    i = se.Element("i", N(0), N(3))
    node = multi(ADD, i, multi(MUL, i, N(0)), y)
    found = node.extract_type(se.Number)
    assert type(found) is list and [n.value for n in found] == [0, 3, 0, 3, 0, 0, 1]
    assert [n.value for n in node.extract_type(se.Number, lambda n: n.value != 0)] == [3, 3, 1]
    assert node.extract_type(cls=se.Element, predicate=None) == [i, i]
    assert node.extract_type(se.Variable) == [i, i, y]


def test_extract_type_accepts_nodes_whose_extract_yields_any_iterable():
    class Leaf(expression.SubstitutableExpr):
        def extract(self, check):
            return iter([self] if check(self) else [])

    leaf = Leaf()
    assert multi(ADD, leaf, N(1)).extract_type(Leaf) == [leaf]


def test_the_base_hook_is_not_implemented():
    with pytest.raises(NotImplementedError):
        expression.SubstitutableExpr().substitute(registry(), data())


# ---------------------------------------------------------------------------
# Conditions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, kind, expected",
    [
        (se.ConstraintCondition, CK.EQUAL, [False, True, False]),
        (se.ConstraintCondition, CK.LESSTHANEQUAL, [True, True, False]),
        (se.ConstraintCondition, CK.GREATERTHANEQUAL, [False, True, True]),
        (se.OtherConstraintCondition, OK.NOTEQUAL, [True, False, True]),
        (se.OtherConstraintCondition, OK.LESSTHAN, [True, False, False]),
    ],
)
def test_comparisons(cls, kind, expected):
    pairs = [(N(1), N(2)), (N(2), N(2.0)), (N(3), N(2))]
    assert [bool(cls(a, b, kind=kind).substitute(registry(), data())) for a, b in pairs] == expected


def test_a_comparison_reads_the_current_element_values():
    i = se.Element("i", N(0), N(3))
    cond = se.OtherConstraintCondition(i, se.Placeholder("k", 0), kind=OK.LESSTHAN)
    d = data({"k": 2}, indices={"i": 1})
    assert cond.substitute(registry(), instance_data=d)
    d.indices["i"] = 2
    assert not cond.substitute(var_map=registry(), instance_data=d)


def test_a_comparison_with_decision_variables_is_refused():
    with pytest.raises(SubstituteError, match="`y`.*decision variable"):
        se.ConstraintCondition(N(1), y, kind=CK.EQUAL).substitute(registry(), data())


def test_a_comparison_of_constants_made_from_variables_registers_them():
    r = registry()
    cond = se.ConstraintCondition(multi(MUL, y, N(0)), N(0), kind=CK.EQUAL)
    assert cond.substitute(r, data())
    assert r.var_map == {"y": {(): 0}}


@pytest.mark.parametrize("cls", [se.ConstraintCondition, se.OtherConstraintCondition])
def test_a_comparison_with_an_unknown_kind(cls):
    with pytest.raises(SubstituteError, match="Kind"):
        cls(N(1), N(1), kind=1).substitute(registry(), data())


T = se.TrueCondition()
F = se.OtherConstraintCondition(N(1), N(1), kind=OK.NOTEQUAL)


@pytest.mark.parametrize(
    "kind, expected",
    [(COK.AND, [True, True, False, True, False, True]),
     (COK.OR, [False, True, False, True, True, True]),
     (COK.XOR, [False, True, False, False, True, True])],
)
def test_condition_operator(kind, expected):
    term_lists = [[], [T], [F], [T, T], [T, F], [T, T, T]]
    assert [bool(se.ConditionOperator(t, kind=kind).substitute(registry(), data())) for t in term_lists] == expected


class Explodes(expression.SubstitutableCondition):
    def substitute(self, var_map, instance_data):
        raise AssertionError("evaluated")


@pytest.mark.parametrize("kind, terms, expected", [(COK.AND, [F, Explodes()], False), (COK.OR, [T, Explodes()], True)])
def test_and_and_or_stop_at_the_first_deciding_term(kind, terms, expected):
    assert bool(se.ConditionOperator(terms, kind=kind).substitute(registry(), data())) is expected


def test_a_condition_operator_with_an_unknown_kind():
    with pytest.raises(SubstituteError, match="ConditionOperatorKind"):
        se.ConditionOperator([T], kind=1).substitute(registry(), data())


def test_true_condition():
    assert se.TrueCondition().substitute(registry(), instance_data=data()) is True
    assert list(se.TrueCondition().extract_expr(everything)) == []
    assert str(se.TrueCondition()) == "True"


def test_condition_classes_stand_apart():
    assert issubclass(se.ConstraintCondition, se.SubstitutableCondition)
    for cls in (se.TrueCondition, se.OtherConstraintCondition, se.ConditionOperator):
        assert issubclass(cls, se.SubstitutableCondition) and not issubclass(cls, se.ConstraintCondition)
    cond = se.ConstraintCondition(y, N(1), kind=CK.LESSTHANEQUAL)
    assert (cond.left, cond.right, cond.kind) == (y, cond.right, CK.LESSTHANEQUAL)


def test_extract_expr_collects_the_sides_in_order():
    a = se.ConstraintCondition(y, N(1), kind=CK.EQUAL)
    b = se.OtherConstraintCondition(N(2), z, kind=OK.LESSTHAN)
    found = se.ConditionOperator([a, se.TrueCondition(), b], kind=COK.AND).extract_expr(everything)
    assert [str(n) for n in found] == ["y", "0", "1", "1", "2", "z", "0", "1"]
    assert list(a.extract_expr(lambda n: n is y)) == [y]


@pytest.mark.parametrize(
    "cond, text",
    [
        (se.ConstraintCondition(y, N(1), kind=CK.EQUAL), "(y == 1)"),
        (se.ConstraintCondition(y, N(1), kind=CK.LESSTHANEQUAL), "(y <= 1)"),
        (se.ConstraintCondition(y, N(1), kind=CK.GREATERTHANEQUAL), "(y >= 1)"),
        (se.OtherConstraintCondition(y, N(1), kind=OK.NOTEQUAL), "(y != 1)"),
        (se.OtherConstraintCondition(y, N(1), kind=OK.LESSTHAN), "(y < 1)"),
        (se.ConditionOperator([T, F], kind=COK.AND), "(True & (1 != 1))"),
        (se.ConditionOperator([T, F], kind=COK.OR), "(True | (1 != 1))"),
        (se.ConditionOperator([T, F, T], kind=COK.XOR), "(True ^ (1 != 1) ^ True)"),
    ],
)
def test_condition_text(cond, text):
    assert str(cond) == text


@pytest.mark.parametrize(
    "enum, members",
    [
        (se.MultipleOpeKind, ["ADD", "MUL", "MAX", "MIN"]),
        (se.ConstraintKind, ["EQUAL", "LESSTHANEQUAL", "GREATERTHANEQUAL"]),
        (se.OtherConstraintKind, ["NOTEQUAL", "LESSTHAN"]),
        (se.ConditionOperatorKind, ["AND", "OR", "XOR"]),
    ],
)
def test_kind_enumerations(enum, members):
    assert [(m.name, m.value) for m in enum] == [(name, k) for k, name in enumerate(members, start=1)]
    assert all(m != m.value for m in enum)


@pytest.mark.parametrize("zero", [0, 0.0, np.float64(0.0), np.int32(0)])
def test_a_product_with_a_variable_fixed_at_zero_has_no_terms(zero):
    f = se.DecisionVariable.create_binaryvar("f", (N(2),))
    node = multi(MUL, y, se.Subscript(f, [N(1)]), multi(ADD, z, N(1)))
    r = registry()
    coeff, constant = subs(node, r, data(fixed={"f": {(1,): zero}}))
    assert coeff == {} and constant == 0
    assert r.var_map == {"y": {(): 0}, "z": {(): 1}}
