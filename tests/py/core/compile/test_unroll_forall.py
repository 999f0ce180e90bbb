"""Forall unrolling, and the expansion of constraints and penalties into rows."""

import pytest

import zentara_transpiler.core.substitute.substitutable_expr as se
from helpers import plus, poly, registry
from helpers import not_equal as ne
from zentara_transpiler.core import InstanceData
from zentara_transpiler.core.compile.compile import constraint_substitute, penalty_substitute
from zentara_transpiler.core.compile.make_substitutable import Constraint, CustomPenalty
from zentara_transpiler.core.compile.unroll_forall import _unroll_forall, unroll_forall
from zentara_transpiler.exceptions import SubstituteError

TRUE = se.TrueCondition()


def num(v):
    return se.Number(v)


def element(name, end, start=0):
    return se.Element(name, start=num(start) if isinstance(start, int) else start,
                      end=num(end) if isinstance(end, int) else end)


# A placeholder without a value: evaluating it fails with a SubstituteError.
MISSING = se.Placeholder("missing", 0)
x = se.DecisionVariable.create_binaryvar("x", (num(3),))


@pytest.fixture
def data():
    return InstanceData({"w": [5, 6, 7]}, {}, ["w"], indices={})


# ---------------------------------------------------------------------------
# unroll_forall
# ---------------------------------------------------------------------------

i = element("i", 3)
# j runs up to the current value of i, plus one.
j = element("j", plus(se.Element("i", start=num(0), end=num(0)), num(1)))


@pytest.mark.parametrize(
    "forall, combinations",
    [
        ([], [[]]),
        ([(i, TRUE)], [[0], [1], [2]]),
        ([(element("i", 2), TRUE), (j, TRUE)], [[0, 0], [1, 0], [1, 1]]),
        ([(i, ne(se.Element("i", num(0), num(0)), num(1))), (element("k", 2), TRUE)],
         [[0, 0], [0, 1], [2, 0], [2, 1]]),
        ([(element("i", 0), TRUE), (element("j", MISSING), TRUE)], []),
        ([(i, ne(num(0), num(0))), (element("j", MISSING), TRUE)], []),
        ([(element("i", 2), TRUE), (element("j", 0), TRUE)], []),
    ],
    ids=["empty", "range", "dependent-inner", "condition", "empty-outer", "rejected-outer", "empty-inner"],
)
def test_combinations_in_depth_first_order(data, forall, combinations):
    # The inner element is never evaluated under an empty or rejected outer
    # element (its range would fail).
    assert unroll_forall(forall, data) == combinations


def test_condition_sees_each_value_and_the_last_visited_stays(data):
    i_node = se.Element("i", num(0), num(0))
    result = unroll_forall([(element("i", 3), ne(i_node, num(2)))], data)
    assert result == [[0], [1]]
    assert data.indices == {"i": 2}


def test_combinations_are_independent_lists(data):
    result = unroll_forall([(element("i", 2), TRUE), (element("j", 2), TRUE)], data)
    result[0].append("changed")
    assert result[1:] == [[0, 1], [1, 0], [1, 1]]


def test_failing_inner_range_is_prefixed_with_its_cause(data):
    with pytest.raises(SubstituteError) as info:
        unroll_forall([(element("i", 2), TRUE), (element("j", MISSING), TRUE)], data)
    assert str(info.value) == "in forall: " + str(info.value.__cause__)
    assert isinstance(info.value.__cause__, SubstituteError)
    assert "missing" in str(info.value.__cause__)


