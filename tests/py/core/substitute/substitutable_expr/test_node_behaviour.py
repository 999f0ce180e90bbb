"""Behaviour shared by every node: argument handling, subclasses and foreign nodes, duck-typed
registries and instance data, the package initialiser, and memory over repeated substitutions."""

import enum
import math

import numpy as np
import pytest

from helpers import data, registry, subs
from leakcheck import assert_steady
from zentara_transpiler.core import IntegerBound, VarRegistry
from zentara_transpiler.core.substitute import SubstitutedExpression
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.core.substitute.substitutable_expr import (
    binary_node, expression, reduction_node, unary_node, variable)
from zentara_transpiler.exceptions import SubstituteError

N = se.Number
P = se.Placeholder
DV = se.DecisionVariable
ADD, MUL = se.MultipleOpeKind.ADD, se.MultipleOpeKind.MUL


# ---------------------------------------------------------------------------
# Argument counts and keywords of every method
# ---------------------------------------------------------------------------

i0 = se.Element("i", N(0), N(1))
x0 = DV.create_binaryvar("x", ())
T = se.TrueCondition()

# (callable, every parameter name, self or cls included)
METHODS = [
    (expression.SubstitutableExpr().__init__, ["self"]),
    (N(1).substitute, ["self", "var_map", "instance_data"]),
    (N(1)._substitute, ["self", "var_map", "instance_data"]),
    (N(1).extract, ["self", "check"]),
    (N(1).__sub__, ["self", "other"]),
    (N(1).__init__, ["self", "value"]),
    (N(1).__str__, ["self"]),
    (T.__init__, ["self"]),
    (T.substitute, ["self", "var_map", "instance_data"]),
    (T.extract_expr, ["self", "check"]),
    (se.MultipleOperator([], kind=ADD).__init__, ["self", "operands", "kind"]),
    (se.MultipleOperator([], kind=ADD).extract, ["self", "check"]),
    (se.Subtraction(N(1), N(2)).__init__, ["self", "left", "right"]),
    (se.ConstraintCondition(N(1), N(1), kind=se.ConstraintKind.EQUAL).__init__, ["self", "left", "right", "kind"]),
    (se.ConstraintCondition(N(1), N(1), kind=se.ConstraintKind.EQUAL).extract_expr, ["self", "check"]),
    (se.OtherConstraintCondition(N(1), N(1), kind=se.OtherConstraintKind.LESSTHAN).__init__,
     ["self", "left", "right", "kind"]),
    (se.ConditionOperator([], kind=se.ConditionOperatorKind.AND).__init__, ["self", "terms", "kind"]),
    (se.ConditionOperator([], kind=se.ConditionOperatorKind.AND).extract_expr, ["self", "check"]),
    (variable.Variable("v", 0).__init__, ["self", "name", "ndim"]),
    (variable.Variable("v", 0).extract, ["self", "check"]),
    (variable.Variable("v", 0).__str__, ["self"]),
    (i0.__init__, ["self", "name", "start", "end"]),
    (i0._substitute, ["self", "var_map", "instance_data"]),
    (i0.get_index_values, ["self", "var_map", "instance_data"]),
    (i0.extract, ["self", "check"]),
    (x0.__init__, ["self", "name", "shape", "kind", "lower", "upper"]),
    (DV.create_binaryvar, ["cls", "name", "shape"]),
    (DV.create_intvar, ["cls", "name", "shape", "lower", "upper"]),
    (DV.create_contvar, ["cls", "name", "shape", "lower", "upper"]),
    (x0._substitute, ["self", "var_map", "instance_data"]),
    (x0.extract, ["self", "check"]),
    (P("p", 0).__init__, ["self", "name", "ndim"]),
    (P("p", 0)._substitute, ["self", "var_map", "instance_data"]),
    (se.Subscript(x0, []).__init__, ["self", "variable", "subscripts"]),
    (se.Subscript(x0, [])._substitute, ["self", "var_map", "instance_data"]),
    (se.Subscript(x0, []).extract, ["self", "check"]),
    (se.Subscript(x0, []).__str__, ["self"]),
    (se.ArrayLength(x0, 0).__init__, ["self", "array", "axis"]),
    (se.ArrayLength(x0, 0)._substitute, ["self", "var_map", "instance_data"]),
    (se.ArrayLength(x0, 0).extract, ["self", "check"]),
    (se.UnaryNode(x0, se.UnaryOpeKind.ABS).__init__, ["self", "operand", "kind"]),
    (se.UnaryNode(x0, se.UnaryOpeKind.ABS).operation, ["self", "value"]),
    (se.UnaryNode(x0, se.UnaryOpeKind.ABS).extract, ["self", "check"]),
    (se.UnaryNode(x0, se.UnaryOpeKind.ABS)._substitute, ["self", "var_map", "instance_data"]),
    (se.UnaryNode(x0, se.UnaryOpeKind.ABS).__str__, ["self"]),
    (se.BinaryNode(x0, x0, kind=se.BinaryOpeKind.MOD).__init__, ["self", "left", "right", "kind"]),
    (se.BinaryNode(x0, x0, kind=se.BinaryOpeKind.MOD).operation, ["self", "left", "right"]),
    (se.BinaryNode(x0, x0, kind=se.BinaryOpeKind.MOD)._substitute, ["self", "var_map", "instance_data"]),
    (se.BinaryNode(x0, x0, kind=se.BinaryOpeKind.MOD).extract, ["self", "check"]),
    (se.ReductionNode(i0, T, x0, se.ReductionOpeKind.SUM).__init__,
     ["self", "index", "condition", "operand", "kind"]),
    (se.ReductionNode(i0, T, x0, se.ReductionOpeKind.SUM)._substitute, ["self", "var_map", "instance_data"]),
    (se.ReductionNode(i0, T, x0, se.ReductionOpeKind.SUM).extract, ["self", "check"]),
    (se.ReductionNode(i0, T, x0, se.ReductionOpeKind.SUM).__str__, ["self"]),
]


