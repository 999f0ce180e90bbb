"""Trees far deeper than the interpreter's recursion limit: the walks of the
system's own nodes (extract, extract_expr, extract_type, the text form) and the
compile stages before substitution give on a deep tree exactly what the same
walks give on its shallow pieces.

The recursion limit is left as it is: a walk that recursed would raise
RecursionError here.
"""

import sys

import pytest

import zentara as zt
from zentara_transpiler.core import InstanceData
from zentara_transpiler.core.compile import compile as compile_module
from zentara_transpiler.core.compile import simple_constraint, unroll_forall
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.make_substitutable import convert_problem_to_substutitable
from zentara_transpiler.core.substitute import substitutable_expr as se

DEPTH = 100_000
ADD, MAX = se.MultipleOpeKind.ADD, se.MultipleOpeKind.MAX
EQUAL, AND = se.ConstraintKind.EQUAL, se.ConditionOperatorKind.AND


def everything(node):
    return True


y = se.DecisionVariable.create_binaryvar("y", ())
p = se.Placeholder("p", 1)
i = se.Element("i", se.Number(0), se.Number(3))


class ConditionMark(se.SubstitutableCondition):
    """A condition leaf of a user class: found by extract_expr, printed as MARK."""

    def extract_expr(self, check):
        return [self]

    def __str__(self):
        return "MARK"


# One level of each chain around its marker: the marker (a leaf printed as MARK)
# stands where the next level goes, and the other children are small. The
# flags say which walks reach the marker: "found" (extract or extract_expr),
# "text" (str).
BOTH, FOUND, TEXT = {"found", "text"}, {"found"}, {"text"}
CHAINS = {
    "left-deep sum": (lambda m: se.MultipleOperator([m, y], ADD), "expr", BOTH),
    "max, middle operand": (lambda m: se.MultipleOperator([y, m, se.Number(2)], MAX), "expr", BOTH),
    "right-deep subtraction": (lambda m: se.Subtraction(y, m), "expr", BOTH),
    "power": (lambda m: se.BinaryNode(m, se.Number(2), se.BinaryOpeKind.POW), "expr", BOTH),
    "absolute value": (lambda m: se.UnaryNode(m, se.UnaryOpeKind.ABS), "expr", BOTH),
    "sum over a condition": (lambda m: se.ReductionNode(i, se.ConstraintCondition(m, y, EQUAL), y,
                                                        se.ReductionOpeKind.SUM), "expr", FOUND),
    "reduction operand": (lambda m: se.ReductionNode(i, se.TrueCondition(), m, se.ReductionOpeKind.PROD), "expr",
                          BOTH),
    "subscript of a subscript": (lambda m: se.Subscript(m, [i, se.Number(1)]), "expr", BOTH),
    "subscript expression": (lambda m: se.Subscript(p, [y, m]), "expr", BOTH),
    "element bound": (lambda m: se.Element("e", m, y), "expr", FOUND),
    "variable bound": (lambda m: se.DecisionVariable("z", (), se.DecisionVarKind.INTEGER, se.Number(0), m), "expr",
                       FOUND),
    "array length": (lambda m: se.ArrayLength(m, 0), "expr", FOUND),
    "number holding a node": (lambda m: se.Number(m), "expr", TEXT),
    "conditions": (lambda m: se.ConditionOperator([se.OtherConstraintCondition(y, i, se.OtherConstraintKind.LESSTHAN),
                                                   m], AND), "cond", BOTH),
}


def replace_marker(node, mark, inner):
    """Puts `inner` where `mark` is among the node's fields (or their items)."""
    for name, value in vars(node).items():
        if value is mark:
            setattr(node, name, inner)
            return
        if isinstance(value, list) and any(v is mark for v in value):
            value[[k for k, v in enumerate(value) if v is mark][0]] = inner
            return
    for value in vars(node).values():  # one level further (a condition inside the node)
        if isinstance(value, (se.SubstitutableExpr, se.SubstitutableCondition)) and hasattr(value, "__dict__"):
            if any(v is mark for v in vars(value).values()):
                replace_marker(value, mark, inner)
                return
    raise AssertionError("no marker")


