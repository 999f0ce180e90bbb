"""DimodBuilder.get_model and DimodBuilder.decode_from_cqm_result: the objective with weighted custom
penalties, and dimod sample sets decoded into sparse solutions, energies, objectives and violations."""

import gc
import sys
import tracemalloc

import dimod
import numpy as np
import pytest

import zentara as zt
from dimod_reference import assert_same_model
from helpers import spy_on
from zentara_transpiler.core import VarRegistry
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.compile_fragment import compile_fragment
from zentara_transpiler.core.decode.evaluate import eval_constraint, evaluate
from zentara_transpiler.core.dimod import as_dimod
from zentara_transpiler.core.dimod.as_dimod import DimodBuilder, transpile_as_dimod_cqm


def small(sense=zt.ProblemSense.MINIMIZE, constraints=True, penalties=()):
    """x: 3 x 2 binary, y: scalar binary, k: two integers in 0..3."""
    x = zt.BinaryVar("x", shape=(3, 2))
    y = zt.BinaryVar("y")
    k = zt.IntegerVar("k", shape=(2,), lower_bound=0, upper_bound=3)
    i, j = zt.Element("i", 3), zt.Element("j", 2)
    problem = zt.Problem("small", sense=sense)
    problem += zt.sum(i, zt.sum(j, (i + 1) * x[i, j])) + 2 * y + k[0] - k[1]
    if constraints:
        problem += zt.Constraint("rows", zt.sum(j, x[i, j]) == 1, forall=i)
        problem += zt.Constraint("cap", k[0] + k[1] + y <= 3)
    for name in penalties:
        problem += zt.CustomPenaltyTerm(name, {"a": x[0, 0] * x[0, 1], "b": k[0] * k[1] + 1}[name])
    return transpile_as_dimod_cqm(compile_model(problem, {}))


def labels_of(builder):
    return [(name, subs) for name, inst in builder.compiled_problem.var_map.var_map.items() for subs in inst]


def sampleset(labels, rows, dtype=np.int64, energy=None, feasible=None, occurrences=None):
    """A sample set over `labels` in that order, one row per map of label -> value (0 elsewhere)."""
    array = np.array([[row.get(v, 0) for v in labels] for row in rows], dtype=dtype).reshape(len(rows), len(labels))
    n = len(rows)
    return dimod.SampleSet.from_samples(
        (array, labels), dimod.INTEGER, energy=energy if energy is not None else np.arange(n, dtype=float),
        num_occurrences=occurrences if occurrences is not None else np.ones(n, dtype=int),
        is_feasible=np.array(feasible if feasible is not None else [True] * n, dtype=bool), sort_labels=False)


@pytest.fixture
def no_evaluation(monkeypatch):
    def refuse(sample, compiled):
        raise AssertionError("a feasible sample was evaluated")
    monkeypatch.setattr(as_dimod, "eval_constraint", refuse)


@pytest.fixture
def spy(monkeypatch):
    calls = []

    def record(sample, compiled):
        calls.append(sample)
        return eval_constraint(sample, compiled)
    monkeypatch.setattr(as_dimod, "eval_constraint", record)
    return calls


# --- get_model -----------------------------------------------------------------------------------

def test_without_penalties_the_objective_is_set_and_weights_are_not_read():
    builder = small()
    model = builder.get_model({"nothing": 3.0})
    assert model is builder._model
    assert_same_model(model.objective, builder._objective)
    assert builder.get_model(penalty_weight=None) is model


def test_weighted_penalties_start_again_from_the_objective_each_call():
    builder = small(penalties=("a", "b"))
    original = builder._objective.copy()
    for weights in (None, {}):
        assert_same_model(builder.get_model(weights).objective, original)
    model = builder.get_model({"a": 2.0})
    want = original.copy()
    want += 2.0 * builder.custome_penalties["a"]
    assert_same_model(model.objective, want)
    assert builder._objective.is_equal(original)

    second = builder.get_model({"b": 0.5})
    want = original.copy()
    want += 0.5 * builder.custome_penalties["b"]
    assert second is model
    assert_same_model(model.objective, want)

    with pytest.raises(KeyError, match="^'c'$"):
        builder.get_model({"b": 0.5, "c": 1.0})
    assert_same_model(model.objective, want)