def method_id(entry):
    fn = entry[0]
    owner = getattr(fn, "__self__", None)
    owner = owner if isinstance(owner, type) else type(owner)
    return f"{owner.__name__}.{fn.__name__}"


def count_message(name, expected, given):
    return f"{name}() takes exactly {expected} positional argument{'' if expected == 1 else 's'} ({given} given)"


@pytest.mark.parametrize("fn, params", METHODS, ids=[method_id(m) for m in METHODS])
def test_argument_counts_and_keywords(fn, params):
    name, count, rest = fn.__name__, len(params), params[1:]
    with pytest.raises(TypeError) as info:
        fn(*[None] * count)
    assert str(info.value) == count_message(name, count, count + 1)
    if rest:
        with pytest.raises(TypeError) as info:
            fn()
        assert str(info.value) == count_message(name, count, 1)
        # A missing parameter is reported before an unexpected keyword.
        with pytest.raises(TypeError) as info:
            fn(*[None] * (len(rest) - 1), bogus=1)
        assert str(info.value) == count_message(name, count, len(rest))
        with pytest.raises(TypeError) as info:
            fn(*[None] * len(rest), **{rest[0]: None})
        assert str(info.value) == f"{name}() got multiple values for keyword argument '{rest[0]}'"
    with pytest.raises(TypeError) as info:
        fn(*[None] * len(rest), bogus=1)
    assert str(info.value) == f"{name}() got an unexpected keyword argument 'bogus'"


