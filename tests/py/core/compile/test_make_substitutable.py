"""The problem model of the compilation and the conversion of a zentara problem into it."""

import dataclasses
import types

import pytest

import zentara as zt
import zentara_transpiler.core.substitute.substitutable_expr as se
from zentara_transpiler.core.compile.make_substitutable import (
    Constraint,
    CustomPenalty,
    Problem,
    ProblemSense,
    convert_problem_to_substutitable,
)
from zentara_transpiler.exceptions import SubstituteError

N = zt.Placeholder("N")
w = zt.Placeholder("w", ndim=1)
a = zt.Placeholder("a", ndim=2)
x = zt.BinaryVar("x", shape=(N,))
i = zt.Element("i", N)
j = zt.Element("j", N)

FORALL = "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]"


@pytest.mark.parametrize(
    "cls, fields",
    [
        (Constraint, [("name", "str"), ("condition", "subs_expr.ConstraintCondition"), ("forall", FORALL)]),
        (CustomPenalty, [("name", "str"), ("expression", "subs_expr.SubstitutableExpr"), ("forall", FORALL)]),
        (
            Problem,
            [
                ("name", "str"),
                ("sense", "ProblemSense"),
                ("objective", "subs_expr.SubstitutableExpr"),
                ("constraints", "dict[str, Constraint]"),
                ("penalties", "dict[str, CustomPenalty]"),
            ],
        ),
    ],
)
def test_records_are_plain_dataclasses(cls, fields):
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == fields
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(cls))
    with pytest.raises(TypeError):
        cls("only-one")
    values = list(range(len(fields)))
    assert cls(*values) == cls(**dict(zip([f for f, _ in fields], values)))
    assert repr(cls(*values)).startswith(cls.__name__ + "(name=0")


def test_problem_sense_members():
    assert [(m.name, m.value) for m in ProblemSense] == [("MINIMIZE", 1), ("MAXIMIZE", 2)]


def test_empty_problem_converts_objective_only():
    problem = zt.Problem("empty")
    problem += x[0]
    converted = convert_problem_to_substutitable(problem)
    assert isinstance(converted, Problem)
    assert converted.name == "empty" and converted.sense is ProblemSense.MINIMIZE
    assert isinstance(converted.objective, se.Subscript)
    assert converted.constraints == {} and converted.penalties == {}


def test_constraints_and_penalties_keep_labels_forall_and_order():
    problem = zt.Problem("p", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, x[i])
    problem += zt.Constraint("second", x[0] <= 1)
    problem += zt.Constraint("first", x[i] >= w[i], forall=[(i, i != 0), j])
    problem += zt.CustomPenaltyTerm("pen", x[j], forall=j)
    converted = convert_problem_to_substutitable(problem)

    assert converted.sense is ProblemSense.MAXIMIZE
    assert list(converted.constraints) == ["second", "first"]
    first = converted.constraints["first"]
    assert first.name == "first"
    (el_i, cond_i), (el_j, cond_j) = first.forall
    assert (el_i.name, el_j.name) == ("i", "j")
    assert isinstance(el_i, se.Element) and isinstance(cond_i, se.OtherConstraintCondition)
    assert isinstance(cond_j, se.TrueCondition)
    # A greater-or-equal comparison is stored with its sides swapped.
    assert first.condition.kind == se.ConstraintKind.LESSTHANEQUAL
    assert isinstance(first.condition.left, se.Subscript) and first.condition.left.variable.name == "w"
    assert converted.constraints["second"].forall == []

    penalty = converted.penalties["pen"]
    assert isinstance(penalty, CustomPenalty) and penalty.name == "pen"
    assert [el.name for el, _ in penalty.forall] == ["j"]


def test_forall_element_over_an_array_is_the_element_map_entry():
    row = zt.Element("row", a)
    problem = zt.Problem("p")
    problem += zt.Constraint("c", zt.sum(j, x[j]) <= 1, forall=row)
    (element, _), = convert_problem_to_substutitable(problem).constraints["c"].forall
    assert isinstance(element, se.Element) and element.name == "row"
    assert isinstance(element.end, se.ArrayLength)


@pytest.mark.parametrize(
    "comparison",
    [x[0] != 1, x[0] < 1, x[0] > 1],
    ids=["ne", "lt", "gt"],
)
def test_constraint_must_lower_to_a_constraint_condition(comparison):
    problem = zt.Problem("p")
    problem += zt.Constraint("bad", comparison)
    # Converting this term would raise a SubstituteError instead.
    problem += zt.CustomPenaltyTerm("never_converted", zt.AddOp([x[0], "text"]))
    with pytest.raises(ValueError) as info:
        convert_problem_to_substutitable(problem)
    assert str(info.value) == (
        "The condition must be ConstraintCondition, not "
        "<class 'zentara_transpiler.core.substitute.substitutable_expr.expression.OtherConstraintCondition'>"
    )


def test_lowering_errors_pass_with_their_path_only():
    problem = zt.Problem("p")
    problem += zt.Constraint("c", x[0] == 1)
    problem += zt.CustomPenaltyTerm("pen", zt.AddOp([x[0], "text"]))
    with pytest.raises(SubstituteError) as info:
        convert_problem_to_substutitable(problem)
    assert str(info.value) == "x[0] + text -> text -> Cannot convert <class 'str'> to substitutable expression."


def fake_problem(**fields):
    base = dict(objective=zt.NumberLit(0), constraints={}, custom_penalty_terms={}, name="p",
                sense=zt.ProblemSense.MINIMIZE)
    base.update(fields)
    return types.SimpleNamespace(**base)


@pytest.mark.parametrize("sense", [zt.ProblemSense.MAXIMIZE, None, "minimize"])
def test_any_sense_but_minimize_is_maximize(sense):
    assert convert_problem_to_substutitable(fake_problem(sense=sense)).sense is ProblemSense.MAXIMIZE


def test_problem_name_none_or_text_only_checked_after_conversion():
    assert convert_problem_to_substutitable(fake_problem(name=None)).name is None
    with pytest.raises(TypeError, match=r"^Expected unicode, got int$"):
        convert_problem_to_substutitable(fake_problem(name=3))
    # A refused constraint is reported before the name.
    bad = zt.Constraint("bad", x[0] != 1)
    with pytest.raises(ValueError):
        convert_problem_to_substutitable(fake_problem(name=3, constraints={"bad": bad}))


def test_label_is_the_map_key_not_the_objects_name():
    converted = convert_problem_to_substutitable(
        fake_problem(constraints={"key": zt.Constraint("own", x[0] == 1)},
                     custom_penalty_terms={"pkey": zt.CustomPenaltyTerm("pown", x[0])}))
    assert converted.constraints["key"].name == "key"
    assert converted.penalties["pkey"].name == "pkey"


def test_argument_count_and_keywords():
    with pytest.raises(TypeError, match=r"^convert_problem_to_substutitable\(\) takes exactly 1 positional "
                                        r"argument \(0 given\)$"):
        convert_problem_to_substutitable()
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'other'"):
        convert_problem_to_substutitable(problem=fake_problem(), other=1)
    assert convert_problem_to_substutitable(problem=fake_problem()).name == "p"