@pytest.mark.parametrize("weights, got", [([("a", 1.0)], "list"), (type("Weights", (dict,), {})(), "Weights")])
def test_weights_must_be_exactly_a_dict(weights, got):
    with pytest.raises(TypeError, match=rf"^Argument 'penalty_weight' has incorrect type \(expected dict, got {got}\)$"):
        small(penalties=("a",)).get_model(weights)


# --- decoding ------------------------------------------------------------------------------------

def test_sparse_solutions_hold_the_non_zero_entries_in_sample_order(no_evaluation):
    builder = small()
    labels = labels_of(builder)
    rows = [{}, {("x", (0, 1)): 1, ("x", (2, 0)): 1, ("y", ()): 1, ("k", (1,)): 3}]
    result = builder.decode_from_cqm_result(sampleset(labels, rows))
    solution = result.record.solution
    shapes = builder.compiled_problem.deci_var_shape
    assert list(solution) == ["x", "y", "k"] == list(shapes)
    assert solution["x"][0] == (([], []), [], (3, 2))
    assert solution["y"][0] == ((), [], ())
    assert solution["x"][1] == (([0, 2], [1, 0]), [1, 1], (3, 2))
    assert solution["y"][1] == ((), [1], ())
    assert solution["k"][1] == (([1],), [3], (2,))
    assert all(solution[name][1][2] is shapes[name] for name in shapes)
    assert type(solution["k"][1][1][0]) is np.int64  # the sample array's own element


def test_zeros_are_dropped_and_not_a_number_is_kept():
    builder = small()
    labels = labels_of(builder)
    row = {("x", (0, 0)): -0.0, ("x", (0, 1)): float("nan"), ("k", (0,)): 2.5, ("k", (1,)): 0.0}
    solution = builder.decode_from_cqm_result(sampleset(labels, [row], dtype=float)).record.solution
    (axes, values, _), = solution["x"]
    assert axes == ([0], [1]) and np.isnan(values[0])
    assert solution["k"][0][:2] == (([0],), [2.5])