def test_every_parameter_may_be_given_by_keyword():
    i = se.Element(name="i", start=N(0), end=N(2))
    assert i.get_index_values(var_map=registry(), instance_data=data()) == range(2)
    y = DV.create_intvar(name="y", shape=(), lower=N(0), upper=N(3))
    r = registry()
    assert dict(y.substitute(var_map=r, instance_data=data()).coeff) == {(0,): 1}
    assert y._substitute(var_map=r, instance_data=data()).coeff == {(0,): 1}
    assert se.UnaryNode(operand=N(1), kind=se.UnaryOpeKind.ABS).operation(value=-2) == 2.0
    assert se.BinaryNode(left=N(1), right=N(1), kind=se.BinaryOpeKind.MOD).operation(left=7, right=4) == 3.0
    assert y.extract(check=lambda n: n is y) == [y]
    assert se.ArrayLength(array=P("p", 1), axis=0).axis == 0


def test_index_operators_collect_positional_arguments_only():
    p = P("p", 1)
    assert p.__getitem__().subscripts == []
    with pytest.raises(TypeError, match=r"__getitem__\(\) got an unexpected keyword argument 'key'"):
        p.__getitem__(key=1)
    with pytest.raises(TypeError, match=r"__getitem__\(\) got an unexpected keyword argument 'key'"):
        p[i0].__getitem__(i0, key=1)


def test_extract_type_takes_an_optional_predicate():
    with pytest.raises(TypeError, match=r"^extract_type\(\) takes at least 2 positional arguments \(1 given\)$"):
        x0.extract_type()
    with pytest.raises(TypeError, match=r"^extract_type\(\) takes at most 3 positional arguments \(4 given\)$"):
        x0.extract_type(DV, None, None)


# ---------------------------------------------------------------------------
# Subclasses and foreign nodes
# ---------------------------------------------------------------------------


def test_a_subclass_overriding_substitute_hooks_is_honoured_inside_a_tree():
    class TenTimes(se.Number):
        def _substitute(self, var_map, instance_data):
            return SubstitutedExpression(coeff={}, constant=self.value * 10, order=0)

    class Loud(se.Number):
        def substitute(self, var_map, instance_data):
            return SubstitutedExpression({(7,): 1}, self.value)

    tree = se.MultipleOperator([TenTimes(2), N(1), Loud(3)], kind=ADD)
    assert subs(tree) == ({(7,): 1}, 24)
    assert subs(TenTimes(4)) == ({}, 40)


def test_a_subclass_operation_is_used_by_the_unary_node_with_the_unconverted_constant():
    seen = []

    class Shifted(se.UnaryNode):
        def operation(self, value):
            seen.append(value)
            return value + 100

    # The override decides alone: the kind is no member at all.
    tree = se.MultipleOperator([Shifted(N(np.int64(3)), "no such kind"), N(1)], kind=ADD)
    assert subs(tree) == ({}, 104)
    assert type(seen[-1]) is np.int64
    assert subs(Shifted(N(2.5), se.UnaryOpeKind.CEIL)) == ({}, 102.5)


def test_the_binary_node_substitution_does_not_use_operation():
    class Answer(se.BinaryNode):
        def operation(self, left, right):
            return 42

    assert subs(Answer(N(7), N(3), kind=se.BinaryOpeKind.MOD)) == ({}, 1)


def test_an_element_subclass_gives_the_reduction_its_values():
    class Picked(se.Element):
        def get_index_values(self, var_map, instance_data):
            return [5, 3]

    k = Picked("k", N(0), N(10))
    d = data()
    assert subs(se.ReductionNode(index=k, condition=T, operand=k, kind=se.ReductionOpeKind.SUM), instance_data=d) \
        == ({}, 8)
    assert d.indices == {"k": 3}


@pytest.mark.parametrize("answer, admitted", [(None, False), (0, False), ("yes", True), ([1], True), (True, True)])
def test_a_condition_subclass_is_tested_for_truth(answer, admitted):
    class Answer(se.ConstraintCondition):
        def substitute(self, var_map, instance_data):
            return answer

    i = se.Element("i", N(0), N(3))
    node = se.ReductionNode(index=i, condition=Answer(N(0), N(0), kind=None), operand=i,
                            kind=se.ReductionOpeKind.SUM)
    assert subs(node) == ({}, 3 if admitted else 0)


