"""The module `variable`: elements, placeholders, decision variables, subscripts and array lengths."""

import numpy as np
import pytest

from helpers import data, everything, node, plus, registry, subs
from helpers import element as el
from zentara_transpiler.core import IntegerBound
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.core.substitute.substitutable_expr import variable
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
P = se.Placeholder
DV = se.DecisionVariable
BINARY, INTEGER, CONTINUOUS = se.DecisionVarKind.BINARY, se.DecisionVarKind.INTEGER, se.DecisionVarKind.CONTINUOUS
ADD, MUL = se.MultipleOpeKind.ADD, se.MultipleOpeKind.MUL


def minus(operand):
    """-operand: its terms cancel those of `operand` to zero coefficients."""
    return se.MultipleOperator([N(-1), operand], kind=se.MultipleOpeKind.MUL)


class RecordingData:
    """Instance data that records how the nodes call it."""

    def __init__(self, indices=None):
        self.calls = []
        self.indices = indices or {}
        self.fixed_variables = {}

    def get_value(self, *args, **kwargs):
        self.calls.append(("get_value", args, kwargs))
        return 1

    def get_length(self, *args, **kwargs):
        self.calls.append(("get_length", args, kwargs))
        return 5


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, arg, expected, got",
    [
        (lambda: variable.Variable(1, 0), "name", "str", "int"),
        (lambda: variable.Variable("v", True), "ndim", "int", "bool"),
        (lambda: P("p", True), "ndim", "int", "bool"),
        (lambda: P("p", 2.0), "ndim", "int", "float"),
        (lambda: P("p", None), "ndim", "int", "NoneType"),
        (lambda: P(None, None), "name", "str", "NoneType"),
        (lambda: P(type("S", (str,), {})("p"), 1), "name", "str", "S"),
        (lambda: se.Element(None, N(0), N(1)), "name", "str", "NoneType"),
        (lambda: DV.create_binaryvar("x", []), "shape", "tuple", "list"),
        (lambda: DV.create_binaryvar(1, []), "name", "str", "int"),
        (lambda: DV.create_intvar("x", [], N(0), N(1)), "shape", "tuple", "list"),
        (lambda: DV.create_contvar(b"x", (), N(0), N(1)), "name", "str", "bytes"),
        (lambda: DV("x", [], BINARY, N(0), N(1)), "shape", "tuple", "list"),
        (lambda: se.Subscript(P("p", 1), ()), "subscripts", "list", "tuple"),
        (lambda: se.Subscript(P("p", 1), type("L", (list,), {})()), "subscripts", "list", "L"),
        (lambda: se.ArrayLength(P("p", 1), True), "axis", "int", "bool"),
        (lambda: se.ArrayLength(P("p", 1), np.int64(0)), "axis", "int", "numpy.int64"),
        (lambda: se.ArrayLength(P("p", 1), None), "axis", "int", "NoneType"),
    ],
)
def test_argument_type_checks(build, arg, expected, got):
    with pytest.raises(TypeError) as info:
        build()
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    "cls, args",
    [(se.Element, (None, N(0), N(1))), (DV, ("x", [], BINARY, N(0), N(1))), (P, ("p", 1.0)),
     (se.Subscript, (P("p", 1), ())), (se.ArrayLength, (P("p", 1), False))],
)
def test_a_failing_construction_sets_no_field(cls, args):
    node = cls.__new__(cls)
    with pytest.raises(TypeError):
        node.__init__(*args)
    assert vars(node) == {}


@pytest.mark.parametrize(
    "node, fields",
    [
        (variable.Variable("v", 2), ["name", "ndim"]),
        (se.Element("i", start=N(0), end=N(1)), ["start", "end", "name", "ndim"]),
        (P("p", 1), ["name", "ndim"]),
        (DV.create_binaryvar("x", ()), ["shape", "kind", "lower", "upper", "name", "ndim"]),
        (se.Subscript(P("p", 1), []), ["variable", "subscripts"]),
        (se.ArrayLength(P("p", 1), 0), ["array", "axis"]),
    ],
)
def test_fields_are_plain_attributes_set_in_order(node, fields):
    assert list(vars(node)) == fields