@pytest.mark.parametrize("bad, error, text", [
    (("x", (0, 0), "extra"), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (("x",), ValueError, r"^need more than 1 value to unpack$"),
    (("x", 5), TypeError, "not iterable"),
    (7, TypeError, "not iterable"),
])
def test_every_label_is_a_name_and_subscripts(bad, error, text):
    builder = small()
    labels = labels_of(builder) + [("elsewhere", (1,)), bad]
    with pytest.raises(error, match=text):
        builder.decode_from_cqm_result(sampleset(labels, [{}]))


def test_variables_of_other_names_are_not_stored():
    builder = small()
    labels = [("elsewhere", (1, 2)), *labels_of(builder)]
    solution = builder.decode_from_cqm_result(sampleset(labels, [{("elsewhere", (1, 2)): 1, ("y", ()): 1}])).record.solution
    assert list(solution) == ["x", "y", "k"] and solution["y"][0][1] == [1]


def test_feasible_samples_are_not_evaluated(no_evaluation):
    builder = small()
    result = builder.decode_from_cqm_result(sampleset(labels_of(builder), [{}, {("y", ()): 1}]))
    violations = result.evaluation.constraint_violations
    assert violations == {"rows": [0.0, 0.0], "cap": [0.0, 0.0]}
    assert all(type(v) is float for values in violations.values() for v in values)


def test_infeasible_samples_are_rebuilt_and_measured(monkeypatch):
    builder = small()
    registry = builder.compiled_problem.var_map.var_map
    seen = []

    def rows(sample, compiled):
        seen.append(sample)
        return {"rows": {(0,): -2, (1,): 1, (2,): 0}, "cap": {(): -2.0, (1,): 1.0, (2,): 0.5}}
    monkeypatch.setattr(as_dimod, "eval_constraint", rows)
    labels = labels_of(builder)
    samples = sampleset(labels, [{("x", (2, 1)): 1, ("y", ()): 1, ("k", (1,)): 2}, {}], feasible=[False, True])
    violations = builder.decode_from_cqm_result(samples).evaluation.constraint_violations
    assert violations == {"rows": [3, 0.0], "cap": [1.5, 0.0]}
    assert isinstance(violations["rows"][0], np.integer) and isinstance(violations["cap"][0], np.floating)
    assert seen == [{registry["x"][(2, 1)]: 1, registry["y"][()]: 1, registry["k"][(1,)]: 2}]


def test_violations_of_real_rows_match_evaluate():
    builder = small()
    compiled = builder.compiled_problem
    row = {("x", (0, 0)): 1, ("x", (0, 1)): 1, ("k", (0,)): 3, ("k", (1,)): 2, ("y", ()): 1}
    decoded = builder.decode_from_cqm_result(sampleset(labels_of(builder), [row], feasible=[False]))
    index = compiled.var_map.var_map
    measured = evaluate([{index[name][subs]: value for (name, subs), value in row.items()}], compiled)
    assert decoded.evaluation.constraint_violations == {
        label: list(values) for label, values in measured.constraint_violations.items()} == {"rows": [3], "cap": [3]}


def test_without_constraints_the_violation_map_is_empty(spy):
    builder = small(constraints=False)
    result = builder.decode_from_cqm_result(sampleset(labels_of(builder), [{("y", ()): 1}], feasible=[False]))
    assert result.evaluation.constraint_violations == {} and spy == [{builder.compiled_problem.var_map.var_map["y"][()]: 1}]


def test_compiled_fragment_decodes_to_an_empty_solution(spy):
    x = zt.BinaryVar("x", shape=(2,))
    fragment = compile_fragment(zt.Constraint("one", x[0] + x[1] == 1), {}, {}, VarRegistry({}, 0, {}))
    builder = transpile_as_dimod_cqm(fragment)
    result = builder.decode_from_cqm_result(sampleset(labels_of(builder), [{("x", (0,)): 1}], feasible=[False]))
    assert result.record.solution == {}
    assert spy == [{}] and result.evaluation.constraint_violations == {"one": [1]}


@pytest.mark.parametrize("sense, sign", [(zt.ProblemSense.MINIMIZE, 1), (zt.ProblemSense.MAXIMIZE, -1)])
def test_objectives_are_the_energies_with_the_problems_sign(sense, sign):
    builder = small(sense=sense)
    energy = [2.5, -1.0, 0.0]
    result = builder.decode_from_cqm_result(sampleset(labels_of(builder), [{}] * 3, energy=energy))
    assert result.evaluation.energy == energy and type(result.evaluation.energy) is list
    assert result.evaluation.objective == [sign * e for e in energy] and type(result.evaluation.objective) is list


def test_empty_sample_set():
    builder = small()
    result = builder.decode_from_cqm_result(sampleset(labels_of(builder), []))
    assert result.record.solution == {"x": [], "y": [], "k": []}
    assert result.record.num_occurrences == []
    assert (result.evaluation.energy, result.evaluation.objective) == ([], [])
    assert result.evaluation.constraint_violations == {"rows": [], "cap": []}


@pytest.mark.parametrize("rows", [0, 2])
def test_a_record_without_feasibility(rows):
    """dimod answers a model without variables with a sample set of no samples and no "is_feasible"
    field: an empty answer. With samples the field is needed."""
    builder = small()
    labels = labels_of(builder)
    samples = dimod.SampleSet.from_samples((np.zeros((rows, len(labels)), dtype=np.int64), labels), dimod.INTEGER,
                                           energy=np.zeros(rows))
    assert "is_feasible" not in samples.record.dtype.names
    if rows:
        with pytest.raises(ValueError, match="is_feasible"):
            builder.decode_from_cqm_result(samples)
        return
    result = builder.decode_from_cqm_result(samples)
    assert result.record.solution == {"x": [], "y": [], "k": []}
    assert result.evaluation.constraint_violations == {"rows": [], "cap": []}


def malformed(sample_field, rows, labels):
    """A sample set whose record holds `rows` samples in a `sample` field of `sample_field` (a dtype
    shape), with every other field dimod writes."""
    import types

    record = np.zeros(rows, dtype=[("sample", np.int64, sample_field), ("energy", float),
                                   ("num_occurrences", np.int64), ("is_feasible", bool)])
    return types.SimpleNamespace(variables=labels, record=record.view(np.recarray))


@pytest.mark.parametrize("rows", [0, 2])
@pytest.mark.parametrize("extra, message", [
    (1, "samples of 10 variables, expected 9"),
    (-1, "samples of 8 variables, expected 9"),
    (None, "samples in an array of 1 dimensions, expected 2"),
])
def test_the_sample_width_is_checked_whatever_the_sample_count(rows, extra, message):
    builder = small()
    labels = labels_of(builder)
    assert len(labels) == 9
    shape = () if extra is None else (len(labels) + extra,)
    with pytest.raises(ValueError, match=f"^the sample set's record holds {message}$"):
        builder.decode_from_cqm_result(malformed(shape, rows, labels))


def test_dimods_empty_answers_decode_as_empty():
    """Empty sample sets as dimod makes them: over the model's variables, and the exact solver's
    answer to a model whose every variable is fixed (no variables, no samples)."""
    builder = small()
    labels = labels_of(builder)
    over_labels = dimod.SampleSet.from_samples((np.zeros((0, len(labels)), dtype=np.int64), labels), dimod.INTEGER,
                                               energy=[], is_feasible=np.zeros(0, dtype=bool))
    x = zt.BinaryVar("x", shape=(2,))
    fixed = zt.Problem("fixed")
    fixed += x[0] + x[1]
    fixed_builder = transpile_as_dimod_cqm(compile_model(fixed, {}, {"x": {(0,): 1, (1,): 0}}))
    exact = dimod.ExactCQMSolver().sample_cqm(fixed_builder.get_model())
    assert len(exact) == 0 and exact.record.sample.shape == (0, 0)
    assert builder.decode_from_cqm_result(over_labels).record.solution == {"x": [], "y": [], "k": []}
    assert fixed_builder.decode_from_cqm_result(exact).record.solution == {"x": []}


def test_each_solution_stays_with_its_own_record_row(spy):
    """Rows out of energy order: the k-th solution, count, energy and violation all belong to row k."""
    builder = small()
    rows = [{("y", ()): 1}, {("k", (0,)): 1}, {("x", (1, 1)): 1}]
    samples = sampleset(labels_of(builder), rows, energy=[3.0, 1.0, 2.0], feasible=[True, False, True],
                        occurrences=[5, 6, 7])
    assert [s[("k", (0,))] for s in samples.samples()] == [1, 0, 0]  # dimod's default order is by energy
    result = builder.decode_from_cqm_result(samples)
    solution = result.record.solution
    assert [s[1] for s in solution["y"]] == [[1], [], []]
    assert [s[1] for s in solution["k"]] == [[], [1], []]
    assert [s[0] for s in solution["x"]] == [([], []), ([], []), ([1], [1])]
    assert result.record.num_occurrences == [5, 6, 7]
    assert result.evaluation.energy == [3.0, 1.0, 2.0]
    assert result.evaluation.constraint_violations["rows"] == [0.0, 3, 0.0]
    assert spy == [{builder.compiled_problem.var_map.var_map["k"][(0,)]: 1}]


def test_result_records_of_the_modelling_library():
    builder = small()
    result = builder.decode_from_cqm_result(sampleset=sampleset(labels_of(builder), [{}]))
    assert type(result) is zt.SampleSet and type(result.record) is zt.Record
    assert type(result.evaluation) is zt.Evaluation and result.measuring_time == zt.MeasuringTime()
    with pytest.raises(TypeError, match=r"^decode_from_cqm_result\(\) takes exactly 2 positional arguments"):
        builder.decode_from_cqm_result()


def test_exact_solver_round_trip():
    """Every sample of an exact solve: feasible exactly when no violation, and for a maximisation the
    objective equals the evaluated objective of its rebuilt solution."""
    v, w = zt.Placeholder("v", ndim=1), zt.Placeholder("w", ndim=1)
    x = zt.BinaryVar("x", shape=(v.len_at(0),))
    k = zt.IntegerVar("k", shape=(2,), lower_bound=0, upper_bound=2)
    i = zt.Element("i", v.len_at(0))
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * x[i]) + k[0] - 0.5 * k[1]
    problem += zt.Constraint("capacity", zt.sum(i, w[i] * x[i]) + k[0] + k[1] <= 4)
    problem += zt.CustomPenaltyTerm("pair", x[0] * x[1])
    builder = transpile_as_dimod_cqm(compile_model(problem, {"v": [3, 4, 2], "w": [2, 3, 1]}))
    samples = dimod.ExactCQMSolver().sample_cqm(builder.get_model({"pair": 1.0}))
    result = builder.decode_from_cqm_result(samples)
    compiled = builder.compiled_problem
    index = compiled.var_map.var_map
    rebuilt = [{index[name][tuple(int(a[j]) for a in axes)]: values[j]
                for name, per_sample in result.record.solution.items()
                for axes, values, _ in [per_sample[r]] for j in range(len(values))}
               for r in range(len(samples))]
    measured = evaluate(rebuilt, compiled)
    feasible = samples.record["is_feasible"].tolist()
    assert [v == 0 for v in result.evaluation.constraint_violations["capacity"]] == feasible
    penalty = np.array(measured.penalty["pair"])
    assert np.allclose(result.evaluation.objective, measured.objective - penalty)


