"""Lowering of zentara expressions and conditions into substitutable trees."""

import numpy as np
import pytest

import zentara as zt
import zentara_transpiler.core.substitute as substitute
from zentara_transpiler.core.substitute import subs_lowering as sl
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.exceptions import SubstituteError

make = sl.make_substitutable
cond = sl.convert_to_subs_condition


# ---------------------------------------------------------------------------
# Pictures of substitutable trees, so that shapes compare with ==
# ---------------------------------------------------------------------------


def kind(node):
    return f"{type(node.kind).__name__}.{node.kind.name}"


def pic(node):
    if isinstance(node, se.Number):
        return node.value
    if isinstance(node, se.Element):
        return ("Element", node.name, pic(node.start), pic(node.end))
    if isinstance(node, se.Placeholder):
        return ("Placeholder", node.name, node.ndim)
    if isinstance(node, se.DecisionVariable):
        return (
            kind(node),
            node.name,
            [pic(s) for s in node.shape],
            pic(node.lower),
            pic(node.upper),
        )
    if isinstance(node, se.Subscript):
        return ("Subscript", pic(node.variable), [pic(s) for s in node.subscripts])
    if isinstance(node, se.ArrayLength):
        return ("ArrayLength", pic(node.array), node.axis)
    if isinstance(node, se.UnaryNode):
        return (kind(node), pic(node.operand))
    if isinstance(node, se.BinaryNode):
        return (kind(node), pic(node.left), pic(node.right))
    if isinstance(node, se.MultipleOperator):
        return (kind(node), [pic(t) for t in node.operands])
    if isinstance(node, se.ReductionNode):
        return (kind(node), pic(node.index), pic(node.condition), pic(node.operand))
    if isinstance(node, se.TrueCondition):
        return "True"
    if isinstance(node, (se.ConstraintCondition, se.OtherConstraintCondition)):
        return (kind(node), pic(node.left), pic(node.right))
    if isinstance(node, se.ConditionOperator):
        return (kind(node), [pic(t) for t in node.terms])
    raise AssertionError(f"not a substitutable node: {node!r}")


def P(name, ndim=0):
    return ("Placeholder", name, ndim)


def El(name, start, end):
    return ("Element", name, start, end)


def Sub(variable, *subscripts):
    return ("Subscript", variable, list(subscripts))


def Len(array, axis):
    return ("ArrayLength", array, axis)


def Multi(k, *operands):
    return (f"MultipleOpeKind.{k}", list(operands))


def Un(k, operand):
    return (f"UnaryOpeKind.{k}", operand)


def Bin(k, left, right):
    return (f"BinaryOpeKind.{k}", left, right)


def Red(k, index, condition, operand):
    return (f"ReductionOpeKind.{k}", index, condition, operand)


def Cmp(k, left, right):
    return (f"ConstraintKind.{k}", left, right)


def Other(k, left, right):
    return (f"OtherConstraintKind.{k}", left, right)


def Logic(k, *terms):
    return (f"ConditionOperatorKind.{k}", list(terms))


def Bvar(name, *shape):
    return ("DecisionVarKind.BINARY", name, list(shape), 0, 1)


# ---------------------------------------------------------------------------
# A small model
# ---------------------------------------------------------------------------

a, b, c, n = (zt.Placeholder(name) for name in "abcn")
d = zt.Placeholder("d", ndim=1)
E = zt.Placeholder("E", ndim=2)
F = zt.Placeholder("F", ndim=3)
x = zt.BinaryVar("x", shape=(n,))
i = zt.Element("i", (a, b))  # over a range
j = zt.Element("j", n)  # up to a scalar bound
k = zt.Element("k", d)  # over the entries of an array
r = zt.Element("r", E)  # over the rows of a matrix (ndim 1)

A, B, C, N, D, EE, FF = P("a"), P("b"), P("c"), P("n"), P("d", 1), P("E", 2), P("F", 3)
X = Bvar("x", N)
I = El("i", A, B)
J = El("j", 0, N)
K = El("k", 0, Len(D, 0))
R = El("r", 0, Len(EE, 0))


# ---------------------------------------------------------------------------
# Tree shapes
# ---------------------------------------------------------------------------