def split_at(items, mark):
    at = [k for k, v in enumerate(items) if v is mark]
    assert len(at) == 1
    return items[:at[0]], items[at[0] + 1:]


def deep_chain(name, depth):
    """The chain `name` of `depth` levels, its marker, and what its walks must give.

    Each level is walked alone (a shallow tree) with the marker in place of the
    next level; the deep tree's results are those pieces put together.
    """
    wrap, kind, walks = CHAINS[name]
    mark = se.Placeholder("MARK", 0) if kind == "expr" else ConditionMark()
    walk = "extract" if kind == "expr" else "extract_expr"
    found_before, found_after, text_before, text_after = [], [], [], []
    tree = mark
    for _ in range(depth):
        level = wrap(mark)
        if "found" in walks:
            before, after = split_at(getattr(level, walk)(everything), mark)
            found_before.append(before)
            found_after.append(after)
        if "text" in walks:
            text = str(level).split("MARK")
            assert len(text) == 2
            text_before.append(text[0])
            text_after.append(text[1])
        replace_marker(level, mark, tree)
        tree = level
    found = [n for part in reversed(found_before) for n in part] + [mark] + [n for part in found_after for n in part]
    text = "".join(reversed(text_before)) + "MARK" + "".join(text_after)
    return tree, mark, found if "found" in walks else None, text if "text" in walks else None


@pytest.mark.parametrize("name", CHAINS)
def test_walks_of_a_deep_tree_equal_those_of_its_shallow_levels(name):
    depth = DEPTH if name == "left-deep sum" else 20_000
    assert sys.getrecursionlimit() < depth
    tree, mark, found, text = deep_chain(name, depth)
    if found is not None:
        result = tree.extract(everything) if CHAINS[name][1] == "expr" else tree.extract_expr(everything)
        assert type(result) is list and len(result) == len(found)
        assert all(a is b for a, b in zip(result, found))
    if found is not None and CHAINS[name][1] == "expr":
        assert tree.extract_type(se.DecisionVariable) == [n for n in found if isinstance(n, se.DecisionVariable)]
        assert tree.extract_type(se.Variable, lambda n: n.name == "MARK") == [mark]
    if text is not None:
        assert str(tree) == text


def test_the_check_runs_once_per_node_in_pre_order():
    tree, _, found, _ = deep_chain("right-deep subtraction", 5_000)
    seen = []
    assert tree.extract(lambda n: seen.append(n)) == []
    assert len(seen) == len(found) and all(a is b for a, b in zip(seen, found))


def test_a_deep_chain_of_a_user_subclass_still_recurses_through_python():
    # The subclass's own extract is called at every level, as written; the
    # interpreter's limit holds there.
    class Sum(se.MultipleOperator):
        def extract(self, check):
            return super().extract(check)

    tree = y
    for _ in range(20_000):
        tree = Sum([tree, y], ADD)
    with pytest.raises(RecursionError):
        tree.extract(everything)
    # Below a subclass node, the system's own nodes are walked in place again.
    top = se.MultipleOperator([Sum([deep_chain("left-deep sum", 20_000)[0], y], ADD)], ADD)
    assert len(top.extract_type(se.DecisionVariable)) == 20_001


# ---------------------------------------------------------------------------
# The compile road on a problem built with `problem += term`
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def deep_problem():
    x = zt.BinaryVar("x", shape=(DEPTH,))
    w = zt.Placeholder("w", ndim=1)
    problem = zt.Problem("deep")
    for k in range(DEPTH):
        problem += x[k]
    problem += zt.Constraint("pinned", x[0] == w[0])
    return problem, convert_problem_to_substutitable(problem)


def test_lowering_a_deep_problem(deep_problem):
    _, lowered = deep_problem
    assert str(lowered.objective) == "(" * (DEPTH - 1) + "x[0]" + "".join(f" + x[{k}])" for k in range(1, DEPTH))
    found = lowered.objective.extract_type(se.Subscript)
    assert [str(s) for s in found] == [f"x[{k}]" for k in range(DEPTH)]


