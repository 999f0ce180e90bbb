import numpy as np
import pytest

import zentara as zt


def tree(node):
    """Nested-tuple picture of a node, so shapes compare with ==."""
    if isinstance(node, zt.NumberLit):
        return node.value
    if isinstance(node, (zt.Placeholder, zt.DecisionVar, zt.Element)):
        return node.name
    if isinstance(node, (zt.AddOp, zt.MulOp, zt.MaxOp, zt.MinOp)):
        return (type(node).__name__, [tree(t) for t in node.terms])
    if isinstance(node, zt.PowOp):
        return ("PowOp", tree(node.base), tree(node.exponent))
    if isinstance(node, zt.ModOp):
        return ("ModOp", tree(node.left), tree(node.right))
    if isinstance(node, zt.AbsOp):
        return ("AbsOp", tree(node.operand))
    if isinstance(node, zt.Subscript):
        return ("Subscript", tree(node.variable), [tree(s) for s in node.subscripts])
    return node


a = zt.Placeholder("a")
b = zt.Placeholder("b")
c = zt.Placeholder("c")
d = zt.Placeholder("d", ndim=1)
E = zt.Placeholder("E", ndim=2)
n = zt.Placeholder("n")
x = zt.BinaryVar("x", shape=(n, n))
i = zt.Element("i", (0, n))
j = zt.Element("j", n)


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: a + b, ("AddOp", ["a", "b"])),
        (lambda: a + 1, ("AddOp", ["a", 1])),
        (lambda: 1.5 + a, ("AddOp", [1.5, "a"])),
        (lambda: a - b, ("AddOp", ["a", ("MulOp", [-1, "b"])])),
        (lambda: 2 - a, ("AddOp", [2, ("MulOp", [-1, "a"])])),
        (lambda: -a, ("MulOp", [-1, "a"])),
        (lambda: +a, "a"),
        (lambda: a * 3, ("MulOp", ["a", 3])),
        (lambda: 3 * a, ("MulOp", [3, "a"])),
        (lambda: a / b, ("MulOp", ["a", ("PowOp", "b", -1)])),
        (lambda: 2 / a, ("MulOp", [2, ("PowOp", "a", -1)])),
        (lambda: a ** 2, ("PowOp", "a", 2)),
        (lambda: 2 ** a, ("PowOp", 2, "a")),
        (lambda: a % 3, ("ModOp", "a", 3)),
        (lambda: 3 % a, ("ModOp", 3, "a")),
        (lambda: abs(a - 1), ("AbsOp", ("AddOp", ["a", ("MulOp", [-1, 1])]))),
        # Operators never flatten: the tree mirrors how the model was written.
        (lambda: a + b + c, ("AddOp", [("AddOp", ["a", "b"]), "c"])),
        (lambda: zt.max(a, 1), ("MaxOp", ["a", 1])),
        (lambda: zt.min(a), ("MinOp", ["a"])),
    ],
)
def test_operators_build_expected_trees(build, expected):
    assert tree(build()) == expected


def test_numpy_numbers_become_plain_literals():
    for value, kind in [(np.int64(3), int), (np.float64(2.5), float)]:
        literal = (a + value).terms[1]
        assert type(literal) is zt.NumberLit and type(literal.value) is kind


@pytest.mark.parametrize(
    "use",
    [
        lambda: a + True,
        lambda: False * a,
        lambda: a ** True,
        lambda: a == True,  # noqa: E712
        lambda: a < False,
        lambda: d[True],
        lambda: zt.ceil(True),
        lambda: zt.sum(i, True),
        lambda: zt.max(a, True),
        lambda: a + "1",
        lambda: a + None,
        lambda: zt.floor("a"),
    ],
)
def test_operators_and_functions_refuse_bools_and_non_operands(use):
    with pytest.raises(TypeError):
        use()


def test_constructors_convert_numbers_and_keep_everything_else():
    node = zt.AddOp([a, 2, True, None])
    assert isinstance(node.terms[1], zt.NumberLit) and node.terms[1].value == 2
    assert node.terms[2] is True and node.terms[3] is None
    assert zt.Range(0, None).end is None
    assert zt.PowOp(a, 2).exponent.value == 2
    assert zt.ArrayLength(a, 1.5).axis == 1.5  # the axis is not an expression