def test_infeasible_sample_with_a_variable_fixed_by_a_simple_constraint():
    """A name of deci_var_shape that the registry lacks (all its instances fixed) is never looked up."""
    x = zt.BinaryVar("x", shape=(2,))
    z = zt.BinaryVar("z")
    problem = zt.Problem("fixed")
    problem += x[0] + z
    problem += zt.Constraint("fix", z == 1)
    problem += zt.Constraint("one", x[0] + x[1] == 1)
    builder = transpile_as_dimod_cqm(compile_model(problem, {}))
    assert "z" in builder.compiled_problem.deci_var_shape and "z" not in builder.compiled_problem.var_map.var_map
    result = builder.decode_from_cqm_result(sampleset(labels_of(builder), [{("x", (0,)): 1, ("x", (1,)): 1}],
                                                      feasible=[False]))
    assert result.record.solution["z"] == [((), [], ())]
    assert result.evaluation.constraint_violations == {"one": [1]}


def test_repeated_transpiling_and_decoding_does_not_grow_memory_or_keep_references():
    problem = zt.Problem("loop", sense=zt.ProblemSense.MAXIMIZE)
    x = zt.BinaryVar("x", shape=(3,))
    k = zt.IntegerVar("k", shape=(2,), lower_bound=0, upper_bound=3)
    i = zt.Element("i", 3)
    problem += zt.sum(i, x[i]) * k[0] + k[1]
    problem += zt.Constraint("one", zt.sum(i, x[i]) == 1)
    problem += zt.CustomPenaltyTerm("p", x[0] * x[1] + k[0] * k[1])
    compiled = compile_model(problem, {})
    labels = [(n, s) for n, inst in compiled.var_map.var_map.items() for s in inst]
    samples = sampleset(labels, [{("x", (0,)): 1, ("k", (1,)): 2}, {("x", (1,)): 1, ("x", (2,)): 1}],
                        feasible=[True, False])
    watched = [compiled, samples, samples.record, compiled.objective]

    def once():
        builder = transpile_as_dimod_cqm(compiled)
        builder.get_model({"p": 2.0})
        builder.decode_from_cqm_result(samples)
        with pytest.raises(TypeError):
            builder.get_model([])

    once()
    before = [sys.getrefcount(o) for o in watched]
    # The warm-up fills the interpreter's free lists (up to 2000 small tuples of each size), which
    # the decoding's lookups of the sample set's columns draw on: only steady growth counts.
    assert traced_growth(once, warm_up=300, runs=200) < 64 * 1024
    assert [sys.getrefcount(o) for o in watched] == before