EXPRESSIONS = [
    pytest.param(zt.NumberLit(2.5), 2.5, id="number"),
    pytest.param(d, D, id="placeholder"),
    pytest.param(a + b + c, Multi("ADD", Multi("ADD", A, B), C), id="left-deep-sum"),
    pytest.param(zt.AddOp([a, b, c]), Multi("ADD", A, B, C), id="flat-sum"),
    pytest.param(a - b, Multi("ADD", A, Multi("MUL", -1, B)), id="difference"),
    pytest.param(a * b, Multi("MUL", A, B), id="product"),
    pytest.param(zt.max(a, b, 3), Multi("MAX", A, B, 3), id="max"),
    pytest.param(zt.min(a, b), Multi("MIN", A, B), id="min"),
    pytest.param(zt.AddOp([]), Multi("ADD"), id="no-terms"),
    pytest.param(zt.ln(a), Un("LN", A), id="ln"),
    pytest.param(zt.log2(a), Un("LOG2", A), id="log2"),
    pytest.param(zt.log10(a), Un("LOG10", A), id="log10"),
    pytest.param(zt.ceil(a), Un("CEIL", A), id="ceil"),
    pytest.param(zt.floor(a), Un("FLOOR", A), id="floor"),
    pytest.param(zt.abs(a), Un("ABS", A), id="abs"),
    pytest.param(a % 3, Bin("MOD", A, 3), id="mod"),
    pytest.param(a**2, Bin("POW", A, 2), id="pow"),
    pytest.param(a / b, Multi("MUL", A, Bin("POW", B, -1)), id="division"),
    pytest.param(i, I, id="element-over-range"),
    pytest.param(j, J, id="element-up-to-scalar"),
    pytest.param(k, Sub(D, K), id="element-over-array"),
    pytest.param(x, X, id="binary-var"),
    pytest.param(zt.BinaryVar("z"), Bvar("z"), id="scalar-binary-var"),
    pytest.param(
        zt.IntegerVar("y", shape=(n, 2), lower_bound=a, upper_bound=d[0]),
        ("DecisionVarKind.INTEGER", "y", [N, 2], A, Sub(D, 0)),
        id="integer-var",
    ),
    pytest.param(x[i], Sub(X, I), id="subscript"),
    pytest.param(E[i, j], Sub(EE, I, J), id="two-subscripts"),
    pytest.param(
        zt.Subscript(zt.Subscript(E, [i]), [j]), Sub(EE, I, J), id="subscript-of-subscript"
    ),
    pytest.param(
        zt.Subscript(zt.Subscript(zt.Subscript(F, [i]), [j]), [k]),
        Sub(FF, I, J, Sub(D, K)),
        id="three-levels-fold",
    ),
    pytest.param(r[j], Sub(EE, R, J), id="subscript-of-array-element"),
    pytest.param(zt.Subscript(d, []), Sub(D), id="no-subscripts"),
    pytest.param(zt.Subscript(k, []), Sub(D, K), id="no-subscripts-over-subscript"),
    pytest.param(d.len_at(0), Len(D, 0), id="length"),
    pytest.param(E.len_at(1), Len(EE, 1), id="length-axis-1"),
    pytest.param(E[i].len_at(0), Len(Sub(EE, I), 0), id="length-of-subscript"),
    pytest.param(x.len_at(0), Len(X, 0), id="length-of-decision-var"),
    pytest.param(zt.sum(i, x[i]), Red("SUM", I, "True", Sub(X, I)), id="sum"),
    pytest.param(
        zt.prod(j, a, j != 2), Red("PROD", J, Other("NOTEQUAL", J, 2), A), id="prod-with-condition"
    ),
    pytest.param(zt.sum(k, k), Red("SUM", K, "True", Sub(D, K)), id="sum-over-array"),
]


@pytest.mark.parametrize("expr, expected", EXPRESSIONS)
def test_expression_lowers_to_tree(expr, expected):
    el_map = {}
    result = make(expr, el_map)
    assert type(result) is tuple and len(result) == 2
    node, back = result
    assert back is el_map
    assert pic(node) == expected


CONDITIONS = [
    pytest.param(None, "True", id="absent"),
    pytest.param(a == b, Cmp("EQUAL", A, B), id="eq"),
    pytest.param(a <= b, Cmp("LESSTHANEQUAL", A, B), id="le"),
    pytest.param(a >= b, Cmp("LESSTHANEQUAL", B, A), id="ge-exchanged"),
    pytest.param(zt.EqualOp(1, x[0]), Cmp("EQUAL", 1, Sub(X, 0)), id="literal-left-kept"),
    pytest.param(a != b, Other("NOTEQUAL", A, B), id="ne"),
    pytest.param(a < b, Other("LESSTHAN", A, B), id="lt"),
    pytest.param(a > b, Other("LESSTHAN", B, A), id="gt-exchanged"),
    pytest.param(
        (a == b) & (a < b), Logic("AND", Cmp("EQUAL", A, B), Other("LESSTHAN", A, B)), id="and"
    ),
    pytest.param(
        (a == b) | (a < b), Logic("OR", Cmp("EQUAL", A, B), Other("LESSTHAN", A, B)), id="or"
    ),
    pytest.param(
        (a == b) ^ (a < b), Logic("XOR", Cmp("EQUAL", A, B), Other("LESSTHAN", A, B)), id="xor"
    ),
    pytest.param(
        zt.AndOp([zt.OrOp([a == b, a < b]), a != b]),
        Logic(
            "AND", Logic("OR", Cmp("EQUAL", A, B), Other("LESSTHAN", A, B)), Other("NOTEQUAL", A, B)
        ),
        id="nested",
    ),
    pytest.param(zt.OrOp([]), Logic("OR"), id="no-terms"),
    pytest.param(
        zt.XorOp([None, a < b]), Logic("XOR", "True", Other("LESSTHAN", A, B)), id="absent-term"
    ),
]


