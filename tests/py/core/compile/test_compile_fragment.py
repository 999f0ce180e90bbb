"""compile_fragment against a caller's registry, and CompiledInstance.add."""

import collections
import dataclasses

import pytest

import zentara as zt
from helpers import poly
from zentara_transpiler.core import CompiledInstance, VarRegistry
from zentara_transpiler.core.compile.compile_fragment import compile_fragment
from zentara_transpiler.core.compile.make_substitutable import ProblemSense
from zentara_transpiler.exceptions import SubstituteError

w = zt.Placeholder("w", ndim=1)
x = zt.BinaryVar("x", shape=(3,))
y = zt.BinaryVar("y", shape=(3,))
i = zt.Element("i", 3)
INSTANCE = {"w": [4, 5, 6]}


def test_simple_equality_is_a_row_here(registry):
    compiled = compile_fragment(zt.Constraint("pin", x[i] == w[i], forall=i), INSTANCE, {}, registry)
    assert [poly(r) for r in compiled.constraint["pin"].values()] == [({(k,): 1}, -w_k) for k, w_k in
                                                                     enumerate(INSTANCE["w"])]
    assert list(compiled.constraint["pin"]) == [(0,), (1,), (2,)]
    assert compiled.data.fixed_variables == {}
    assert compiled.var_map is registry and compiled.deci_var_shape == {}
    assert compiled.penalty == {} and poly(compiled.objective) == ({}, 0)
    assert compiled.sense is ProblemSense.MINIMIZE


def test_fragments_share_the_callers_numbering(registry):
    first = compile_fragment(zt.Constraint("a", x[0] + x[1] <= 1), INSTANCE, {}, registry)
    second = compile_fragment(zt.CustomPenaltyTerm("b", y[0] * x[1] + x[2]), INSTANCE, {"x": {(2,): 1}}, registry)
    assert registry.var_map == {"x": {(0,): 0, (1,): 1}, "y": {(0,): 2}}
    assert poly(second.penalty["b"][()]) == ({(1, 2): 1}, 1)
    assert first.var_map is second.var_map is registry


def test_expression_fragment_is_the_objective(registry):
    compiled = compile_fragment(zt.sum(i, w[i] * x[i]), INSTANCE, {}, registry)
    assert poly(compiled.objective) == ({(0,): 4, (1,): 5, (2,): 6}, 0)
    assert compiled.constraint == {} and compiled.penalty == {}


def test_objective_error_has_no_prefix(registry):
    with pytest.raises(SubstituteError) as info:
        compile_fragment(w[9], INSTANCE, {}, registry)
    assert str(info.value) == "Subscripts (9,) are out of range for placeholder `w`: axis 0 has length 3."


def test_row_errors_keep_their_prefixes(registry):
    with pytest.raises(SubstituteError, match=r"^In penalty `p` forall=\{'i': 0\}: Subscripts \(9,\)"):
        compile_fragment(zt.CustomPenaltyTerm("p", w[i + 9], forall=i), INSTANCE, {}, registry)