def traced_growth(action, warm_up, runs):
    """Bytes still allocated after `runs` more calls of `action` than after `warm_up` calls."""
    tracemalloc.start()
    try:
        sizes = []
        for count in (warm_up, runs):
            for _ in range(count):
                action()
            gc.collect()
            sizes.append(tracemalloc.get_traced_memory()[0])
        return sizes[1] - sizes[0]
    finally:
        tracemalloc.stop()


# --- violations of infeasible samples measured in bulk ---------------------------------------------

def weighted(constraint_weight=0.1):
    """Rows with float coefficients, so that rounding shows: x 4 x 3 binary, k two integers in -3..3."""
    x = zt.BinaryVar("x", shape=(4, 3))
    k = zt.IntegerVar("k", shape=(2,), lower_bound=-3, upper_bound=3)
    i, j = zt.Element("i", 4), zt.Element("j", 3)
    problem = zt.Problem("weighted")
    problem += zt.sum(i, zt.sum(j, x[i, j]))
    problem += zt.Constraint("rows", zt.sum(j, (j + constraint_weight) * x[i, j]) == 1.3, forall=i)
    problem += zt.Constraint("cols", zt.sum(i, 0.7 * x[i, j] * x[(i + 1) % 4, j]) + k[0] * k[1] <= 0.2, forall=j)
    problem += zt.Constraint("ints", k[0] - k[1] == 1)
    problem += zt.Constraint("empty", zt.sum(i, x[i, 0]) <= 1, forall=zt.Element("e", 0))
    return transpile_as_dimod_cqm(compile_model(problem, {}))