def test_other_errors_pass_unchanged(data):
    with pytest.raises(ValueError, match=r"^need more than 1 value to unpack$"):
        unroll_forall([(element("i", 2),)], data)
    with pytest.raises(KeyError):
        unroll_forall([(element("i", se.Element("unbound", num(0), num(0))), TRUE)], data)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: unroll_forall((), d), "Argument 'forall' has incorrect type (expected list, got tuple)"),
        (lambda d: _unroll_forall([], d, True), "Argument 'depth' has incorrect type (expected int, got bool)"),
        (lambda d: _unroll_forall([], d, 0, ()),
         "Argument 'expanded_values' has incorrect type (expected list, got tuple)"),
        (lambda d: _unroll_forall([], d, 0, [], None), "Argument 'indices' has incorrect type (expected list, got NoneType)"),
        (lambda d: unroll_forall([]), "unroll_forall() takes exactly 2 positional arguments (1 given)"),
        (lambda d: _unroll_forall([], d, 0, [], [], 1), "_unroll_forall() takes at most 5 positional arguments (6 given)"),
    ],
)
def test_argument_checks(data, call, message):
    with pytest.raises(TypeError) as info:
        call(data)
    assert str(info.value) == message


def test_worker_leaves_the_callers_working_list_alone(data):
    expanded, indices = [], ["untouched"]
    assert _unroll_forall([(element("i", 2), TRUE)], data, 0, expanded, indices) is None
    assert expanded == [[0], [1]] and indices == ["untouched"]


def test_worker_by_keyword(data):
    expanded = []
    assert _unroll_forall(forall=[(element("i", 2), TRUE)], data=data, expanded_values=expanded) is None
    assert expanded == [[0], [1]]


# ---------------------------------------------------------------------------
# constraint_substitute and penalty_substitute
# ---------------------------------------------------------------------------

X_I = se.Subscript(x, [se.Element("i", num(0), num(0))])
W_I = se.Subscript(se.Placeholder("w", 1), [se.Element("i", num(0), num(0))])


def constraint(name, left, right, forall=(), kind=se.ConstraintKind.LESSTHANEQUAL):
    return Constraint(name, se.ConstraintCondition(left, right, kind=kind), list(forall))


def test_constraint_without_forall_has_one_row(data):
    var_map = registry()
    rows = constraint_substitute(constraint("c", se.Subscript(x, [num(1)]), num(1)), data, var_map)
    assert list(rows) == [()] and poly(rows[()]) == ({(0,): 1}, -1)
    assert data.indices == {}


def test_constraint_rows_follow_the_forall(data):
    var_map = registry()
    rows = constraint_substitute(constraint("c", X_I, num(1), [(element("i", 3), TRUE)]), data, var_map)
    assert list(rows) == [(0,), (1,), (2,)]
    assert [poly(r) for r in rows.values()] == [({(k,): 1}, -1) for k in range(3)]
    assert var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}
    assert data.indices == {"i": 2}


def test_swapped_greater_or_equal_row_is_right_minus_left(data):
    # The lowering stores x[i] >= w[i] as w[i] <= x[i].
    rows = constraint_substitute(constraint("c", W_I, X_I, [(element("i", 2), TRUE)]), data, registry())
    assert [poly(r) for r in rows.values()] == [({(0,): -1}, 5), ({(1,): -1}, 6)]


def test_forall_admitting_nothing_gives_no_rows(data):
    var_map = registry()
    rows = constraint_substitute(constraint("c", X_I, num(1), [(element("i", 3), ne(num(0), num(0)))]),
                                 data, var_map)
    assert rows == {} and var_map == registry()


@pytest.mark.parametrize(
    "forall, forall_text",
    [([(element("i", 3), TRUE)], "forall={'i': 0}"), ([], "")],
    ids=["forall", "no-forall"],
)
def test_failing_constraint_row_carries_both_prefixes(data, forall, forall_text):
    c = constraint("c", plus(X_I if forall else num(0), MISSING), num(1), forall)
    with pytest.raises(SubstituteError) as info:
        constraint_substitute(c, data, registry())
    outer = info.value
    inner = outer.__context__
    cause = inner.__cause__
    assert str(inner) == f"In constraint `c` {forall_text}: {cause}"
    assert str(outer) == f"In constraint `c`: {inner}"
    assert outer.__cause__ is None and isinstance(cause, SubstituteError)


def test_failing_row_text_lists_every_forall_element(data):
    c = constraint("c", plus(X_I, MISSING), num(1), [(element("i", 3), TRUE), (element("j", 2), TRUE)])
    with pytest.raises(SubstituteError, match=r"^In constraint `c`: In constraint `c` forall=\{'i': 0, 'j': 0\}: "):
        constraint_substitute(c, data, registry())