@pytest.mark.parametrize(
    "build, cls, left, right",
    [
        (lambda: a == b, zt.EqualOp, "a", "b"),
        (lambda: a != 1, zt.NotEqualOp, "a", 1),
        (lambda: a < b, zt.LessThanOp, "a", "b"),
        (lambda: a <= b, zt.LessThanEqualOp, "a", "b"),
        (lambda: a > b, zt.GreaterThanOp, "a", "b"),
        (lambda: a >= b, zt.GreaterThanEqualOp, "a", "b"),
        # Python reflects a number on the left onto the expression's side.
        (lambda: 1 <= a, zt.GreaterThanEqualOp, "a", 1),
        (lambda: 1 == a, zt.EqualOp, "a", 1),
    ],
)
def test_comparisons(build, cls, left, right):
    node = build()
    assert type(node) is cls
    assert (tree(node.left), tree(node.right)) == (left, right)


def test_logical_operators_nest_pairwise():
    p, q, r = a == 1, b <= 2, c > 3
    for node, cls in [(p & q, zt.AndOp), (p | q, zt.OrOp), (p ^ q, zt.XorOp)]:
        assert type(node) is cls and node.terms == [p, q]
    both = p & q & r
    assert both.terms[1] is r and both.terms[0].terms == [p, q]


@pytest.mark.parametrize(
    "use",
    [
        lambda: (a == 1) + 1,
        lambda: (a == 1) & a,
        lambda: a & b,
        lambda: bool(a == b),
        lambda: a in [b],  # would silently be True if conditions were truthy
        lambda: iter(d),  # indexing must not make arrays iterable forever
        lambda: list(x),
    ],
)
def test_misuse_of_conditions_and_arrays_is_a_type_error(use):
    with pytest.raises(TypeError):
        use()


def test_expressions_hash_by_identity():
    other_a = zt.Placeholder("a")
    table = {a: 1, other_a: 2}
    assert table[a] == 1 and table[other_a] == 2


@pytest.mark.parametrize(
    "node, ndim",
    [
        (zt.NumberLit(4), 0),
        (a + b, 0),
        (zt.Placeholder("p", 3), 3),
        (zt.BinaryVar("y"), 0),
        (x, 2),
        (zt.IntegerVar("z", (n, 2, 3), lower_bound=0, upper_bound=n), 3),
        (x[i], 1),
        (x[i, j], 0),
        (E[i][j], 0),
        (i, 0),  # over a range
        (j, 0),  # over a scalar bound
        (zt.Element("k", 5), 0),
        (zt.Element("k", d), 0),  # over a 1-d array
        (zt.Element("k", E), 1),  # over a 2-d array
        (zt.Element("k", E[i]), 0),
        (zt.Element("k", x), 1),  # constructible; the lowering refuses it
        (d.len_at(0), 0),
        (zt.sum(i, d[i]), 0),
    ],
)
def test_ndim(node, ndim):
    assert node.ndim == ndim


def test_indexing_builds_one_flat_subscript():
    chained, together = x[i][j], x[i, j]
    for node in (chained, together):
        assert type(node) is zt.Subscript and node.variable is x
        assert node.subscripts[0] is i and node.subscripts[1] is j
    assert tree(x[0, i]) == ("Subscript", "x", [0, "i"])
    assert type(x[i].subscripts) is list


def test_element_over_array_can_be_indexed():
    k = zt.Element("k", E)
    node = k[j]
    assert node.variable is k and node.subscripts == [j] and node.ndim == 0


@pytest.mark.parametrize(
    "use, error",
    [
        (lambda: x[i, j, 0], ValueError),
        (lambda: x[i][j][0], ValueError),
        (lambda: a[0], ValueError),
        (lambda: (a + b)[0], ValueError),
        (lambda: i[0], ValueError),  # an element over a range is a scalar
        (lambda: d[0:2], TypeError),
        (lambda: d["0"], TypeError),
        (lambda: d[a == 1], TypeError),
        (lambda: d.len_at(1), ValueError),
        (lambda: a.len_at(0), ValueError),
        (lambda: d.len_at(True), TypeError),
        (lambda: d.len_at(0.0), TypeError),
    ],
)
def test_indexing_errors(use, error):
    with pytest.raises(error):
        use()