@pytest.mark.parametrize("condition, expected", CONDITIONS)
def test_condition_lowers_to_tree(condition, expected):
    el_map = {}
    result = cond(condition, el_map)
    assert type(result) is tuple and len(result) == 2
    node, back = result
    assert back is el_map
    assert pic(node) == expected


def test_operand_lists_are_new_lists():
    terms_expr = zt.AddOp([a, b])
    node, _ = make(terms_expr, {})
    assert node.operands is not terms_expr.terms
    logical = zt.AndOp([a == b])
    node, _ = cond(logical, {})
    assert node.terms is not logical.terms


def test_every_occurrence_builds_new_nodes():
    first, _ = make(x, {})
    second, _ = make(x, {})
    assert first is not second and pic(first) == pic(second)


def test_left_deep_chain_beyond_the_recursion_limit():
    # `a + a + ... + a` nests one AddOp per term; a model of many terms must
    # lower without hitting the interpreter's recursion limit.
    depth = 20_000
    expr = a
    for _ in range(depth):
        expr = expr + a
    node, _ = make(expr, {})
    levels = 0
    while isinstance(node, se.MultipleOperator):
        node = node.operands[0]
        levels += 1
    assert levels == depth and pic(node) == A


# ---------------------------------------------------------------------------
# Order of child conversions, seen through the element map
# ---------------------------------------------------------------------------

# Elements over ranges; the map keeps the order in which names first enter it.
p, q, s = (zt.Element(name, (0, 5)) for name in "pqs")
W = zt.BinaryVar("w", shape=(s, s))


@pytest.mark.parametrize(
    "convert, expr, order",
    [
        pytest.param(make, zt.AddOp([q, p, s]), "qps", id="terms-in-order"),
        pytest.param(make, zt.ModOp(q, p), "qp", id="mod-left-then-right"),
        pytest.param(make, zt.PowOp(q, p), "qp", id="pow-base-then-exponent"),
        pytest.param(make, zt.Subscript(W, [q, p]), "qps", id="subscripts-before-variable"),
        pytest.param(
            make,
            zt.IntegerVar("y", shape=(s,), lower_bound=q, upper_bound=p),
            "sqp",
            id="shape-lower-upper",
        ),
        pytest.param(make, zt.sum(q, p, s == 0), "qps", id="index-operand-condition"),
        pytest.param(make, zt.Element("t", (q, p)), "qpt", id="range-start-end-then-own"),
        pytest.param(make, zt.Element("t", zt.Subscript(E, [q])), "qt", id="array-then-own"),
        pytest.param(cond, s >= q, "sq", id="ge-written-left-first"),
        pytest.param(cond, s > q, "sq", id="gt-written-left-first"),
        pytest.param(cond, zt.AndOp([p == 0, q == 0]), "pq", id="logical-terms-in-order"),
    ],
)
def test_children_are_lowered_in_order(convert, expr, order):
    el_map = {}
    convert(expr, el_map)
    assert "".join(el_map) == order


# ---------------------------------------------------------------------------
# Element map rules
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("element", [i, j], ids=["range", "scalar"])
def test_range_and_scalar_elements_replace_their_entry(element):
    el_map = {}
    first, _ = make(element, el_map)
    second, _ = make(element, el_map)
    assert first is not second
    assert el_map == {element.name: second}


def test_array_element_first_writer_wins():
    el_map = {}
    make(k, el_map)
    entry = el_map["k"]
    other, _ = make(zt.Element("k", zt.Placeholder("G", ndim=1)), el_map)
    assert pic(other) == Sub(P("G", 1), K)
    assert other.subscripts[-1] is entry and el_map == {"k": entry}


def test_array_element_reuses_an_entry_of_a_range_element():
    el_map = {}
    make(zt.Element("k", (a, b)), el_map)
    entry = el_map["k"]
    node, _ = make(k, el_map)
    assert pic(node) == Sub(D, El("k", A, B))
    assert node.subscripts[0] is entry and el_map == {"k": entry}


@pytest.mark.parametrize(
    "later, expected",
    [(zt.Element("k", n), El("k", 0, N)), (zt.Element("k", (a, b)), El("k", A, B))],
)
def test_range_and_scalar_elements_replace_an_array_entry(later, expected):
    el_map = {}
    make(k, el_map)
    node, _ = make(later, el_map)
    assert el_map["k"] is node and pic(node) == expected


def test_element_over_an_element_over_an_array():
    el_map = {}
    node, _ = make(zt.Element("t", r), el_map)
    T = El("t", 0, Len(Sub(EE, R), 0))
    assert pic(node) == Sub(EE, R, T)
    assert list(el_map) == ["r", "t"]
    assert pic(el_map["t"]) == T


def test_reduction_index_is_the_map_entry():
    el_map = {}
    node, _ = make(zt.sum(i, a), el_map)
    assert node.index is el_map["i"]
    # Every reference to a range element builds a new one and takes the entry
    # over; the reduction keeps the element of its own index.
    node, _ = make(zt.sum(i, x[i]), el_map)
    assert node.operand.subscripts[0] is el_map["i"]
    assert node.index is not el_map["i"]
    # An array element's entry is shared by every reference.
    node, _ = make(zt.sum(k, k), el_map)
    assert node.index is el_map["k"] and node.operand.subscripts[0] is node.index