def test_element_and_placeholder_fields():
    start, end = N(0), N(3)
    i = se.Element("i", start=start, end=end)
    assert (i.name, i.start, i.end, i.ndim) == ("i", start, end, 1)
    assert (P("w", 2).name, P("w", 2).ndim) == ("w", 2)
    subscripts = [i]
    s = se.Subscript(P("w", 1), subscripts)
    assert s.subscripts is subscripts


def test_decision_variable_factories():
    n = P("n", 0)
    x = DV.create_binaryvar("x", (n, N(2)))
    assert (type(x), x.name, x.kind, x.ndim, x.shape[0]) == (DV, "x", BINARY, 2, n)
    assert type(x.lower) is N and type(x.upper) is N and (x.lower.value, x.upper.value) == (0, 1)
    assert x.lower is not DV.create_binaryvar("x", ()).lower
    lo, hi = N(-1), P("hi", 0)
    y = DV.create_intvar("y", (), lower=lo, upper=hi)
    assert (y.kind, y.lower, y.upper, y.ndim) == (INTEGER, lo, hi, 0)
    c = DV.create_contvar(name="c", shape=(), lower=lo, upper=hi)
    assert c.kind == CONTINUOUS

    class Mine(DV):
        pass

    assert type(Mine.create_binaryvar("m", ())) is Mine and type(Mine.create_intvar("m", (), lo, hi)) is Mine


def test_decision_var_kind():
    assert [(m.name, m.value) for m in se.DecisionVarKind] == [("BINARY", 1), ("INTEGER", 2), ("CONTINUOUS", 3)]
    assert BINARY != 1


# ---------------------------------------------------------------------------
# Text forms and extract
# ---------------------------------------------------------------------------


def test_text_forms():
    i, j = el("i", 0, 2), el("j", 0, 2)
    assert str(P("w", 2)) == "w" and str(i) == "i" and str(DV.create_binaryvar("x", ())) == "x"
    assert str(se.Subscript(DV.create_binaryvar("x", ()), [i, j])) == "x[i, j]"
    assert str(se.Subscript(P("w", 1), [plus(i, N(1))])) == "w[(i + 1)]"


def test_a_name_replaced_by_a_non_text_is_refused_by_str():
    p = P("w", 0)
    p.name = 3
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        str(p)


def test_element_extract_in_pre_order_with_duplicates():
    bound = N(2)
    i = se.Element("i", start=bound, end=bound)
    assert i.extract(everything) == [i, bound, bound]
    assert i.extract(lambda n: n is bound) == [bound, bound]


@pytest.mark.parametrize("answer, found", [(1, True), ([], False), ("", False), ([0], True)])
def test_extract_decides_by_truth(answer, found):
    p = P("w", 0)
    assert p.extract(lambda n: answer) == ([p] if found else [])


def test_decision_variable_extract_searches_its_bounds_not_its_shape():
    n, lo, hi = P("n", 0), P("lo", 0), P("hi", 0)
    y = DV.create_intvar("y", (n,), lower=lo, upper=hi)
    assert y.extract(everything) == [y, lo, hi]
    assert y.extract(lambda node: isinstance(node, P)) == [lo, hi]


def test_subscript_and_array_length_extract():
    p, q = P("p", 2), P("q", 0)
    s = se.Subscript(p, [q, plus(q, N(1))])
    is_placeholder = lambda node: isinstance(node, P)  # noqa: E731
    assert s.extract(is_placeholder) == [p, q, q]
    assert s.extract(everything)[:3] == [s, p, q]
    length = se.ArrayLength(s, 1)
    assert length.extract(is_placeholder) == [p, q, q]
    assert se.ArrayLength(p, 0).extract(everything)[1] is p