def test_subscript_constructor_allows_what_the_lowering_must_refuse():
    node = zt.Subscript(i, [j])
    assert node.variable is i and node.subscripts == [j] and node.ndim == -1


def test_len_at():
    length = E.len_at(1)
    assert type(length) is zt.ArrayLength
    assert length.array is E and length.axis == 1


@pytest.mark.parametrize(
    "belong_to, check",
    [
        (zt.Range(1, n), lambda r: r.start.value == 1 and r.end is n),
        ((1, n), lambda r: type(r) is zt.Range and r.start.value == 1 and r.end is n),
        (5, lambda r: type(r) is zt.NumberLit and r.value == 5),
        (n, lambda r: r is n),
        (d, lambda r: r is d),
    ],
)
def test_element_domains(belong_to, check):
    assert check(zt.Element("k", belong_to).belong_to)


@pytest.mark.parametrize(
    "build, error",
    [
        (lambda: zt.Element(1, n), TypeError),
        (lambda: zt.Element("k", (0, 1, 2)), ValueError),
        (lambda: zt.Element("k", [0, 5]), TypeError),
        (lambda: zt.Element("k", True), TypeError),
        (lambda: zt.Element("k", a == 1), TypeError),
        (lambda: zt.Placeholder(None), TypeError),
        (lambda: zt.Placeholder("p", 1.0), TypeError),
        (lambda: zt.Placeholder("p", True), TypeError),
        (lambda: zt.Placeholder("p", -1), ValueError),
        (lambda: zt.BinaryVar(b"x"), TypeError),
        (lambda: zt.IntegerVar("z", lower_bound=0), TypeError),
        (lambda: zt.IntegerVar("z", lower_bound="0", upper_bound=1), TypeError),
        (lambda: zt.IntegerVar("z", lower_bound=0, upper_bound=a == 1), TypeError),
        (lambda: zt.sum(a, d[i]), TypeError),  # the index must be an element
        (lambda: zt.sum(i, d[i], a), TypeError),  # the condition must be one
        (lambda: zt.max(), TypeError),
    ],
)
def test_model_writing_mistakes_fail_at_once(build, error):
    with pytest.raises(error):
        build()


def test_decision_variables_convert_shape_and_bounds():
    y = zt.IntegerVar("y", (n, 3), 0, d[i])
    assert isinstance(y.shape, tuple) and y.shape[0] is n and y.shape[1].value == 3
    assert y.lower_bound.value == 0 and tree(y.upper_bound) == ("Subscript", "d", ["i"])
    assert zt.BinaryVar("v", n).shape == (n,)


@pytest.mark.parametrize(
    "cls, function",
    [
        (zt.SumOp, zt.sum),
        (zt.ProdOp, zt.prod),
    ],
)
def test_reductions(cls, function):
    cond = i != 0
    node = function(i, d[i] * 2, cond)
    assert type(node) is cls and node.index is i and node.condition is cond
    assert tree(node.operand) == ("MulOp", [("Subscript", "d", ["i"]), 2])
    assert function(i, 1).condition is None and function(i, 1).operand.value == 1


@pytest.mark.parametrize(
    "function, cls",
    [
        (zt.ceil, zt.CeilOp),
        (zt.floor, zt.FloorOp),
        (zt.abs, zt.AbsOp),
        (zt.ln, zt.LnOp),
        (zt.log2, zt.Log2Op),
        (zt.log10, zt.Log10Op),
    ],
)
def test_unary_functions(function, cls):
    node = function(2)
    assert type(node) is cls and node.operand.value == 2