def test_nested_reductions_over_one_name_keep_their_own_index():
    el_map = {}
    inner = zt.sum(zt.Element("i", (0, 5)), a)
    outer, _ = make(zt.sum(zt.Element("i", (0, 3)), inner), el_map)
    assert pic(outer.index) == El("i", 0, 3)
    assert pic(outer.operand.index) == El("i", 0, 5)
    assert el_map["i"] is outer.operand.index


@pytest.mark.parametrize(
    "expr, left_in_map",
    [
        pytest.param(zt.AddOp([i, "u"]), ["i"], id="earlier-term"),
        pytest.param(zt.SumOp(i, "u"), ["i"], id="reduction-index"),
        pytest.param(zt.Subscript(zt.NumberLit(3), [i, j]), ["i", "j"], id="subscripts"),
        pytest.param(
            zt.Element("e", zt.BinaryVar("w", shape=(i,))), ["i"], id="element-over-decision-var"
        ),
        pytest.param(zt.Element("e", (i, "u")), ["i"], id="range-start"),
    ],
)
def test_entries_written_before_a_failure_stay(expr, left_in_map):
    el_map = {}
    with pytest.raises(SubstituteError):
        make(expr, el_map)
    assert list(el_map) == left_in_map


# ---------------------------------------------------------------------------
# Error path
# ---------------------------------------------------------------------------


def fallback(type_text, what="expression"):
    return f"Cannot convert {type_text} to substitutable {what}."


STR = fallback("<class 'str'>")
ERROR_PATHS = [
    pytest.param(make, 3, "3 -> " + fallback("<class 'int'>"), id="plain-int"),
    pytest.param(make, None, "None -> " + fallback("<class 'NoneType'>"), id="none-expression"),
    pytest.param(
        make,
        a == b,
        "a == b -> " + fallback("<class 'zentara.expressions.EqualOp'>"),
        id="condition",
    ),
    pytest.param(cond, 3, "3 -> " + fallback("<class 'int'>", "condition"), id="int-condition"),
    pytest.param(
        cond, True, "True -> " + fallback("<class 'bool'>", "condition"), id="bool-condition"
    ),
    pytest.param(
        cond,
        a + b,
        "a + b -> " + fallback("<class 'zentara.expressions.AddOp'>", "condition"),
        id="expr",
    ),
    pytest.param(make, zt.AddOp([a, "u", "v"]), "a + u + v -> u -> " + STR, id="first-bad-term"),
    pytest.param(make, zt.PowOp("p", "q"), "p ** q -> p -> " + STR, id="base-before-exponent"),
    pytest.param(make, zt.ModOp("p", "q"), "p % q -> p -> " + STR, id="left-before-right"),
    pytest.param(
        make,
        zt.ceil(zt.floor(zt.AddOp([a, "u"]))),
        "ceil(floor(a + u)) -> floor(a + u) -> a + u -> u -> " + STR,
        id="deep",
    ),
    pytest.param(
        make,
        zt.SumOp(i, zt.MulOp([a, "u"])),
        "sum(i, a * u) -> a * u -> u -> " + STR,
        id="reduction",
    ),
    pytest.param(
        make,
        zt.SumOp(i, "p", zt.EqualOp("q", 1)),
        "sum(i, p, q == 1) -> p -> " + STR,
        id="operand-first",
    ),
    pytest.param(
        make,
        zt.SumOp(zt.Element("t", (0, "v")), "p"),
        "sum(t, p) -> t -> v -> " + STR,
        id="index-first",
    ),
    pytest.param(cond, zt.EqualOp("p", "q"), "p == q -> p -> " + STR, id="left-side-first"),
    pytest.param(
        cond, zt.GreaterThanEqualOp("p", "q"), "p >= q -> p -> " + STR, id="ge-written-left-first"
    ),
    pytest.param(
        cond,
        zt.AndOp([a == b, a + b]),
        "(a == b) & a + b -> a + b -> "
        + fallback("<class 'zentara.expressions.AddOp'>", "condition"),
        id="term-is-no-condition",
    ),
    pytest.param(
        cond,
        zt.OrOp(["p", "q"]),
        "p | q -> p -> " + fallback("<class 'str'>", "condition"),
        id="terms",
    ),
    pytest.param(
        cond,
        zt.EqualOp(a == b, c),
        "(a == b) == c -> a == b -> " + fallback("<class 'zentara.expressions.EqualOp'>"),
        id="side-is-condition",
    ),
    pytest.param(
        make,
        zt.Subscript(i, [j]),
        "i[j] -> Error: `Element` is not supported as variable of `Subscript`. Please ask to Korvel team.",
        id="subscripted-range-element",
    ),
    pytest.param(
        make,
        zt.Subscript(zt.NumberLit(3), [j]),
        "3[j] -> Error: `Number` is not supported as variable of `Subscript`. Please ask to Korvel team.",
        id="subscripted-literal",
    ),
    pytest.param(
        make,
        zt.Subscript(a + b, [j]),
        "(a + b)[j] -> Error: `MultipleOperator` is not supported as variable of `Subscript`. "
        "Please ask to Korvel team.",
        id="subscripted-sum",
    ),
    pytest.param(
        make, zt.Subscript("v", ["s"]), "v[s] -> s -> " + STR, id="subscript-before-variable"
    ),
    pytest.param(
        make,
        zt.ArrayLength(i, 0),
        f"i.len_at(0) -> Error: {se.Element} is not supported as array. Please ask to Korvel team.",
        id="length-of-range-element",
    ),
    pytest.param(
        make,
        zt.ArrayLength(zt.NumberLit(1), "z"),
        f"1.len_at(z) -> Error: {se.Number} is not supported as array. Please ask to Korvel team.",
        id="array-before-axis",
    ),
    pytest.param(
        make,
        zt.Element("e", x),
        "e -> Error in Algebric expression conversion. Please check expression or ask to Korvel team.",
        id="element-over-decision-var",
    ),
    pytest.param(
        make,
        zt.BinaryVar("z", shape=(None,)),
        "z -> None -> " + fallback("<class 'NoneType'>"),
        id="shape",
    ),
    pytest.param(
        make,
        zt.IntegerVar("y", shape=("s",), lower_bound=zt.ArrayLength("p", 0), upper_bound=0),
        "y -> s -> " + STR,
        id="shape-before-bounds",
    ),
    pytest.param(
        make,
        zt.IntegerVar("y", lower_bound=zt.ArrayLength("p", 0), upper_bound=zt.ArrayLength("q", 0)),
        "y -> p.len_at(0) -> p -> " + STR,
        id="lower-before-upper",
    ),
]