# ---------------------------------------------------------------------------
# Element and placeholder substitution
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (0, 3, [0, 1, 2]),
        (2, 2, []),
        (3, 1, []),
        (0.9, 2.5, [0, 1]),
        (-1.5, 1, [-1, 0]),
        (np.int64(1), np.float64(3.7), [1, 2]),
        (True, 3, [1, 2]),
    ],
)
def test_get_index_values(start, end, expected):
    values = el("i", start, end).get_index_values(registry(), data())
    assert type(values) is range and list(values) == expected


def test_get_index_values_runs_up_to_an_array_length():
    i = se.Element("i", start=N(0), end=se.ArrayLength(P("w", 2), axis=0))
    assert i.get_index_values(registry(), data({"w": [[1], [2], [3]]})) == range(3)


def test_get_index_values_follows_an_outer_element_and_registers_in_the_given_registry():
    k = el("k", 0, 1)
    x = DV.create_binaryvar("x", ())
    j = se.Element("j", start=se.MultipleOperator([x, N(0)], kind=MUL), end=k)
    r, d = registry(), data(indices={"k": 2})
    assert j.get_index_values(r, d) == range(0, 2)
    d.indices["k"] = 4
    assert j.get_index_values(var_map=r, instance_data=d) == range(0, 4)
    assert r.var_map == {"x": {(): 0}}


@pytest.mark.parametrize(
    "bound, error",
    [(float("nan"), ValueError), (float("inf"), OverflowError), ("a", SubstituteError), ("3", SubstituteError),
     (None, SubstituteError)],
)
def test_get_index_values_refuses_bounds_that_are_no_integers(bound, error):
    with pytest.raises(error):
        el("i", 0, bound).get_index_values(registry(), data())


def test_element_substitutes_to_its_current_value():
    r = registry()
    d = data(indices={"i": 2})
    assert subs(el("i", 0, 1), r, d) == ({}, 2)
    assert subs(el("i", 5, 9), r, d) == ({}, 2)  # the binding counts, not the range
    d.indices["i"] = np.int32(7)
    p = el("i", 0, 1).substitute(r, d)
    assert p.constant == 7 and type(p.constant) is np.int32 and p.order == 0
    assert r.var_num == 0


def test_an_element_without_a_value_raises_a_key_error():
    with pytest.raises(KeyError) as info:
        subs(el("i", 0, 1))
    assert info.value.args == ("i",)


def test_placeholder_substitutes_to_its_whole_value():
    w = [[1, 2], [3]]
    arr = np.ones((2, 2))
    r = registry()
    assert subs(P("n", 0), r, data({"n": 4})) == ({}, 4)
    assert subs(P("w", 2), r, data({"w": w}))[1] is w
    assert subs(P("a", 2), r, data({"a": arr}))[1] is arr
    assert r.var_num == 0
    with pytest.raises(SubstituteError, match="`m` has no value"):
        subs(P("m", 0))


def test_indexing_builds_subscripts():
    p, i, j = P("p", 2), el("i", 0, 1), el("j", 0, 1)
    s = p[i]
    assert type(s) is se.Subscript and s.variable is p and s.subscripts == [i]
    assert p.__getitem__(i, j).subscripts == [i, j]
    longer = s[j]
    assert type(longer) is se.Subscript and longer.variable is p and longer.subscripts == [i, j]
    assert s.subscripts == [i]
    assert s.__getitem__(i, j).subscripts == [i, i, j]
    assert p[1, 2].subscripts == [(1, 2)]


# ---------------------------------------------------------------------------
# Decision variables without subscripts
# ---------------------------------------------------------------------------


def test_plain_binary_variable_registers_once():
    r = registry()
    x = DV.create_binaryvar("x", (N(3),))
    for _ in range(2):
        p = x.substitute(r, data())
        assert (p.coeff, p.constant, p.order) == ({(0,): 1}, 0, 1)
    assert r.var_map == {"x": {(): 0}} and r.var_num == 1 and r.integer_bound == {}