@pytest.mark.parametrize(
    "node, text",
    [
        (zt.NumberLit(2), "2"),
        (zt.NumberLit(-1), "-1"),
        (zt.NumberLit(2.5), "2.5"),
        (x[i, j], "x[i, j]"),
        (d[i] * x[i, 0], "d[i] * x[i, 0]"),
        (zt.sum(i, d[i] * x[i, i]), "sum(i, d[i] * x[i, i])"),
        (zt.prod(i, d[i], i != 0), "prod(i, d[i], i != 0)"),
        (a - b, "a + -1 * b"),
        (a / b, "a * b ** (-1)"),
        (a + b + c, "a + b + c"),
        (a + (b + c), "a + (b + c)"),
        ((a + b) * c, "(a + b) * c"),
        ((a ** b) ** c, "(a ** b) ** c"),
        (a ** b ** c, "a ** b ** c"),
        (zt.NumberLit(-2) ** a, "(-2) ** a"),
        ((a % b) * c, "a % b * c"),
        (a % (b * c), "a % (b * c)"),
        (zt.max(a, 1), "max(a, 1)"),
        (zt.ceil(a + 1), "ceil(a + 1)"),
        (d.len_at(0), "d.len_at(0)"),
        (E[i].len_at(0), "E[i].len_at(0)"),
        (zt.Subscript(a + b, [i]), "(a + b)[i]"),
        (zt.Range(0, n), "range(0, n)"),
        (a + 1 >= b, "a + 1 >= b"),
        (((a == 1) & (b < 2)) | (c != 3), "((a == 1) & (b < 2)) | (c != 3)"),
        (zt.AndOp([a == 1, None]), "(a == 1) & None"),
    ],
)
def test_text_forms(node, text):
    assert str(node) == text


def holding_itself(node, field, at=None):
    """`node` with itself put into `field` (inserted into a list field)."""
    if at is None:
        setattr(node, field, node)
    else:
        getattr(node, field).insert(at, node)
    return node


def range_over_itself():
    r = zt.Range(0, 3)
    r.end = zt.AddOp([1, r])
    return r


def sum_over_itself():
    total = zt.sum(i, a)
    total.condition = total == 1
    return total


def three_levels_below_four():
    inner = a + b
    inner.terms.append(zt.abs(c * inner))
    return zt.ceil(zt.floor(zt.ln(zt.log2(inner))))


def down(node, levels):
    return f"^{node} contains itself {levels} level{'s' if levels > 1 else ''} down, so it has no text$"


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: holding_itself(a + b, "terms", 1), down("AddOp", 1)),
        (lambda: holding_itself(zt.max(a, b), "terms", 2), down("MaxOp", 1)),
        (lambda: holding_itself(x[i, j], "subscripts", 1), down("Subscript", 1)),
        (lambda: holding_itself(zt.Subscript(E, [i]), "variable"), down("Subscript", 1)),
        (lambda: holding_itself(zt.NumberLit(1), "value"), down("NumberLit", 1)),
        (lambda: holding_itself(zt.abs(a), "operand"), down("AbsOp", 1)),
        (lambda: holding_itself(d.len_at(0), "array"), down("ArrayLength", 1)),
        (lambda: zt.PowOp(a, 2) * holding_itself(a % b, "right"), down("ModOp", 1)),
        (sum_over_itself, down("SumOp", 2)),
        (range_over_itself, down("Range", 2)),
        (three_levels_below_four, down("AddOp", 3)),
        (lambda: holding_itself((a == 1) & (b < 2), "terms", 0), down("AndOp", 1)),
    ],
)
def test_a_node_that_contains_itself_has_no_text(build, message):
    node = build()
    with pytest.raises(ValueError, match=message):
        str(node)
    with pytest.raises(ValueError, match=message):
        repr(node)


def test_a_problem_holding_such_a_node_has_no_text():
    problem = zt.Problem("p")
    problem += zt.Constraint("c", holding_itself(a + b, "terms", 1) <= 1)
    with pytest.raises(ValueError, match=down("AddOp", 1)):
        str(problem)


def test_shared_subtrees_print_each_time():
    shared = d[i] + 1
    assert str(shared * zt.PowOp(shared, shared)) == "(d[i] + 1) * (d[i] + 1) ** (d[i] + 1)"


def test_subclasses_keep_their_class_and_fields():
    class MyAdd(zt.AddOp):
        pass

    node = MyAdd([a, 1])
    assert isinstance(node, zt.AddOp) and str(node) == "a + 1"