@pytest.mark.parametrize("convert, expr, message", ERROR_PATHS)
def test_error_carries_the_path_from_the_root(convert, expr, message):
    with pytest.raises(SubstituteError) as info:
        convert(expr, {})
    assert str(info.value) == message


def test_each_level_chains_the_caught_error_as_context_only():
    with pytest.raises(SubstituteError) as info:
        make(zt.SumOp(i, zt.MulOp([a, "u"])), {})
    texts = []
    error = info.value
    while error is not None:
        assert type(error) is SubstituteError
        assert error.__cause__ is None and not error.__suppress_context__
        texts.append(str(error))
        error = error.__context__
    assert texts == [
        "sum(i, a * u) -> a * u -> u -> " + STR,
        "a * u -> u -> " + STR,
        "u -> " + STR,
        STR,
    ]


def test_index_entry_that_is_no_element():
    with pytest.raises(SubstituteError) as info:
        make(zt.sum(k, a), {"k": 5})
    assert (
        str(info.value)
        == "sum(k, a) -> Error: int is not supported as index. Please ask to Korvel team."
    )


def renamed(node, **fields):
    for field, value in fields.items():
        setattr(node, field, value)
    return node


@pytest.mark.parametrize(
    "expr, error, message",
    [
        pytest.param(zt.AddOp([b, zt.SumOp(a, b)]), KeyError, "'a'", id="index-not-in-map"),
        pytest.param(
            zt.AddOp([renamed(zt.Placeholder("p"), name=5)]),
            TypeError,
            "Expected unicode, got int",
            id="ph-name",
        ),
        pytest.param(
            zt.ceil(renamed(zt.Placeholder("p"), ndim=True)),
            TypeError,
            "Expected int, got bool",
            id="ph-ndim",
        ),
        pytest.param(
            zt.ceil(renamed(zt.Placeholder("p"), name=None)),
            TypeError,
            "Argument 'name' has incorrect type (expected str, got NoneType)",
            id="ph-name-none",
        ),
        pytest.param(
            zt.ceil(zt.ArrayLength(d, "z")), TypeError, "Expected int, got str", id="axis"
        ),
        pytest.param(
            zt.ceil(zt.ArrayLength(d, None)),
            TypeError,
            "Argument 'axis' has incorrect type (expected int, got NoneType)",
            id="axis-none",
        ),
        pytest.param(
            zt.ceil(renamed(zt.BinaryVar("v"), name=3)),
            TypeError,
            "Expected unicode, got int",
            id="var-name",
        ),
        pytest.param(
            zt.ceil(object.__new__(zt.AddOp)),
            AttributeError,
            "'AddOp' object has no attribute 'terms'",
            id="attr",
        ),
    ],
)
def test_other_errors_pass_without_path(expr, error, message):
    with pytest.raises(error) as info:
        make(expr, {})
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__context__ is None


# ---------------------------------------------------------------------------
# Module-level names are looked up at every call
# ---------------------------------------------------------------------------


class Boom(SubstituteError):
    pass


def test_substitute_error_subclass_from_the_dispatcher_is_wrapped(monkeypatch):
    raised = Boom("inner")

    def dispatcher(expr, el_map):
        raise raised

    monkeypatch.setattr(sl, "_make_substitutable", dispatcher)
    with pytest.raises(SubstituteError) as info:
        make(a, {})
    assert type(info.value) is SubstituteError
    assert str(info.value) == "a -> inner"
    assert info.value.__context__ is raised and info.value.__cause__ is None


