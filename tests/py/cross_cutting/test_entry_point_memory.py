"""Memory over many calls of each public entry point: no reference kept, neither the Python objects
nor the C heap grow; and what a call was given is released when it returns."""

import gc
import weakref

import dimod
import pytest

import zentara as zt
from helpers import rounds
from leakcheck import assert_steady
from zentara_transpiler.core import VarRegistry
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.compile_fragment import compile_fragment
from zentara_transpiler.core.compile.make_substitutable import convert_problem_to_substutitable
from zentara_transpiler.core.decode.compute_value import compute_value
from zentara_transpiler.core.decode.evaluate import evaluate
from zentara_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from zentara_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from zentara_transpiler.core.substitute import substitutable_expr as se

V = zt.Placeholder("v", ndim=1)
X = zt.BinaryVar("x", shape=(V.len_at(0),))
K = zt.IntegerVar("k", shape=(2,), lower_bound=0, upper_bound=3)
I = zt.Element("i", V.len_at(0))
DATA = {"v": [3, 4, 2]}


def problem(sense=zt.ProblemSense.MAXIMIZE, constraints=True):
    p = zt.Problem("small", sense=sense)
    p += zt.sum(I, V[I] * X[I]) + K[0] - K[1]
    if constraints:
        p += zt.Constraint("capacity", zt.sum(I, X[I]) + K[0] <= 3)
        p += zt.Constraint("one", X[0] + X[1] == 1)
        p += zt.Constraint("fix", X[I] == 1, forall=zt.Element("j", 0))
    p += zt.CustomPenaltyTerm("pair", X[0] * X[2])
    return p


PROBLEM, UNCONSTRAINED = problem(), problem(constraints=False)
COMPILED = compile_model(PROBLEM, DATA)
BUILDER = transpile_as_dimod_cqm(COMPILED)
UNCONSTRAINED_BUILDER = transpile_as_dimod_cqm(compile_model(UNCONSTRAINED, DATA))
SAMPLES = dimod.ExactCQMSolver().sample_cqm(BUILDER.get_model({"pair": 1.0}))
UNCONSTRAINED_SAMPLES = dimod.ExactCQMSolver().sample_cqm(UNCONSTRAINED_BUILDER.get_model())
INDEX_SAMPLES = [{0: 1, 2: 1, 3: 2}, {}, {1: 1, 4: 3}]
TREE = convert_problem_to_substutitable(PROBLEM).objective


def predicate(node):
    return node.variable.name != "k"


ENTRY_POINTS = {
    "compile_model": lambda: compile_model(PROBLEM, DATA),
    "compile_model without rows": lambda: compile_model(UNCONSTRAINED, DATA),
    "compile_fragment": lambda: compile_fragment(zt.Constraint("c", X[I] + K[0] <= 2, forall=I), DATA, {},
                                                 VarRegistry({}, 0, {})),
    "transpile_as_pubo": lambda: transpile_as_pubo(COMPILED),
    "transpile_as_pubo, squared penalty": lambda: transpile_as_pubo(COMPILED,
                                                                    relax_method=RelaxationMethod.SquaredPenalty),
    "transpile_as_dimod_cqm": lambda: transpile_as_dimod_cqm(COMPILED),
    "get_model": lambda: (BUILDER.get_model(), BUILDER.get_model({"pair": 2.0})),
    "decode_from_cqm_result": lambda: BUILDER.decode_from_cqm_result(SAMPLES),
    "decode_from_cqm_result without rows": lambda: UNCONSTRAINED_BUILDER.decode_from_cqm_result(
        UNCONSTRAINED_SAMPLES),
    "evaluate": lambda: evaluate(INDEX_SAMPLES, COMPILED),
    "compute_value": lambda: [compute_value(s, COMPILED.objective) for s in INDEX_SAMPLES],
    "extract_type": lambda: (TREE.extract_type(se.DecisionVariable), TREE.extract_type(se.Subscript, predicate)),
}


@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_repeated_calls_grow_no_memory(name):
    once = ENTRY_POINTS[name]
    watched = (PROBLEM, UNCONSTRAINED, DATA, COMPILED, BUILDER, SAMPLES, TREE, predicate, *INDEX_SAMPLES)
    assert_steady(once, watched, rounds=rounds(400, 40))


class Predicate:
    """A predicate whose life is watched."""

    def __call__(self, node):
        return True


def test_what_extract_type_was_given_is_released():
    """The class and the predicate, through the system's own nodes and through a subclass, which is
    handed a test function."""

    class Foreign(se.MultipleOperator):
        pass

    class Kind(se.Subscript):
        pass

    tree = convert_problem_to_substutitable(PROBLEM).objective
    foreign = Foreign([tree], kind=se.MultipleOpeKind.ADD)
    test = Predicate()
    watched = weakref.ref(test), weakref.ref(Kind)
    assert tree.extract_type(Kind, test) == [] == foreign.extract_type(Kind, test)
    assert foreign.extract_type(se.Subscript, test) == tree.extract_type(se.Subscript)
    del test, Kind
    gc.collect()
    assert [ref() for ref in watched] == [None, None]