def test_subclasses_of_the_indexed_leaves_still_count_as_such():
    class MyVar(DV):
        pass

    class MyPlaceholder(P):
        pass

    r = registry()
    m = MyVar.create_intvar("m", (N(2),), lower=N(0), upper=MyPlaceholder("hi", 1))
    d = data({"hi": [4, 5], "w": [[1, 2]]})
    assert subs(se.Subscript(m, [N(1)]), r, d) == ({(0,): 1}, 0)
    assert r.integer_bound["m"][(1,)].upper == 5
    assert subs(se.Subscript(MyPlaceholder("w", 2), [N(0), N(1)]), r, d) == ({}, 2)
    assert subs(se.ArrayLength(se.Subscript(MyPlaceholder("w", 2), [N(0)]), 0), r, d) == ({}, 2)


def test_foreign_nodes_go_through_their_own_methods():
    class Foreign:
        def substitute(self, var_map, instance_data):
            return SubstitutedExpression({(var_map.add_variable(label="f", subscripts=()),): 3}, 1)

        def extract(self, check):
            return iter([self] if check(self) else [])

    f = Foreign()
    r = registry()
    tree = se.MultipleOperator([DV.create_binaryvar("x", ()), f], kind=ADD) - f
    assert subs(tree, r) == ({(0,): 1, (1,): 0}, 0)
    assert r.var_map == {"x": {(): 0}, "f": {(): 1}}
    assert tree.extract_type(Foreign) == [f, f]


def test_a_foreign_node_must_return_a_polynomial():
    class Broken:
        def substitute(self, var_map, instance_data):
            return 5

    with pytest.raises(TypeError, match="SubstitutedExpression"):
        subs(se.MultipleOperator([Broken()], kind=ADD))


def sample_tree(classes):
    """One tree using every node class; `classes` maps each class to the one to build."""
    C = classes
    n, w, lo = C[P]("n", 0), C[P]("w", 2), C[P]("lo", 1)
    i = C[se.Element]("i", C[N](0), n)
    j = C[se.Element]("j", C[N](0), C[se.MultipleOperator]([i, C[N](1)], kind=ADD))
    x = C[DV].create_binaryvar("x", (n,))
    y = C[DV].create_intvar("y", (n,), lower=C[se.Subscript](lo, [i]), upper=C[N](5))
    z = C[DV].create_intvar("z", (), lower=C[N](0), upper=C[se.ArrayLength](w, 1))
    fixed = C[DV].create_binaryvar("f", (n,))
    term = C[se.MultipleOperator]([
        C[se.Subscript](w, [i, j]),
        C[se.Subscript](x, [i]),
        C[se.BinaryNode](C[se.Subscript](y, [j]), C[N](2), kind=se.BinaryOpeKind.POW),
        C[se.UnaryNode](C[se.Subscript](w, [j, i]), se.UnaryOpeKind.CEIL),
        C[se.Subscript](fixed, [j]),
    ], kind=MUL)
    cond = C[se.ConditionOperator]([
        C[se.OtherConstraintCondition](i, C[N](2), kind=se.OtherConstraintKind.NOTEQUAL),
        C[se.ConstraintCondition](C[se.BinaryNode](j, C[N](2), kind=se.BinaryOpeKind.MOD), C[N](0),
                                  kind=se.ConstraintKind.GREATERTHANEQUAL),
        C[se.TrueCondition](),
    ], kind=se.ConditionOperatorKind.AND)
    inner = C[se.ReductionNode](index=j, condition=cond, operand=term, kind=se.ReductionOpeKind.SUM)
    outer = C[se.ReductionNode](index=i, condition=C[se.TrueCondition](), operand=inner, kind=se.ReductionOpeKind.SUM)
    return C[se.MultipleOperator]([outer, z, C[se.ReductionNode](
        index=i, condition=C[se.TrueCondition](), operand=C[N](2), kind=se.ReductionOpeKind.PROD)], kind=ADD) - z