def test_other_errors_from_the_dispatcher_pass_unchanged(monkeypatch):
    raised = KeyError("k")

    def dispatcher(expr, el_map):
        raise raised

    monkeypatch.setattr(sl, "_convert_to_subs_condition", dispatcher)
    with pytest.raises(KeyError) as info:
        cond(None, {})
    assert info.value is raised


def test_dispatcher_result_must_be_a_tuple_or_none(monkeypatch):
    results = iter([(1, 2, 3), None, [1, 2]])
    monkeypatch.setattr(sl, "_make_substitutable", lambda expr, el_map: next(results))
    assert make(a, {}) == (1, 2, 3)
    assert make(a, {}) is None
    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        make(a, {})


def none_map(expr, el_map):
    # A child conversion that breaks the contract by handing back no map.
    return (real_make(expr, el_map)[0], None)


real_make = sl.make_substitutable


@pytest.mark.parametrize(
    "child, expr, error, message",
    [
        pytest.param(
            lambda e, m: (real_make(e, m)[0],),
            zt.AddOp([a]),
            ValueError,
            "need more than 1 value to unpack",
            id="one",
        ),
        pytest.param(
            lambda e, m: (*real_make(e, m), 0),
            zt.AddOp([a]),
            ValueError,
            "too many values to unpack (expected 2)",
            id="three",
        ),
        pytest.param(
            lambda e, m: (real_make(e, m)[0], []),
            zt.AddOp([a]),
            TypeError,
            "Expected dict, got list",
            id="list-map",
        ),
        pytest.param(
            none_map,
            zt.AddOp([a, b]),
            TypeError,
            "Argument 'el_map' has incorrect type (expected dict, got NoneType)",
            id="none-map-to-next-child",
        ),
        pytest.param(
            none_map, j, TypeError, "'NoneType' object is not subscriptable", id="none-map-at-store"
        ),
        pytest.param(
            none_map, k, TypeError, "'NoneType' object is not iterable", id="none-map-at-key-test"
        ),
        pytest.param(
            none_map,
            zt.sum(j, a),
            TypeError,
            "'NoneType' object is not subscriptable",
            id="none-map-at-index",
        ),
    ],
)
def test_child_results_must_be_pairs_with_a_map(monkeypatch, child, expr, error, message):
    monkeypatch.setattr(sl, "make_substitutable", child)
    with pytest.raises(error) as info:
        real_make(expr, {})
    assert type(info.value) is error and str(info.value) == message


def test_child_results_may_be_any_pair(monkeypatch):
    monkeypatch.setattr(sl, "make_substitutable", lambda e, m: iter(real_make(e, m)))
    el_map = {}
    node, back = real_make(zt.AddOp([a, i]), el_map)
    assert pic(node) == Multi("ADD", A, I) and back is el_map


def test_conversions_registered_later_are_dispatched():
    # The registration stays for the session; it serves only this local class.
    class Custom(zt.Expression):
        def __str__(self):
            return "custom"

    def handler(expr, el_map):
        return se.Number(7), el_map

    sl._make_substitutable.register(Custom, handler)
    node, _ = make(zt.AddOp([a, Custom()]), {})
    assert pic(node) == Multi("ADD", A, 7)


# ---------------------------------------------------------------------------
# Trees that contain themselves
# ---------------------------------------------------------------------------


def holding_itself(node, field, at=None):
    """`node` with itself put into `field` (appended to a list field)."""
    if at is None:
        setattr(node, field, node)
    else:
        getattr(node, field).insert(at, node)
    return node


def sum_over_itself():
    total = zt.SumOp(i, a)
    total.condition = zt.EqualOp(total, 1)
    return total


def element_in_its_range():
    element = zt.Element("t", (0, 3))
    element.belong_to.end = zt.AddOp([element, 1])
    return element


def bound_over_itself():
    v = zt.IntegerVar("v", lower_bound=0, upper_bound=3)
    v.upper_bound = zt.AddOp([v, 1])
    return v


def through_a_power():
    inner = zt.AddOp([a])
    inner.terms.append(zt.MulOp([2, zt.PowOp(inner, 2)]))
    return inner


def three_levels_below_four():
    # Found only some levels below where the sum is met again: the path still
    # ends where it is first met again.
    inner = zt.AddOp([a])
    inner.terms.append(zt.AbsOp(zt.MulOp([b, inner])))
    return zt.CeilOp(zt.FloorOp(zt.LnOp(zt.Log2Op(inner))))


def below_the_root():
    return zt.SumOp(i, zt.MulOp([b, holding_itself(zt.AddOp([a, a]), "terms", 1)]))


def down(levels):
    return f"contains itself {levels} level{'s' if levels > 1 else ''} down, so it cannot be converted."