def test_scans_of_a_deep_problem(deep_problem):
    _, lowered = deep_problem
    assert [v.name for v in compile_module._get_ph_vars(lowered)] == ["w"]
    assert list(compile_module._decision_variables(lowered)) == ["x"]
    assert simple_constraint.has_deci_var(lowered.objective)
    assert simple_constraint.check_simple_constraint(se.ConstraintCondition(lowered.objective, y, EQUAL)) is None
    assert simple_constraint.check_simple_constraint(lowered.constraints["pinned"].condition) is not None


def test_compile_model_on_a_problem_built_with_100_000_additions(deep_problem):
    problem, _ = deep_problem
    compiled = compile_model(problem, {"w": [1]})
    # x[0] is pinned to w[0] = 1; the other instances are numbered in order.
    assert compiled.objective.coeff == {(k,): 1 for k in range(DEPTH - 1)}
    assert compiled.objective.constant == 1
    assert compiled.var_map.var_map == {"x": {(k,): k - 1 for k in range(1, DEPTH)}}


def test_a_sum_nested_to_the_right_compiles_as_the_same_sum_nested_to_the_left():
    # x[0] + (x[1] + (... + x[n-1])), as functools.reduce with the new term
    # on the left builds it: the same terms in the same order, numbered alike.
    count = 20_000
    x = zt.BinaryVar("x", shape=(count,))
    w = zt.Placeholder("w", ndim=1)
    terms = [w[k] * x[k] for k in range(count)]
    right, left = terms[-1], terms[0]
    for k in range(count - 2, -1, -1):
        right = terms[k] + right
    for term in terms[1:]:
        left = left + term
    weights = [0.1 * (k % 7 + 1) for k in range(count)]
    compiled = []
    for objective in (right, left):
        problem = zt.Problem("chain")
        problem += objective
        compiled.append(compile_model(problem, {"w": weights}))
    right_model, left_model = compiled
    assert list(right_model.objective.coeff.items()) == list(left_model.objective.coeff.items())
    assert len(right_model.objective.coeff) == count
    assert right_model.objective.constant == left_model.objective.constant
    assert right_model.var_map.var_map == left_model.var_map.var_map


# ---------------------------------------------------------------------------
# Foralls of many elements
# ---------------------------------------------------------------------------


def forall_of(n):
    """n elements with one value each, then two of two values where the last
    differs from the one before it."""
    forall = [(se.Element(f"e{k}", se.Number(k), se.Number(k + 1)), se.TrueCondition()) for k in range(n)]
    a, b = se.Element("a", se.Number(0), se.Number(2)), se.Element("b", se.Number(0), se.Number(2))
    differs = se.OtherConstraintCondition(se.Element("b", se.Number(0), se.Number(0)),
                                          se.Element("a", se.Number(0), se.Number(0)), se.OtherConstraintKind.NOTEQUAL)
    return forall + [(a, se.TrueCondition()), (b, differs)]


def test_a_forall_of_many_elements_unrolls():
    data = InstanceData({}, {}, [], indices={})
    assert unroll_forall.unroll_forall(forall_of(20_000), data) == [list(range(20_000)) + [0, 1],
                                                                   list(range(20_000)) + [1, 0]]
    assert data.indices["e19999"] == 19_999 and data.indices["b"] == 1


def test_a_rebound_worker_is_called_for_each_inner_element(monkeypatch):
    own = unroll_forall._unroll_forall
    depths = []

    def worker(forall, data, depth=0, expanded_values=None, indices=None):
        depths.append(depth)
        return own(forall, data, depth, expanded_values, indices)

    monkeypatch.setattr(unroll_forall, "_unroll_forall", worker)
    data = InstanceData({}, {}, [], indices={})
    assert unroll_forall.unroll_forall(forall_of(2), data) == [[0, 1, 0, 1], [0, 1, 1, 0]]
    assert depths == [0, 1, 2, 3, 3]
