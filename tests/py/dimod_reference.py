"""The CQM of a compiled instance built literally, one dimod model operation per factor and term,
and comparisons that hold two dimod models to being the same model."""

import dimod

from zentara_transpiler.core.compile.make_substitutable import ProblemSense
from zentara_transpiler.core.substitute import substitutable_expr as subs_expr


def literal_conversion(expr, var_map):
    qm = dimod.QuadraticModel()
    for keys, coeff_value in expr.coeff.items():
        term = dimod.QuadraticModel(offset=1)
        for k in keys:
            term *= var_map[k]
        qm += term * coeff_value
    qm += expr.constant
    return qm


def literal_variables(registry):
    models = {}
    for name, instances in registry.var_map.items():
        for subscripts, index in instances.items():
            if name in registry.integer_bound:
                bound = registry.integer_bound[name][subscripts]
                models[index] = dimod.Integer((name, subscripts), lower_bound=bound.lower, upper_bound=bound.upper)
            else:
                models[index] = dimod.Binary((name, subscripts))
    return models


def literal_cqm(compiled):
    """(constrained model, objective, penalties) as the term-by-term arithmetic builds them."""
    models = literal_variables(compiled.var_map)
    cqm = dimod.ConstrainedQuadraticModel()
    kinds = subs_expr.ConstraintKind
    for label, rows in compiled.constraint.items():
        for subs, row in rows.items():
            lhs = literal_conversion(row, models)
            kind = compiled.problem.constraints[label].condition.kind
            comparison = {kinds.EQUAL: lhs == 0, kinds.LESSTHANEQUAL: lhs <= 0, kinds.GREATERTHANEQUAL: lhs >= 0}[kind]
            cqm.add_constraint(comparison, label=label + "_" + str(subs))
    penalties = {}
    for label, rows in compiled.penalty.items():
        total = dimod.QuadraticModel(offset=0.0)
        for row in rows.values():
            total += literal_conversion(row, models)
        penalties[label] = total
    objective = literal_conversion(compiled.objective, models)
    if compiled.problem.sense != ProblemSense.MINIMIZE:
        objective *= -1
    return cqm, objective, penalties


def assert_same_model(got, want):
    """Same variables in the same order, vartypes, bounds, biases (zero entries included) and offset."""
    assert list(got.variables) == list(want.variables)
    for v in want.variables:
        assert got.vartype(v) is want.vartype(v)
        assert (got.lower_bound(v), got.upper_bound(v)) == (want.lower_bound(v), want.upper_bound(v))
    assert got.is_equal(want)
    assert got.num_interactions == want.num_interactions


def assert_same_cqm(got, want):
    assert list(got.variables) == list(want.variables)
    assert list(got.constraints) == list(want.constraints)
    for label, comparison in want.constraints.items():
        assert_same_model(got.constraints[label].lhs, comparison.lhs)
        assert got.constraints[label].sense is comparison.sense
        assert got.constraints[label].rhs == comparison.rhs
    assert got.is_equal(want)
