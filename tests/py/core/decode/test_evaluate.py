"""evaluate, calc_expr and eval_constraint: samples measured against a compiled instance."""

import dataclasses

import numpy as np
import pytest

import zentara as zt
from helpers import fake_instance, knapsack_instance, spy_on
from zentara_transpiler.core.decode import evaluate as ev
from zentara_transpiler.core.decode.evaluate import CalculatedExpression, calc_expr, eval_constraint, evaluate
from zentara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr as subs_expr

EQ, LE = subs_expr.ConstraintKind.EQUAL, subs_expr.ConstraintKind.LESSTHANEQUAL


def sample_of(compiled, chosen):
    index = compiled.var_map.var_map["x"]
    return {index[(i,)]: int(i in chosen) for i in range(3)}


def rows(*values):
    """Rows whose polynomials are the given constants plus a term on an unused index."""
    return {(k,): SubstitutedExpression({(99,): 1}, v) for k, v in enumerate(values)}


@pytest.mark.parametrize(
    "chosen, objective, violations, pair",
    [
        ({0, 2}, 8.0, {"capacity": 0.0, "pick_two": 0.0}, 0.0),  # weight 6 of 6, two items
        ({0, 1, 2}, 12.0, {"capacity": 3.0, "pick_two": 1.0}, 1.0),  # weight 9: 3 over, one item too many
        (set(), 0.0, {"capacity": 0.0, "pick_two": 2.0}, 0.0),  # under capacity is no violation
    ],
)
def test_knapsack_by_hand(chosen, objective, violations, pair):
    compiled = knapsack_instance()
    sample = sample_of(compiled, chosen)
    result = evaluate([sample], compiled)
    assert isinstance(result, zt.Evaluation) and result.energy is None
    assert result.objective.dtype == np.float64 and result.objective.tolist() == [objective]
    assert result.constraint_violations == {k: [v] for k, v in violations.items()}
    assert all(type(v[0]) is np.float64 for v in result.constraint_violations.values())
    assert result.penalty == {"pair": [pair]}

    calculated = calc_expr(sample, compiled)
    assert calculated == CalculatedExpression(objective, eval_constraint(sample, compiled), {"pair": {(): pair}})


@pytest.mark.parametrize(
    "kind, values, expected",
    [
        (EQ, [-1.5, 2.0], 3.5),
        (LE, [-1.5, 2.0], 2.0),
        (LE, [0.0, -3.0], 0.0),
        (EQ, [], 0.0),
        (LE, [], 0.0),
    ],
)
def test_violation_rule(kind, values, expected):
    compiled = fake_instance({"c": rows(*values)}, kinds={"c": kind})
    got = evaluate([{}], compiled).constraint_violations["c"]
    assert got == [expected] and type(got[0]) is np.float64


def test_empty_samples_still_build_the_record():
    compiled = knapsack_instance()
    for samples in ([], iter([])):
        result = evaluate(samples, compiled)
        assert result.objective.dtype == np.float64 and result.objective.shape == (0,)
        assert result.constraint_violations == {"capacity": [], "pick_two": []}
        assert result.penalty == {"pair": []}


@pytest.mark.parametrize("fn", [calc_expr, eval_constraint])
@pytest.mark.parametrize("sample", [None, [(0, 1)], type("D", (dict,), {})()])
def test_single_sample_functions_want_a_dict(fn, sample):
    with pytest.raises(TypeError, match=r"Argument 'sample' has incorrect type \(expected dict, got "):
        fn(sample, knapsack_instance())


def test_samples_as_pairs_and_generators():
    compiled = knapsack_instance()
    sample = sample_of(compiled, {0, 2})
    consumed = []

    def gen():
        for s in (sample, list(sample.items())):
            consumed.append(s)
            yield s

    result = evaluate(gen(), compiled)
    assert len(consumed) == 2
    assert result.objective.tolist() == [8.0, 8.0] and result.penalty == {"pair": [0.0, 0.0]}


def test_nan_rows_and_signed_penalties():
    nan = float("nan")
    compiled = fake_instance({"eq": rows(nan, 1.0), "le": rows(-5.0, nan)}, {"p": rows(-1, 3), "none": {}},
                             kinds={"eq": EQ}, objective=SubstitutedExpression({}, 7))
    result = evaluate([{}, {5: 1}], compiled)
    assert all(np.isnan(v) for label in ("eq", "le") for v in result.constraint_violations[label])
    # Rows with a term on an unused index are floats; an empty penalty totals the int 0.
    assert result.penalty == {"p": [2.0, 2.0], "none": [0, 0]} and type(result.penalty["none"][0]) is int
    assert result.objective.tolist() == [7.0, 7.0]  # an objective without terms: its constant, as float64