def test_plain_integer_variable_stores_its_bounds_at_every_substitution():
    r = registry()
    y = DV.create_intvar("y", (), lower=el("i", 0, 1), upper=N(5))
    d = data(indices={"i": 1})
    assert subs(y, r, d) == ({(0,): 1}, 0)
    assert r.integer_bound == {"y": {(): IntegerBound(lower=1, upper=5)}}
    d.indices["i"] = 3
    assert subs(y, r, d) == ({(0,): 1}, 0)
    assert r.integer_bound == {"y": {(): IntegerBound(lower=3, upper=5)}} and r.var_num == 1
    assert type(r.integer_bound["y"][()].lower) is int


def test_integer_bounds_inside_one_reduction():
    # A plain variable stores its bounds at every use, a subscripted instance at its first.
    i = el("i", 0, 3)
    plain = DV.create_intvar("z", (), lower=i, upper=N(9))
    indexed = DV.create_intvar("y", (N(1),), lower=N(0), upper=plus(i, N(1)))
    r = registry()
    node = se.ReductionNode(index=i, condition=se.TrueCondition(), operand=plus(plain, se.Subscript(indexed, [N(0)])),
                            kind=se.ReductionOpeKind.SUM)
    assert subs(node, r) == ({(0,): 3, (1,): 3}, 0)
    assert r.integer_bound["z"][()] == IntegerBound(lower=2, upper=9)
    assert r.integer_bound["y"][(0,)].upper == 1


def test_integer_bounds_register_their_variables_first():
    r = registry()
    x = DV.create_binaryvar("x", ())
    w = DV.create_binaryvar("w", ())
    y = DV.create_intvar("y", (), lower=plus(x, minus(x), N(1)), upper=plus(w, minus(w), N(4)))
    assert subs(y, r) == ({(2,): 1}, 0)
    assert r.var_map == {"x": {(): 0}, "w": {(): 1}, "y": {(): 2}}
    assert r.integer_bound == {"y": {(): IntegerBound(lower=1, upper=4)}}
    z = DV.create_intvar("z", (), lower=N(0), upper=plus(w, N(4)))
    with pytest.raises(SubstituteError, match=r"^The bound of an integer variable works on constants, but `\(w \+ 4\)`"):
        subs(z, r)


@pytest.mark.parametrize("kind", [BINARY, INTEGER, CONTINUOUS, 2])
def test_a_fixed_plain_variable_is_its_value_whatever_its_kind(kind):
    r = registry()
    value = np.float64(2.5)
    node = DV("v", (), kind, P("missing", 0), P("missing", 0))
    p = node.substitute(r, data(fixed={"v": {(): value, (1,): 9}}))
    assert p.coeff == {} and p.constant is value and p.order == 0
    assert r.var_num == 0


def test_a_fixed_name_without_the_empty_tuple_raises_a_key_error():
    with pytest.raises(KeyError) as info:
        subs(DV.create_binaryvar("v", ()), instance_data=data(fixed={"v": {(0,): 1}}))
    assert info.value.args == ((),)


@pytest.mark.parametrize(
    "kind, message",
    [(CONTINUOUS, "Continuous variables are not supported yet."), (2, "Unknown decision variable kind."),
     (se.UnaryOpeKind.FLOOR, "Unknown decision variable kind.")],
)
def test_unsupported_kinds_of_plain_variables(kind, message):
    r = registry()
    with pytest.raises(SubstituteError) as info:
        subs(DV("v", (), kind, N(0), N(1)), r)
    assert str(info.value) == message and r.var_num == 0


def test_binary_bounds_are_never_substituted():
    broken = P("missing", 0)
    assert subs(DV("b", (), BINARY, broken, broken)) == ({(0,): 1}, 0)


# ---------------------------------------------------------------------------
# Subscripts
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "subscript, expected",
    [(N(2.9), (2,)), (N(-0.5), (0,)), (N(np.float32(1.5)), (1,)), (N(np.int8(3)), (3,)), (N(True), (1,))],
)
def test_subscripts_are_truncated_to_ints(subscript, expected):
    r = registry()
    x = DV.create_binaryvar("x", (N(5),))
    assert subs(se.Subscript(x, [subscript]), r) == ({(0,): 1}, 0)
    assert list(r.var_map["x"]) == [expected] and type(next(iter(r.var_map["x"]))[0]) is int