SAMPLE_VALUES = {"n": 3, "w": np.arange(1.0, 17.0).reshape(4, 4) / 4, "lo": [0, 1, 2]}
SAMPLE_FIXED = {"f": {(0,): 2, (2,): 0.5}}
NODE_CLASSES = [P, se.Element, N, se.MultipleOperator, DV, se.Subscript, se.ArrayLength, se.BinaryNode,
                se.UnaryNode, se.ConditionOperator, se.OtherConstraintCondition, se.ConstraintCondition,
                se.TrueCondition, se.ReductionNode]


def run_sample(tree, var_map, instance_data):
    p = tree.substitute(var_map, instance_data)
    return dict(p.coeff), p.constant


def bounds(var_map):
    return {name: {k: (np.asarray(b.lower).tolist(), np.asarray(b.upper).tolist()) for k, b in inner.items()}
            for name, inner in var_map.integer_bound.items()}


@pytest.fixture(scope="module")
def reference():
    r = registry()
    result = run_sample(sample_tree({c: c for c in NODE_CLASSES}), r, data(SAMPLE_VALUES, SAMPLE_FIXED))
    return result, r.var_map, bounds(r)


def test_the_sample_tree(reference):
    result, var_map, integer_bound = reference
    # Rows (i, j) = (0, 0), (1, 0), (1, 1); i = 2 fails the condition. f is fixed at 0 and 2 only.
    assert var_map == {"x": {(0,): 0, (1,): 2}, "y": {(0,): 1, (1,): 3}, "f": {(1,): 4}, "z": {(): 5}}
    assert integer_bound == {"y": {(0,): (0, 5), (1,): (1, 5)}, "z": {(): (0, 4)}}
    # w[i, j] * x[i] * y[j]^2 * ceil(w[j, i]) * f[j], plus z, plus 2^3, minus z
    assert result == ({(0, 1, 1): 0.25 * 1 * 2, (1, 1, 2): 1.25 * 1 * 2, (2, 3, 3, 4): 1.5 * 2, (5,): 0}, 8)


def test_subclasses_without_overrides_behave_like_their_bases(reference):
    subclasses = {c: type("My" + c.__name__, (c,), {}) for c in NODE_CLASSES}
    r = registry()
    assert run_sample(sample_tree(subclasses), r, data(SAMPLE_VALUES, SAMPLE_FIXED)) == reference[0]
    assert (r.var_map, bounds(r)) == reference[1:]


class DictRegistry:
    """A registry of plain Python with the members the nodes use."""

    def __init__(self):
        self.var_map, self.integer_bound, self.var_num, self.calls = {}, {}, 0, []

    def add_variable(self, label, subscripts):
        self.calls.append(("add_variable", label, subscripts))
        inner = self.var_map.setdefault(label, {})
        if subscripts not in inner:
            inner[subscripts] = self.var_num
            self.var_num += 1
        return inner[subscripts]

    def add_int_variable(self, label, subscripts, lower, upper):
        self.integer_bound.setdefault(label, {})[subscripts] = IntegerBound(lower=lower, upper=upper)
        index = self.add_variable(label, subscripts)
        self.calls[-1] = ("add_int_variable", label, subscripts)
        return index


class PlainData:
    """Instance data of plain Python with the members the nodes use."""

    def __init__(self, values, fixed):
        self.values, self.fixed_variables, self.indices = values, fixed, {}

    def get_value(self, name, subscripts):
        value = self.values[name]
        for s in subscripts:
            value = value[s]
        return value

    def get_length(self, name, subscripts, axis):
        return np.shape(self.get_value(name, subscripts))[axis]