def test_int_rows_give_integer_violations():
    int_rows = {(0,): SubstitutedExpression({}, -2), (1,): SubstitutedExpression({}, 3)}
    compiled = fake_instance({"eq": int_rows, "le": int_rows}, kinds={"eq": EQ})
    result = evaluate([{}], compiled)
    assert result.constraint_violations == {"eq": [5], "le": [3]}
    assert all(isinstance(v[0], np.integer) for v in result.constraint_violations.values())


@pytest.mark.parametrize(
    "samples, error",
    [
        ([{}, 5], TypeError),
        ([{}, [(0, 1, 2)]], ValueError),
        ([{}, ["ab", "c"]], ValueError),
    ],
)
def test_bad_sample_elements_fail_without_a_result(samples, error):
    with pytest.raises(error):
        evaluate(samples, knapsack_instance())


def test_a_label_missing_from_the_problem_fails_at_the_first_sample():
    compiled = fake_instance({"c": rows(1.0)})
    compiled.problem.constraints = {}
    assert evaluate([], compiled).constraint_violations == {"c": []}
    with pytest.raises(KeyError, match="'c'"):
        evaluate([{}], compiled)


def test_missing_and_extra_indices():
    compiled = knapsack_instance()
    full = sample_of(compiled, {1})
    sparse = {k: v for k, v in full.items() if v}
    result = evaluate([full, sparse, {**sparse, 100: 5, -1: 2.5}], compiled)
    assert result.objective.tolist() == [4.0] * 3
    assert result.constraint_violations == {"capacity": [0.0] * 3, "pick_two": [1.0] * 3}


def rebinding(monkeypatch, name, module=ev):
    return spy_on(monkeypatch, module, name)


@pytest.mark.parametrize("name", ["calc_expr", "compute_value", "eval_constraint", "CalculatedExpression"])
def test_collaborators_are_looked_up_in_the_namespace(monkeypatch, name):
    compiled = knapsack_instance()
    samples = [sample_of(compiled, {0, 2}), sample_of(compiled, {0, 1, 2})]
    expected = evaluate(samples, compiled)
    calls = rebinding(monkeypatch, name)
    result = evaluate(samples, compiled)
    assert calls and result.objective.tolist() == expected.objective.tolist()
    assert result.constraint_violations == expected.constraint_violations and result.penalty == expected.penalty


def test_private_value_function_and_evaluation_record_are_honoured(monkeypatch):
    from zentara_transpiler.core.decode import compute_value as cv

    compiled = knapsack_instance()
    monkeypatch.setattr(cv, "_compute_value", lambda sample, poly: 1)
    made = []
    monkeypatch.setattr(ev.zt, "Evaluation", lambda *args, **kwargs: made.append((args, kwargs)) or "record")
    assert evaluate([{}], compiled) == "record"
    ((args, kwargs),) = made
    assert args == () and list(kwargs) == ["objective", "constraint_violations", "penalty"]
    assert kwargs["objective"].tolist() == [1.0] and kwargs["penalty"] == {"pair": [1]}
    assert kwargs["constraint_violations"] == {"capacity": [1], "pick_two": [1]}


def test_keywords_and_no_change_to_the_inputs():
    compiled = knapsack_instance()
    sample = sample_of(compiled, {0})
    before = (dict(sample), {k: dict(v) for k, v in compiled.constraint.items()})
    first = evaluate(compiled_problem=compiled, samples=[sample, sample])
    assert first.objective.tolist() == [3.0, 3.0] and first.constraint_violations["pick_two"] == [1.0, 1.0]
    assert calc_expr(sample=sample, compiled_problem=compiled) == calc_expr(sample, compiled)
    assert eval_constraint(sample=sample, compield_problem=compiled) == calc_expr(sample, compiled).constraint
    assert (sample, {k: dict(v) for k, v in compiled.constraint.items()}) == before
    with pytest.raises(TypeError, match=r"eval_constraint\(\) takes exactly 2 positional arguments \(1 given\)"):
        eval_constraint(sample, compiled_problem=compiled)


@pytest.mark.parametrize(
    "make", [fake_instance, lambda: dataclasses.replace(knapsack_instance(), constraint={}, penalty={})], ids=["by hand", "compiled"]
)
def test_without_constraints_or_penalties(make):
    result = evaluate([{0: 1}, {}], make())
    assert result.constraint_violations == {} and result.penalty == {} and len(result.objective) == 2