def decoded_violations(builder, samples, python):
    """The violations as decoded; with `python`, through a rebound eval_constraint, so that every infeasible
    sample takes the per-sample reading. Warnings are recorded, errors returned."""
    import warnings

    original = as_dimod.eval_constraint
    if python:
        as_dimod.eval_constraint = lambda sample, compiled: original(sample, compiled)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = builder.decode_from_cqm_result(samples).evaluation.constraint_violations
            except Exception as exc:
                result = (type(exc), str(exc))
    finally:
        as_dimod.eval_constraint = original
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same_violations(native, python):
    (got, got_warnings), (want, want_warnings) = native, python
    assert got_warnings == want_warnings
    if isinstance(want, tuple):
        assert got == want
        return
    assert list(got) == list(want)
    for label in want:
        assert [(type(v), np.float64(v).tobytes()) for v in got[label]] == \
               [(type(v), np.float64(v).tobytes()) for v in want[label]]


def random_rows(builder, rng, count, values):
    labels = labels_of(builder)
    return labels, [{label: values(label, rng) for label in labels if rng.random() < 0.6} for _ in range(count)]


def binary_or_int(label, rng):
    return int(rng.integers(-3, 4)) if label[0] == "k" else int(rng.integers(0, 2))


def any_float(label, rng):
    return float(rng.choice([0.5, -1.25, 1e308, -1e308, np.nan, np.inf, 3.0, 1e-300, 0.1]))