@pytest.mark.parametrize("real_registry", [True, False])
@pytest.mark.parametrize("real_data", [True, False])
def test_any_registry_and_instance_data_with_the_same_members_give_the_same_result(
        reference, real_registry, real_data):
    r = registry() if real_registry else DictRegistry()
    d = data(SAMPLE_VALUES, SAMPLE_FIXED) if real_data else PlainData(SAMPLE_VALUES, SAMPLE_FIXED)
    coeff, constant = run_sample(sample_tree({c: c for c in NODE_CLASSES}), r, d)
    assert coeff == reference[0][0] and constant == pytest.approx(reference[0][1])
    assert r.var_map == reference[1] and bounds(r) == reference[2]


def test_registrations_go_through_the_registrys_own_methods_by_keyword():
    class Logged(VarRegistry):
        def add_variable(self, label, subscripts):
            calls.append(("add_variable", label, subscripts))
            return super().add_variable(label=label, subscripts=subscripts)

    calls = []
    r = Logged({}, 0, {})
    y = DV.create_intvar("y", (N(2),), lower=N(0), upper=N(1))
    tree = se.MultipleOperator([se.Subscript(y, [N(1)]), DV.create_binaryvar("x", ()), se.Subscript(y, [N(1)])],
                               kind=ADD)
    assert subs(tree, r) == ({(0,): 2, (1,): 1}, 0)
    assert calls == [("add_variable", "y", (1,)), ("add_variable", "x", ())]
    strict = DictRegistry()
    subs(tree, strict)
    assert strict.calls == [("add_int_variable", "y", (1,)), ("add_variable", "x", ())]


def test_a_known_subscripted_integer_instance_is_read_from_any_registry():
    r = DictRegistry()
    r.var_map, r.integer_bound, r.var_num = {"y": {(1,): 7}}, {"y": {(1,): IntegerBound(0, 1)}}, 8
    y = DV.create_intvar("y", (N(2),), lower=P("missing", 0), upper=N(1))
    assert subs(se.Subscript(y, [N(1)]), r) == ({(7,): 1}, 0)
    assert r.calls == []


# ---------------------------------------------------------------------------
# The operator nodes: kinds and fields
# ---------------------------------------------------------------------------

UK, BK, RK = se.UnaryOpeKind, se.BinaryOpeKind, se.ReductionOpeKind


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
        (se.UnaryNode(x0, UK.CEIL), ["operand", "kind"]),
        (se.BinaryNode(x0, N(2), kind=BK.POW), ["left", "right", "kind"]),
        (se.ReductionNode(index=se.Element("i", N(0), N(1)), condition=se.TrueCondition(), operand=x0, kind=RK.SUM),
         ["index", "condition", "operand", "kind"]),
    ],
)
def test_fields_are_set_in_order(node, fields):
    assert list(vars(node)) == fields


def test_operator_nodes_store_their_arguments_unchecked():
    assert vars(se.UnaryNode(operand="o", kind=None)) == {"operand": "o", "kind": None}
    assert vars(se.BinaryNode("l", right=1, kind=2)) == {"left": "l", "right": 1, "kind": 2}
    assert vars(se.ReductionNode(1, 2, 3, kind=4)) == {"index": 1, "condition": 2, "operand": 3, "kind": 4}


def test_only_the_unary_module_binds_math():
    assert unary_node.math is math
    assert not hasattr(binary_node, "math")


# ---------------------------------------------------------------------------
# The package and its modules
# ---------------------------------------------------------------------------


def test_the_package_offers_every_node_class_and_kind():
    names = ["Number", "Element", "Subscript", "Placeholder", "ArrayLength", "DecisionVariable", "UnaryNode",
             "BinaryNode", "ReductionNode", "MultipleOperator", "MultipleOpeKind", "UnaryOpeKind", "BinaryOpeKind",
             "ReductionOpeKind", "TrueCondition", "ConstraintCondition", "ConstraintKind",
             "OtherConstraintCondition", "OtherConstraintKind", "ConditionOperator", "ConditionOperatorKind",
             "DecisionVarKind", "Variable", "SubstitutableExpr", "SubstitutableCondition"]
    assert [n for n in names if not hasattr(se, n)] == []
    assert se.Element is variable.Element and se.UnaryNode is unary_node.UnaryNode
    assert se.BinaryNode is binary_node.BinaryNode and se.ReductionNode is reduction_node.ReductionNode