SELF_CONTAINING = [
    pytest.param(make, lambda: holding_itself(zt.AddOp([a, a]), "terms", 2), "AddOp -> AddOp " + down(1), id="term"),
    pytest.param(make, lambda: holding_itself(x[i], "subscripts", 1), "Subscript -> Subscript " + down(1),
                 id="subscript"),
    pytest.param(make, lambda: holding_itself(zt.Subscript(d, [0]), "variable"), "Subscript -> Subscript " + down(1),
                 id="subscripted-variable"),
    pytest.param(make, lambda: holding_itself(zt.AbsOp(a), "operand"), "AbsOp -> AbsOp " + down(1), id="operand"),
    pytest.param(make, lambda: holding_itself(zt.ArrayLength(d, 0), "array"), "ArrayLength -> ArrayLength " + down(1),
                 id="array-length"),
    pytest.param(make, through_a_power, "AddOp -> MulOp -> PowOp -> AddOp " + down(3), id="three-levels"),
    pytest.param(make, below_the_root, "SumOp -> MulOp -> AddOp -> AddOp " + down(1), id="below-the-root"),
    pytest.param(make, three_levels_below_four,
                 "CeilOp -> FloorOp -> LnOp -> Log2Op -> AddOp -> AbsOp -> MulOp -> AddOp " + down(3),
                 id="three-levels-below-four"),
    pytest.param(make, sum_over_itself, "SumOp -> EqualOp -> SumOp " + down(2), id="sum-condition"),
    pytest.param(make, element_in_its_range, "Element -> AddOp -> Element " + down(2), id="element-range"),
    pytest.param(make, bound_over_itself, "IntegerVar -> AddOp -> IntegerVar " + down(2), id="variable-bound"),
    pytest.param(cond, lambda: holding_itself(zt.AndOp([a == b]), "terms", 0), "AndOp -> AndOp " + down(1),
                 id="condition"),
    pytest.param(cond, lambda: zt.OrOp([None, holding_itself(zt.XorOp([a < b]), "terms", 1)]),
                 "OrOp -> XorOp -> XorOp " + down(1), id="condition-below-the-root"),
]


@pytest.mark.parametrize("convert, build, message", SELF_CONTAINING)
def test_a_tree_that_contains_itself_is_refused_with_its_path(convert, build, message):
    # Such a node has no text, so its class name stands for it in the path.
    with pytest.raises(SubstituteError) as info:
        convert(build(), {})
    assert str(info.value) == message


def test_after_a_tree_that_contains_itself_paths_have_their_texts_again():
    with pytest.raises(SubstituteError):
        make(holding_itself(zt.AddOp([a, a]), "terms", 2), {})
    with pytest.raises(SubstituteError) as info:
        make(zt.SumOp(i, zt.MulOp([a, "u"])), {})
    assert str(info.value) == "sum(i, a * u) -> a * u -> u -> " + STR


def test_an_error_before_the_node_met_again_meets_its_text():
    # The failing term comes first; the text of the sum around it is asked
    # for, and the modelling library has none for a sum that holds itself.
    with pytest.raises(ValueError, match="^AddOp contains itself 1 level down, so it has no text$"):
        make(holding_itself(zt.AddOp(["u", a]), "terms", 2), {})


def test_shared_subtrees_are_no_cycle():
    shared = x[i] * a
    node, _ = make(zt.AddOp([shared, zt.MulOp([shared, zt.PowOp(shared, 2)])]), {})
    copy = lambda: x[i] * a  # noqa: E731
    expected, _ = make(zt.AddOp([copy(), zt.MulOp([copy(), zt.PowOp(copy(), 2)])]), {})
    assert pic(node) == pic(expected)


class Wrapped(zt.Expression):
    """A node lowered by a conversion of the caller's, through the public converter."""

    def __str__(self):
        return "wrapped"


def lower_wrapped(expr, el_map):
    return make(expr.inner, el_map)


sl._make_substitutable.register(Wrapped, lower_wrapped)


def test_a_tree_that_contains_itself_through_a_callers_conversion():
    wrapped = Wrapped()
    wrapped.inner = zt.AddOp([a, wrapped])
    with pytest.raises(SubstituteError) as info:
        make(zt.MulOp([b, wrapped]), {})
    assert str(info.value) == "MulOp -> Wrapped -> AddOp -> Wrapped " + down(2)


def test_a_tree_that_contains_itself_through_a_rebound_converter(monkeypatch):
    real_make = sl.make_substitutable
    seen = []
    monkeypatch.setattr(sl, "make_substitutable", lambda e, m: seen.append(e) or real_make(e, m))
    tree = holding_itself(zt.AddOp([a, a]), "terms", 2)
    with pytest.raises(SubstituteError) as info:
        real_make(tree, {})
    assert str(info.value) == "AddOp -> AddOp " + down(1)
    assert seen == [a, a, tree]


# ---------------------------------------------------------------------------
# Subclasses of zentara classes
# ---------------------------------------------------------------------------


class MyMax(zt.MaxOp):
    pass


class MyGe(zt.GreaterThanEqualOp):
    pass


class MyElement(zt.Element):
    pass


class MyLit(zt.NumberLit):
    pass


class MyAnd(zt.AndOp):
    pass