@pytest.mark.parametrize("dtype, values", [
    (np.int8, binary_or_int), (np.int64, binary_or_int), (np.float64, binary_or_int), (np.float64, any_float),
    (np.float32, binary_or_int), (np.uint8, lambda label, rng: int(rng.integers(0, 3))),
], ids=["int8", "int64", "float64", "float64 extremes", "float32", "uint8"])
@pytest.mark.parametrize("share", [1.0, 0.5])
def test_bulk_violations_match_the_per_sample_reading(dtype, values, share):
    builder = weighted()
    rng = np.random.default_rng(5)
    labels, rows = random_rows(builder, rng, 300, values)
    feasible = (rng.random(len(rows)) >= share).tolist()
    samples = sampleset(labels, rows, dtype=dtype, feasible=feasible)
    assert_same_violations(decoded_violations(builder, samples, False), decoded_violations(builder, samples, True))


@pytest.mark.parametrize("errstate", [{"over": "raise"}, {"under": "raise"}, {"under": "warn"}, {"invalid": "raise"},
                                      {"all": "ignore"}])
def test_bulk_violations_report_as_numpy_does(errstate):
    builder = weighted()
    rng = np.random.default_rng(9)
    labels, rows = random_rows(builder, rng, 100, any_float)
    samples = sampleset(labels, rows, dtype=np.float64, feasible=[False] * len(rows))
    with np.errstate(**errstate):
        assert_same_violations(decoded_violations(builder, samples, False), decoded_violations(builder, samples, True))


def test_an_overflowing_label_sum_warns_as_numpy_does():
    builder = weighted(constraint_weight=1e308)  # two chosen items of a row: 1e308 + 1.1e308 overflows in the sum
    labels = labels_of(builder)
    rows = [{("x", (0, 1)): 1}, {("x", (0, 0)): 1, ("x", (1, 0)): 1}]
    samples = sampleset(labels, rows, feasible=[False, False])
    native = decoded_violations(builder, samples, False)
    assert native[1] == [(RuntimeWarning, "overflow encountered in reduce")]
    assert native[0]["rows"][1] == np.inf
    assert_same_violations(native, decoded_violations(builder, samples, True))


@pytest.mark.parametrize("extra, error", [
    ((("x", (9, 9)), 1), KeyError),  # a stored entry the registry lacks
    ((("x", (1.0, 2)), 1), None),  # subscripts that are no ints are converted with int()
    ((("x", (True, 2)), 1), None),
])
def test_bulk_violations_of_odd_columns(extra, error):
    builder = weighted()
    label, value = extra
    labels = [*labels_of(builder), label]
    at = {label: c for c, label in enumerate(labels_of(builder))}
    rows = [{at[("x", (0, 0))]: 1}, {len(labels) - 1: value, at[("x", (1, 1))]: 1}, {at[("k", (0,))]: 2}]
    samples = labelled(labels, rows, feasible=[False, False, False])
    native, python = decoded_violations(builder, samples, False), decoded_violations(builder, samples, True)
    assert_same_violations(native, python)
    if error:
        assert native[0][0] is error


def labelled(labels, rows, feasible):
    """A sample set as the decoding reads one, whose labels dimod would have merged (equal tuples); each
    row maps column positions to values."""
    import types

    positions = [("column", c) for c in range(len(labels))]
    by_position = [{("column", c): v for c, v in row.items()} for row in rows]
    record = sampleset(positions, by_position, feasible=feasible).record
    return types.SimpleNamespace(variables=labels, record=record)


def test_a_column_repeating_a_variable_keeps_the_later_value():
    builder = weighted()
    labels = [*labels_of(builder), ("x", (True, 1))]  # the same variable as ("x", (1, 1))
    same, repeat = labels.index(("x", (1, 1))), len(labels) - 1
    rows = [{same: 1, repeat: 0}, {repeat: 1}, {same: 1, repeat: 1}, {same: 0, repeat: 1}]
    samples = labelled(labels, rows, feasible=[False] * 4)
    assert_same_violations(decoded_violations(builder, samples, False), decoded_violations(builder, samples, True))