@pytest.mark.parametrize(
    "module, names",
    [
        (variable, ["typ", "enum", "np", "SubstitutableExpr", "Number", "SubstitutedExpression", "SubstituteError",
                    "VarRegistry", "InstanceData", "Variable", "Element", "DecisionVarKind", "DecisionVariable",
                    "Placeholder", "Subscript", "ArrayLength"]),
        (unary_node, ["math", "enum", "typ", "SubstitutableExpr", "SubstitutedExpression", "SubstituteError",
                      "VarRegistry", "InstanceData", "UnaryOpeKind", "UnaryNode"]),
        (reduction_node, ["typ", "enum", "SubstitutableExpr", "SubstitutableCondition", "Element",
                          "SubstitutedExpression", "SubstituteError", "VarRegistry", "InstanceData",
                          "ReductionOpeKind", "ReductionNode"]),
        (binary_node, ["typ", "enum", "SubstitutableExpr", "SubstitutedExpression", "SubstituteError",
                       "VarRegistry", "InstanceData", "BinaryOpeKind", "BinaryNode"]),
    ],
)
def test_module_bindings(module, names):
    assert [n for n in names if not hasattr(module, n)] == []
    assert module.SubstitutableExpr is expression.SubstitutableExpr
    assert module.SubstituteError is SubstituteError


def test_node_classes_are_plain_classes_of_their_modules():
    for cls in (se.Element, se.DecisionVariable, se.Placeholder, se.Subscript, se.ArrayLength, se.UnaryNode,
                se.BinaryNode, se.ReductionNode):
        assert issubclass(cls, se.SubstitutableExpr) and cls.__qualname__ == cls.__name__
        assert "__dataclass_fields__" not in vars(cls)
    assert se.Element.__module__ == "zentara_transpiler.core.substitute.substitutable_expr.variable"
    assert se.UnaryNode.__bases__ == (se.SubstitutableExpr,) and se.Subscript.__bases__ == (se.SubstitutableExpr,)
    assert se.DecisionVariable.__bases__ == (se.Variable,) and se.Variable.__bases__ == (se.SubstitutableExpr,)


# ---------------------------------------------------------------------------
# Memory over repeated substitutions
# ---------------------------------------------------------------------------


def test_repeated_substitution_does_not_grow_memory_or_keep_references():
    shared = np.arange(1.0, 17.0).reshape(4, 4)
    fixed_value = np.float64(0.5)
    values = {"n": 3, "w": shared, "lo": [0, 1, 2]}
    fixed = {"f": {(0,): fixed_value, (2,): 0.5}}
    tree = sample_tree({c: c for c in NODE_CLASSES})
    broken = se.MultipleOperator([se.Subscript(P("w", 2), [N(9), N(0)])], kind=ADD)
    max_of_var = se.MultipleOperator([DV.create_binaryvar("v", ()), N(1)], kind=se.MultipleOpeKind.MAX)

    def once():
        d = data(values, fixed)
        r = registry()
        p = tree.substitute(r, d)
        p.coeff[(99,)] = 1
        p.add(p)
        p.mul(SubstitutedExpression({}, 2))
        for failing in (broken, max_of_var):
            with pytest.raises(SubstituteError):
                failing.substitute(r, d)
        d.get_value("w", (1,))
        d.get_length("w", (), 1)
        tree.extract_type(P)
        str(tree.left)

    watched = (shared, fixed_value, values, fixed, tree, tree.left, SubstitutedExpression)
    assert_steady(once, watched)