class MaxAdd(zt.MaxOp, zt.AddOp):  # both served classes: the first tested decides
    pass


class GeEq(zt.GreaterThanEqualOp, zt.EqualOp):
    pass


class BinInt(zt.IntegerVar, zt.BinaryVar):
    pass


@pytest.mark.parametrize(
    "convert, expr, expected",
    [
        (make, MyMax([a, b]), Multi("MAX", A, B)),
        (cond, MyGe(a, b), Cmp("LESSTHANEQUAL", B, A)),
        (make, MyElement("i", (a, b)), I),
        (make, MyLit(4), 4),
        (cond, MyAnd([None]), Logic("AND", "True")),
        (make, MaxAdd([a, b]), Multi("ADD", A, B)),
        (cond, GeEq(a, b), Cmp("EQUAL", A, B)),
        # A binary variable's bounds are never read, even when they could not lower.
        (make, BinInt("v", (n,), zt.ArrayLength("p", 0), zt.ArrayLength("q", 0)), Bvar("v", N)),
    ],
    ids=[
        "max",
        "ge",
        "element",
        "literal",
        "and",
        "add-tested-before-max",
        "eq-tested-before-ge",
        "binary-first",
    ],
)
def test_subclass_takes_the_conversion_of_its_parent(convert, expr, expected):
    node, _ = convert(expr, {})
    assert pic(node) == expected


# ---------------------------------------------------------------------------
# is_scalar
# ---------------------------------------------------------------------------


class NoNdim(zt.AddOp):
    @property
    def ndim(self):
        raise AssertionError("ndim read")

    @ndim.setter
    def ndim(self, value):
        pass


@pytest.mark.parametrize(
    "expr, expected",
    [
        (zt.NumberLit(1), True),
        (a + b, True),
        (zt.sum(i, a), True),
        (NoNdim([a]), True),
        (a, True),
        (E, False),
        (i, True),
        (j, True),
        (k, True),
        (r, False),
        (x, False),
        (zt.BinaryVar("z"), True),
        (zt.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=1), False),
        (E[i], False),
        (E[i, j], True),
    ],
)
def test_is_scalar(expr, expected):
    assert sl.is_scalar(expr) is expected


def test_is_scalar_returns_the_comparison_unconverted():
    placeholder = renamed(zt.Placeholder("p"), ndim=np.int64(0))
    result = sl.is_scalar(placeholder)
    assert type(result) is np.bool_ and result


# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------


class DictSub(dict):
    pass


def handler_for(dispatcher, cls):
    return dispatcher.dispatch(cls)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: make(a), "make_substitutable() takes exactly 2 positional arguments (1 given)"),
        (
            lambda: make(a, {}, {}),
            "make_substitutable() takes exactly 2 positional arguments (3 given)",
        ),
        (
            lambda: cond(),
            "convert_to_subs_condition() takes exactly 2 positional arguments (0 given)",
        ),
        (
            lambda: make(a, el_map={}, extra=1),
            "make_substitutable() got an unexpected keyword argument 'extra'",
        ),
        (
            lambda: make(a, {}, el_map={}),
            "make_substitutable() got multiple values for keyword argument 'el_map'",
        ),
        (lambda: sl.is_scalar(), "is_scalar() takes exactly 1 positional argument (0 given)"),
        # The map is checked before the node is looked at.
        (lambda: make(3, []), "Argument 'el_map' has incorrect type (expected dict, got list)"),
        (
            lambda: make(3, None),
            "Argument 'el_map' has incorrect type (expected dict, got NoneType)",
        ),
        (
            lambda: cond(3, DictSub()),
            "Argument 'el_map' has incorrect type (expected dict, got DictSub)",
        ),
        (
            lambda: sl._make_substitutable(3, []),
            "Argument 'el_map' has incorrect type (expected dict, got list)",
        ),
        (
            lambda: handler_for(sl._make_substitutable, zt.AddOp)(a + b),
            "_() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda: handler_for(sl._make_substitutable, zt.AddOp)(a + b, DictSub()),
            "Argument 'el_map' has incorrect type (expected dict, got DictSub)",
        ),
        (
            lambda: handler_for(sl._convert_to_subs_condition, type(None))(None, []),
            "Argument 'el_map' has incorrect type (expected dict, got list)",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_and_direct_handler_calls():
    el_map = {}
    node, back = make(expr=a, el_map=el_map)
    assert pic(node) == A and back is el_map
    handler = handler_for(sl._convert_to_subs_condition, zt.GreaterThanEqualOp)
    node, back = handler(condition=a >= b, el_map=el_map)
    assert pic(node) == Cmp("LESSTHANEQUAL", B, A) and back is el_map


def test_dispatcher_fallback_adds_no_path():
    with pytest.raises(SubstituteError) as info:
        sl._convert_to_subs_condition(3, {})
    assert str(info.value) == fallback("<class 'int'>", "condition")


def test_package_reexports_the_converters():
    assert substitute.make_substitutable is sl.make_substitutable
    assert substitute.convert_to_subs_condition is sl.convert_to_subs_condition