def fragment_at(base):
    """A fragment compiled against a registry whose numbering starts at `base`, and its variable indices."""
    from zentara_transpiler.core import VarRegistry
    from zentara_transpiler.core.compile.compile_fragment import compile_fragment

    x = zt.BinaryVar("x", shape=(4,))
    i = zt.Element("i", 4)
    registry = VarRegistry({}, base, {})
    problem = zt.Constraint("one", zt.sum(i, (i + 0.5) * x[i]) == 1.5)
    compiled = compile_fragment(problem, {}, {}, registry)
    return compiled, [registry.var_map["x"][(k,)] for k in range(4)]


@pytest.mark.parametrize("base", [10**9, 2**40, 2**62])
@pytest.mark.parametrize("as_list", [True, False])
def test_high_variable_indices_evaluate_as_low_ones(base, as_list):
    low, low_index = fragment_at(0)
    high, high_index = fragment_at(base)
    values = [[(s >> k) & 1 for k in range(4)] for s in range(16)]

    def run(compiled, index):
        samples = [{index[k]: v for k, v in enumerate(row)} | {index[0] + 10**6: 7} for row in values]
        return evaluate(samples if as_list else iter(samples), compiled)

    expected, got = run(low, low_index), run(high, high_index)
    assert got.objective.tobytes() == expected.objective.tobytes()
    assert got.constraint_violations == expected.constraint_violations


def overflowing_instance():
    """Two equality rows of 1e308 on a sample choosing items 0 and 1: their absolute values overflow when summed."""
    compiled = knapsack_instance()
    rows = {(0,): SubstitutedExpression({(0,): 1e308}, 0), (1,): SubstitutedExpression({(1,): 1e308}, 0)}
    return dataclasses.replace(compiled, constraint={**compiled.constraint, "pick_two": rows})


@pytest.mark.parametrize("samples", [lambda: [{0: 1, 1: 1}], lambda: iter([{0: 1, 1: 1}])], ids=["list", "iterator"])
def test_an_overflowing_violation_sum_is_reported_as_numpy_reports_it(samples, monkeypatch):
    compiled = overflowing_instance()
    with np.errstate(over="raise"), pytest.raises(FloatingPointError, match="overflow encountered in reduce"):
        evaluate(samples(), compiled)
    with pytest.warns(RuntimeWarning, match="overflow encountered in reduce"):
        result = evaluate(samples(), compiled)
    assert result.constraint_violations["pick_two"] == [np.inf]
    with np.errstate(over="ignore"):
        quiet = evaluate(samples(), compiled)
        original = ev.calc_expr
        monkeypatch.setattr(ev, "calc_expr", lambda s, c: original(s, c))
        slow = evaluate(samples(), compiled)
    assert quiet.constraint_violations == slow.constraint_violations


@pytest.mark.parametrize("module, name", [(np, "sum"), (np, "abs"), (np, "array"), (ev, "sum")],
                         ids=["np.sum", "np.abs", "np.array", "module sum"])
def test_numpy_functions_and_the_sum_are_looked_up_when_used(monkeypatch, module, name):
    """The native evaluation stands in for numpy's functions and the sum only while they are the ones
    the module's code would call; rebinding any of them is honoured."""
    import builtins

    compiled = knapsack_instance()
    samples = [sample_of(compiled, {0, 1}), sample_of(compiled, {2})]
    expected = evaluate(samples, compiled)
    original = getattr(module, name, None) or getattr(builtins, name)
    calls = []

    def spy(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(module, name, spy, raising=False)
    result = evaluate(samples, compiled)
    assert calls
    assert result.constraint_violations == expected.constraint_violations and result.penalty == expected.penalty


def test_high_variable_indices_need_no_more_memory_than_low_ones():
    """The sample table has a row per variable used: with the address space capped at 1 GiB above what
    the interpreter already uses, samples over indices from 10**9 evaluate as those from 0 do."""
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import resource, sys
        sys.path.insert(0, sys.argv[1])
        import test_evaluate as t
        low, low_index = t.fragment_at(0)
        high, high_index = t.fragment_at(10**9)
        rows = [[(s >> k) & 1 for k in range(4)] for s in range(64)]
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 2**30, resource.RLIM_INFINITY))
        for compiled, index in ((low, low_index), (high, high_index)):
            result = t.evaluate([{index[k]: v for k, v in enumerate(row)} for row in rows], compiled)
            print(result.objective.tobytes().hex(), result.constraint_violations)
    """)
    import pathlib

    here = str(pathlib.Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", code, here], capture_output=True, text=True, timeout=300,
                          cwd=here, env={**__import__("os").environ, "PYTHONPATH": str(pathlib.Path(here).parents[1])})
    assert done.returncode == 0, done.stderr[-3000:]
    low, high = done.stdout.splitlines()
    assert low == high