@pytest.mark.parametrize(
    "args, message",
    [
        ((collections.OrderedDict(), {}), "Argument 'instance_data' has incorrect type (expected dict, got collections.OrderedDict)"),
        (({}, None), "Argument 'fixed_variables' has incorrect type (expected dict, got NoneType)"),
        ((None, None), "Argument 'instance_data' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_argument_checks(registry, args, message):
    with pytest.raises(TypeError) as info:
        compile_fragment(x[0], *args, registry)
    assert str(info.value) == message
    assert registry == VarRegistry({}, 0, {})


def test_argument_count_and_doc(registry):
    with pytest.raises(TypeError, match=r"^compile_fragment\(\) takes exactly 4 positional arguments \(3 given\)$"):
        compile_fragment(x[0], {}, {})
    assert "compile from expression, constraint or penalty not problem." in compile_fragment.__doc__


def test_modelling_library_errors_pass_unchanged(registry):
    with pytest.raises(TypeError, match="cannot add the bare condition"):
        compile_fragment(x[0] == 1, {}, {}, registry)


# ---------------------------------------------------------------------------
# CompiledInstance
# ---------------------------------------------------------------------------


def test_compiled_instance_record():
    fields = [(f.name, f.type) for f in dataclasses.fields(CompiledInstance)]
    assert fields == [
        ("sense", "ProblemSense"),
        ("objective", "SubstitutedExpression"),
        ("constraint", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"),
        ("penalty", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"),
        ("var_map", "VarRegistry"),
        ("data", "InstanceData"),
        ("problem", "Problem"),
        ("deci_var_shape", "dict[str, tuple[int | None, ...]]"),
    ]
    assert "compile_model" in CompiledInstance.__doc__
    with pytest.raises(TypeError, match=r"^add\(\) takes exactly 2 positional arguments \(1 given\)$"):
        CompiledInstance(*range(8)).add()


def test_add_new_labels_take_the_sources_objects(registry):
    target = compile_fragment(zt.Constraint("a", x[0] <= 1), INSTANCE, {}, registry)
    source = compile_fragment(zt.Constraint("b", x[1] + x[0] == 1), INSTANCE, {}, registry)
    objective = target.objective
    assert target.add(source) is None
    assert list(target.constraint) == ["a", "b"]
    assert target.constraint["b"] is source.constraint["b"]
    assert target.problem.constraints["b"] is source.problem.constraints["b"]
    assert target.objective is objective


def test_add_merges_rows_of_a_known_label(registry):
    target = compile_fragment(zt.Constraint("c", x[i] <= 1, forall=(i, i < 2)), INSTANCE, {}, registry)
    source = compile_fragment(zt.Constraint("c", y[i] + x[i] <= 2, forall=(i, i > 0)), INSTANCE, {}, registry)
    kept_0, kept_1 = target.constraint["c"][(0,)], target.constraint["c"][(1,)]
    own_constraint = target.problem.constraints["c"]
    target.add(source)
    rows = target.constraint["c"]
    assert list(rows) == [(0,), (1,), (2,)]
    assert rows[(0,)] is kept_0 and poly(kept_0) == ({(0,): 1}, -1)
    assert rows[(1,)] is kept_1 and poly(kept_1) == ({(1,): 2, (2,): 1}, -3)
    assert rows[(2,)] is source.constraint["c"][(2,)]
    assert target.problem.constraints["c"] is own_constraint


def test_add_objective_and_penalties(registry):
    target = compile_fragment(x[0] + 1, INSTANCE, {}, registry)
    source = compile_fragment(zt.CustomPenaltyTerm("p", x[1]), INSTANCE, {}, registry)
    source.objective.add(compile_fragment(x[1] * 2, INSTANCE, {}, registry).objective)
    before = (target.sense, target.var_map, target.data, target.deci_var_shape)
    source.sense = ProblemSense.MAXIMIZE
    source.var_map = VarRegistry({}, 0, {})
    target.add(source)
    assert poly(target.objective) == ({(0,): 1, (1,): 2}, 1)
    assert target.penalty["p"] is source.penalty["p"]
    assert target.problem.penalties == {}
    assert (target.sense, target.var_map, target.data, target.deci_var_shape) == before
    # The second merge reaches the shared row map and changes it for the source too.
    target.add(compile_fragment(zt.CustomPenaltyTerm("p", x[2]), INSTANCE, {}, registry))
    assert poly(source.penalty["p"][()]) == ({(1,): 1, (2,): 1}, 0)


def test_add_without_rows_changes_only_the_objective(registry):
    target = compile_fragment(zt.Constraint("a", x[0] <= 1), INSTANCE, {}, registry)
    rows = dict(target.constraint)
    target.add(compile_fragment(zt.NumberLit(5), INSTANCE, {}, registry))
    assert target.constraint == rows and target.objective.constant == 5


def test_add_refuses_rows_whose_constraint_the_source_lacks(registry):
    target = compile_fragment(zt.Constraint("a", x[0] <= 1), INSTANCE, {}, registry)
    source = compile_fragment(zt.Constraint("b", x[1] <= 1), INSTANCE, {}, registry)
    del source.problem.constraints["b"]
    with pytest.raises(KeyError):
        target.add(source)
    assert list(target.constraint) == ["a"] and list(target.problem.constraints) == ["a"]