def test_failing_constraint_forall_gets_the_label_once(data):
    c = constraint("c", X_I, num(1), [(element("i", MISSING), TRUE)])
    with pytest.raises(SubstituteError) as info:
        constraint_substitute(c, data, registry())
    assert str(info.value).startswith("In constraint `c`: in forall: ")
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "forall, forall_text",
    [([(element("i", 3), TRUE)], "forall={'i': 0}"), ([], "")],
    ids=["forall", "no-forall"],
)
def test_failing_penalty_row_is_prefixed_once(data, forall, forall_text):
    with pytest.raises(SubstituteError) as info:
        penalty_substitute(CustomPenalty("p", plus(num(1), MISSING), forall), data, registry())
    cause = info.value.__cause__
    assert isinstance(cause, SubstituteError)
    assert str(info.value) == f"In penalty `p` {forall_text}: {cause}"


def test_failing_penalty_forall_has_no_label(data):
    with pytest.raises(SubstituteError) as info:
        penalty_substitute(CustomPenalty("p", num(1), [(element("i", MISSING), TRUE)]), data, registry())
    assert str(info.value).startswith("in forall: ")


def test_other_errors_of_a_row_pass_unchanged(data):
    unbound = se.Subscript(se.Placeholder("w", 1), [se.Element("k", num(0), num(0))])
    with pytest.raises(KeyError) as info:
        constraint_substitute(constraint("c", X_I, unbound, [(element("i", 2), TRUE)]), data, registry())
    assert info.value.args == ("k",) and info.value.__context__ is None


def test_registrations_of_earlier_rows_stay_after_a_failing_row(data):
    var_map = registry()
    short = se.Subscript(se.Placeholder("v", 1), [se.Element("i", num(0), num(0))])
    data.instance["v"] = [1]
    with pytest.raises(SubstituteError, match=r"forall=\{'i': 1\}"):
        constraint_substitute(constraint("c", X_I, short, [(element("i", 2), TRUE)]), data, var_map)
    assert var_map.var_map == {"x": {(0,): 0, (1,): 1}}


def test_penalty_rows(data):
    rows = penalty_substitute(CustomPenalty("p", se.MultipleOperator([W_I, X_I], kind=se.MultipleOpeKind.MUL),
                                            [(element("i", 2, start=1), TRUE)]), data, registry())
    assert list(rows) == [(1,)] and poly(rows[(1,)]) == ({(0,): 6}, 0)


def test_expansion_argument_count(data):
    with pytest.raises(TypeError, match=r"^constraint_substitute\(\) takes exactly 3 positional arguments \(2 given\)$"):
        constraint_substitute(constraint("c", num(0), num(0)), data)


class EvenOnly(se.SubstitutableCondition):
    """A condition of the caller's own: true for even values of i."""

    def substitute(self, var_map, instance_data):
        return instance_data.indices["i"] % 2 == 0


class ScaledByI(se.Number):
    """A node of the caller's own: its value times the current i."""

    calls = 0

    def _substitute(self, var_map, instance_data):
        ScaledByI.calls += 1
        return se.Number(self.value * instance_data.indices["i"]).substitute(var_map, instance_data)


def test_nodes_and_conditions_of_the_callers_own_classes(data):
    forall = [(element("i", 5), EvenOnly())]
    assert unroll_forall(forall, data) == [[0], [2], [4]]
    ScaledByI.calls = 0
    y_i = se.Subscript(se.DecisionVariable.create_binaryvar("y", (num(5),)), [se.Element("i", num(0), num(0))])
    rows = constraint_substitute(constraint("c", y_i, ScaledByI(3), forall), data, registry())
    assert [poly(r) for r in rows.values()] == [({(0,): 1}, 0), ({(1,): 1}, -6), ({(2,): 1}, -12)]
    penalty = penalty_substitute(CustomPenalty("p", ScaledByI(2), forall), data, registry())
    assert [poly(r) for r in penalty.values()] == [({}, 0), ({}, 4), ({}, 8)]
    assert ScaledByI.calls == 6
