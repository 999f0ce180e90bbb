import pytest

import zentara as zt

n = zt.Placeholder("n")
x = zt.BinaryVar("x", shape=(n,))
i = zt.Element("i", n)
j = zt.Element("j", n)


@pytest.fixture
def problem():
    return zt.Problem("p")


def test_new_problem(problem):
    assert problem.name == "p" and problem.sense is zt.ProblemSense.MINIMIZE
    assert type(problem.objective) is zt.NumberLit and problem.objective.value == 0
    assert problem.constraints == {} and problem.custom_penalty_terms == {}


def test_objective_replaces_initial_zero_then_accumulates(problem):
    first, second = x[0], x[1]
    result = problem.__iadd__(first)
    assert result is problem and problem.objective is first
    problem += second
    assert type(problem.objective) is zt.AddOp
    assert problem.objective.terms == [first, second]
    problem += 3
    outer = problem.objective
    assert outer.terms[0].terms == [first, second] and outer.terms[1].value == 3


def test_explicit_zero_objective_is_added_not_replaced(problem):
    problem += 0
    problem += x[0]
    assert type(problem.objective) is zt.AddOp
    assert problem.objective.terms[0].value == 0


def test_constraints_and_penalties_by_name_in_order(problem):
    c1 = zt.Constraint("c1", x[i] <= 1, forall=i)
    c2 = zt.Constraint("c2", x[0] == 1)
    t1 = zt.CustomPenaltyTerm("c1", x[0] * x[1])
    for item in (c2, c1, t1):
        problem += item
    assert list(problem.constraints) == ["c2", "c1"]
    assert problem.constraints["c1"] is c1
    assert problem.custom_penalty_terms == {"c1": t1}
    assert problem.objective.value == 0


@pytest.mark.parametrize(
    "make",
    [
        lambda: zt.Constraint("c", x[0] == 0),
        lambda: zt.CustomPenaltyTerm("c", x[0]),
    ],
)
def test_repeated_name_is_refused(problem, make):
    problem += make()
    kept = dict(problem.constraints), dict(problem.custom_penalty_terms)
    with pytest.raises(ValueError, match="'c'"):
        problem += make()
    assert (problem.constraints, problem.custom_penalty_terms) == kept


@pytest.mark.parametrize("item", [x[0] == 1, True, "x", None, [x[0]]])
def test_problem_refuses_other_additions(problem, item):
    with pytest.raises(TypeError):
        problem += item


@pytest.mark.parametrize(
    "make",
    [
        lambda: zt.Problem(None),
        lambda: zt.Problem("p", sense="min"),
        lambda: zt.Constraint(1, x[0] == 1),
        lambda: zt.CustomPenaltyTerm(None, x[0]),
    ],
)
def test_names_and_sense_are_checked(make):
    with pytest.raises(TypeError):
        make()


cond = i != j


@pytest.mark.parametrize(
    "forall, expected",
    [
        ((), []),
        ([], []),
        (None, []),
        (i, [(i, None)]),
        ((i, cond), [(i, cond)]),
        ((i, None), [(i, None)]),
        ([i, j], [(i, None), (j, None)]),
        ((i, j), [(i, None), (j, None)]),  # two elements, not a pair
        ([i, (j, cond)], [(i, None), (j, cond)]),
        ([[i, None], (j, cond)], [(i, None), (j, cond)]),
    ],
)
def test_forall_normalisation(forall, expected):
    for cls in (zt.Constraint, zt.CustomPenaltyTerm):
        stored = cls("c", x[i] == 1, forall=forall).forall
        assert type(stored) is list
        assert len(stored) == len(expected)
        for got, want in zip(stored, expected):
            assert type(got) is tuple and got[0] is want[0] and got[1] is want[1]


@pytest.mark.parametrize(
    "forall",
    [n, [n], [(i, n)], [(i, cond, None)], [(n, cond)], "i", [None]],
)
def test_forall_refuses_non_elements(forall):
    with pytest.raises(TypeError):
        zt.Constraint("c", x[i] == 1, forall=forall)


def test_constraint_keeps_expression_as_given():
    # The compiler reports unsupported comparisons itself, so they must build.
    assert zt.Constraint("c", x[0] < 1).expression.__class__ is zt.LessThanOp
    assert zt.CustomPenaltyTerm("t", 2).expression.value == 2


def test_text_forms():
    c = zt.Constraint("c", x[i] + x[j] <= 1, forall=[i, (j, cond)])
    assert str(c) == "c: x[i] + x[j] <= 1 forall i, j if i != j"


def test_records_take_the_decoders_keywords():
    record = zt.Record(solution={"x": []}, num_occurrences=[1])
    evaluation = zt.Evaluation(energy=[1.0], objective=[2.0], constraint_violations={})
    sample_set = zt.SampleSet(
        record=record, evaluation=evaluation, measuring_time=zt.MeasuringTime()
    )
    assert sample_set.record.solution == {"x": []}
    assert evaluation.penalty is None and zt.Evaluation().energy is None
