"""Memory over repeated compilations, lowerings and refused models: no reference kept, no growth."""

import numpy as np
import pytest

import zentara as zt
from helpers import tsp_problem
from leakcheck import assert_steady
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.make_substitutable import convert_problem_to_substutitable
from zentara_transpiler.core.instance_data import InstanceData
from zentara_transpiler.core.substitute.substituted_repr import SubstitutedExpression
from zentara_transpiler.exceptions import SubstituteError


def refused_problem():
    x = zt.BinaryVar("x", shape=(3,))
    w = zt.Placeholder("w", ndim=1)
    ub = zt.Placeholder("ub", ndim=1)
    y = zt.IntegerVar("y", shape=(3,), lower_bound=0, upper_bound=ub)
    i = zt.Element("i", 3)
    problem = zt.Problem("refused")
    problem += zt.sum(i, w[i] * x[i] + y[i]) + zt.abs(x[0] * 0 + 1)
    return problem


def test_repeated_compilation_and_refusals_keep_nothing():
    dist = np.arange(16.0).reshape(4, 4)
    instance = {"d": dist}
    problem = tsp_problem()
    refused = refused_problem()
    durations = np.array([1, 2, 3], dtype="timedelta64[s]")
    bad_data = [
        ({"w": durations, "ub": [1, 1, 1]}, None),
        ({"w": [1, 2, 3], "ub": [1, 2]}, None),
        ({"w": [1, 2, 3], "ub": [1, 1, 1]}, {"x": None}),
        ({"w": ["1", "2", "3"], "ub": [1, 1, 1]}, None),
    ]
    cycle = []
    cycle.append(cycle)
    hollow = SubstitutedExpression.__new__(SubstitutedExpression)

    def once():
        compiled = compile_model(problem, instance)
        compiled.objective.coeff
        for rows in compiled.constraint.values():
            for row in rows.values():
                row.coeff
        convert_problem_to_substutitable(problem)
        for data, fixed in bad_data:
            with pytest.raises(SubstituteError):
                compile_model(refused, data, fixed)
        with pytest.raises(SubstituteError):
            InstanceData({"c": cycle}, {}, ["c"]).get_length("c", (), 4)
        with pytest.raises(ValueError):
            hollow.coeff

    watched = (dist, instance, problem, refused, durations, cycle, hollow, *(d for d, _ in bad_data))
    assert_steady(once, watched, rounds=300)