def test_subscripted_binary_instances():
    r = registry()
    x = DV.create_binaryvar("x", (N(3), N(3)))
    d = data(indices={"i": 1})
    i = el("i", 0, 3)
    assert subs(se.Subscript(x, [i, N(0)]), r, d) == ({(0,): 1}, 0)
    assert subs(se.Subscript(x, [N(1), N(0)]), r, d) == ({(0,): 1}, 0)
    d.indices["i"] = 2
    assert subs(se.Subscript(x, [i, N(0)]), r, d) == ({(1,): 1}, 0)
    assert r.var_map == {"x": {(1, 0): 0, (2, 0): 1}}


def test_subscripted_fixed_instances():
    c = DV.create_contvar("c", (N(2),), N(0), N(1))
    d = data(fixed={"c": {(1,): np.int64(4)}})
    p = se.Subscript(c, [N(1)]).substitute(registry(), d)
    assert p.coeff == {} and p.constant == 4 and type(p.constant) is np.int64
    with pytest.raises(SubstituteError, match=r"^Unknown decision variable kind\.$"):
        subs(se.Subscript(c, [N(0)]), instance_data=d)
    x = DV.create_binaryvar("x", (N(2),))
    r = registry()
    assert subs(se.Subscript(x, [N(0)]), r, data(fixed={"x": {(1,): 1}})) == ({(0,): 1}, 0)
    assert r.var_map == {"x": {(0,): 0}}


@pytest.mark.parametrize("kind", [CONTINUOUS, 1, "BINARY"])
def test_subscripted_variables_of_other_kinds_are_refused(kind):
    with pytest.raises(SubstituteError, match=r"^Unknown decision variable kind\.$"):
        subs(se.Subscript(DV("v", (N(2),), kind, N(0), N(1)), [N(0)]))


def test_scalar_integer_bounds_reach_the_registry_as_zero_dimensional_arrays():
    r = registry()
    y = DV.create_intvar("y", (N(2),), lower=N(0), upper=N(10))
    subs(se.Subscript(y, [N(1)]), r)
    bound = r.integer_bound["y"][(1,)]
    assert type(bound.lower) is np.ndarray and bound.lower.ndim == 0 and bound.lower == 0
    assert type(bound.upper) is np.ndarray and bound.upper.ndim == 0 and bound.upper == 10


def test_array_integer_bounds_reach_the_registry_as_their_entries():
    r = registry()
    y = DV.create_intvar("y", (N(2), N(2)), lower=P("lo", 2), upper=P("hi", 2))
    d = data({"lo": [[1, 2], [3, 4]], "hi": np.array([[5, 6], [7, 8]], dtype=np.int32)})
    subs(se.Subscript(y, [N(1), N(0)]), r, d)
    bound = r.integer_bound["y"][(1, 0)]
    assert bound.lower == 3 and isinstance(bound.lower, np.integer)
    assert bound.upper == 7 and type(bound.upper) is np.int32


def test_a_known_integer_instance_keeps_its_index_and_first_bounds():
    r = registry()
    y = DV.create_intvar("y", (N(2),), lower=P("lo", 1), upper=N(9))
    d = data({"lo": [1, 2]})
    subs(se.Subscript(y, [N(1)]), r, d)
    d.instance["lo"] = None  # would fail if the bounds were substituted again
    assert subs(se.Subscript(y, [N(1)]), r, d) == ({(0,): 1}, 0)
    assert r.integer_bound["y"][(1,)].lower == 2 and r.var_num == 1


def test_registration_order_of_a_subscript():
    r = registry()
    s = DV.create_binaryvar("s", ())
    lo = DV.create_binaryvar("lo", ())
    hi = DV.create_binaryvar("hi", ())
    y = DV.create_intvar("y", (N(3),), lower=plus(lo, minus(lo), N(0)), upper=plus(hi, minus(hi), N(2)))
    node = se.Subscript(y, [plus(s, minus(s), N(1))])
    assert subs(node, r) == ({(3,): 1}, 0)
    assert r.var_map == {"s": {(): 0}, "lo": {(): 1}, "hi": {(): 2}, "y": {(1,): 3}}