@pytest.mark.parametrize("where, name", [
    ("as_dimod", "eval_constraint"), ("evaluate", "compute_value"), ("compute_value", "_compute_value"),
    ("numpy", "sum"), ("numpy", "abs"), ("numpy", "array"), ("zentara", "Record"),
])
def test_the_bulk_measure_stands_in_only_for_the_modules_own_functions(monkeypatch, where, name):
    from zentara_transpiler.core.decode import compute_value as value_module, evaluate as evaluate_module

    module = {"as_dimod": as_dimod, "evaluate": evaluate_module, "compute_value": value_module, "numpy": np,
              "zentara": zt}[where]
    builder = weighted()
    rng = np.random.default_rng(4)
    labels, rows = random_rows(builder, rng, 40, binary_or_int)
    samples = sampleset(labels, rows, feasible=[False] * len(rows))
    expected = decoded_violations(builder, samples, False)
    calls = spy_on(monkeypatch, module, name)
    assert_same_violations(decoded_violations(builder, samples, False), expected)
    assert calls


@pytest.mark.parametrize("change", ["add a label", "remove a label"])
def test_labels_changed_after_the_violation_map_was_made(change):
    """The record's own code changes the constraint labels once the violation map is made: infeasible samples
    are measured on the labels eval_constraint then finds, feasible ones fill every list of the map."""
    import types

    def run(python):
        builder = weighted()
        compiled = builder.compiled_problem
        labels = labels_of(builder)
        rng = np.random.default_rng(6)
        rows = [{label: binary_or_int(label, rng) for label in labels} for _ in range(6)]
        real = sampleset(labels, rows, feasible=[True, False] * 3).record

        class Record:
            def __getitem__(self, field):
                if field == "is_feasible":
                    if change == "add a label":
                        compiled.problem.constraints["again"] = compiled.problem.constraints["rows"]
                        compiled.constraint["again"] = dict(compiled.constraint["rows"])
                    else:
                        del compiled.constraint["cols"]
                return real[field]

        return decoded_violations(builder, types.SimpleNamespace(variables=labels, record=Record()), python)

    native = run(False)
    assert_same_violations(native, run(True))
    if change == "add a label":
        assert native[0] == (KeyError, "'again'")
    else:
        assert len(native[0]["cols"]) == 3 and len(native[0]["rows"]) == 6


def test_a_collaborator_rebound_before_the_module_is_imported_is_still_called():
    """as_dimod's bulk measure asks evaluate's and compute_value's own records: a caller's function bound
    there before as_dimod was first imported is not taken for theirs."""
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import dimod
        import zentara as zt
        from zentara_transpiler.core.compile.compile import compile_model
        from zentara_transpiler.core.decode import compute_value as value_module, evaluate

        calls = []
        original = value_module._compute_value
        def spy(*args):
            calls.append(1)
            return original(*args)
        value_module._compute_value = spy
        from zentara_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

        x = zt.BinaryVar("x", shape=(3,))
        problem = zt.Problem("p")
        problem += x[0]
        problem += zt.Constraint("one", x[0] + x[1] + x[2] == 1)
        builder = transpile_as_dimod_cqm(compile_model(problem, {}))
        labels = [("x", (k,)) for k in range(3)]
        samples = dimod.SampleSet.from_samples(([[1, 1, 0], [0, 0, 0]], labels), "BINARY", energy=[1, 0],
                                               info={}, is_feasible=[False, False])
        violations = builder.decode_from_cqm_result(samples).evaluation.constraint_violations
        print(len(calls) > 0, [float(v) for v in violations["one"]])
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[0] == "True [1.0, 1.0]"