def test_a_placeholder_subscript_is_its_entry():
    r = registry()
    assert subs(se.Subscript(P("w", 2), [N(1), N(0)]), r, data({"w": np.array([[1.5, 2], [3, 4]])})) == ({}, 3.0)
    assert subs(se.Subscript(P("w", 1), [N(1)]), r, data({"w": [[1], [2, 3]]})) == ({}, [2, 3])
    assert subs(se.Subscript(P("n", 0), []), r, data({"n": 4})) == ({}, 4)
    assert r.var_num == 0
    with pytest.raises(SubstituteError, match=r"\(5,\) are out of range for placeholder `w`"):
        subs(se.Subscript(P("w", 1), [N(5)]), instance_data=data({"w": [1, 2]}))


@pytest.mark.parametrize(
    "target",
    [el("i", 0, 1), se.Subscript(P("w", 1), [N(0)]), N(1)],
    ids=["element", "subscript", "number"],
)
def test_a_subscript_of_anything_else_is_refused_after_its_subscripts(target):
    r = registry()
    x = DV.create_binaryvar("x", ())
    with pytest.raises(SubstituteError, match=r"^Unknown variable type\.$"):
        subs(se.Subscript(target, [plus(x, minus(x), N(0))]), r, data(indices={"i": 0}))
    assert r.var_map == {"x": {(): 0}}
    with pytest.raises(SubstituteError, match=r"^A subscript of `.*` works on constants, but `\(x \+ 0\)` holds"):
        subs(se.Subscript(target, [plus(x, N(0))]), r, data(indices={"i": 0}))


# ---------------------------------------------------------------------------
# Array lengths
# ---------------------------------------------------------------------------


def test_array_length_calls_of_the_instance_data():
    d = RecordingData(indices={"i": 3})
    w = P("w", 2)
    assert subs(se.ArrayLength(w, 1), instance_data=d) == ({}, 5)
    i = el("i", 0, 9)
    subs(se.ArrayLength(se.Subscript(w, [i]), 0), instance_data=d)
    x = DV.create_binaryvar("x", (N(3), N(3)))
    subs(se.ArrayLength(se.Subscript(x, [N(2.5)]), 1), instance_data=d)
    assert d.calls == [
        ("get_length", ("w", ()), {"axis": 1}),
        ("get_length", ("w", (3,), 0), {}),
        ("get_length", ("x", (2,), 1), {}),
    ]


def test_array_length_reads_lengths_and_registers_nothing():
    r = registry()
    d = data({"w": [[1, 2, 3], [4, 5]], "a": np.zeros((2, 3, 4))})
    assert subs(se.ArrayLength(P("w", 2), 0), r, d) == ({}, 2)
    assert subs(se.ArrayLength(se.Subscript(P("w", 2), [N(1)]), 0), r, d) == ({}, 2)
    assert subs(se.ArrayLength(P("a", 3), axis=2), r, d) == ({}, 4)
    x = DV.create_binaryvar("x", (N(2),))
    assert subs(se.ArrayLength(se.Subscript(x, [N(1)]), 0), r, data({"x": [[1], [1, 2, 3]]})) == ({}, 3)
    assert r.var_num == 0


@pytest.mark.parametrize("array", [DV.create_binaryvar("x", (N(2),)), el("i", 0, 2), N(3)],
                         ids=["decision-variable", "element", "number"])
def test_array_length_of_anything_else_is_refused(array):
    with pytest.raises(SubstituteError, match=r"^Unknown variable type\.$"):
        subs(se.ArrayLength(array, 0))


def test_array_length_beyond_the_value():
    with pytest.raises(SubstituteError, match="`w` at subscripts \\(\\) has no axis 1"):
        subs(se.ArrayLength(P("w", 1), 1), instance_data=data({"w": [1, 2]}))
