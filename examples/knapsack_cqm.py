"""End-to-end example of the CQM road: a small knapsack with integer copies and a capacity, compiled,
exported as a dimod constrained quadratic model, solved exactly and decoded back.

Run it with `make demo`.
"""

import itertools

import dimod

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

VALUES = [6, 5, 4, 3]
WEIGHTS = [4, 3, 2, 2]
MAX_COPIES = [2, 1, 2, 1]
CAPACITY = 9
CONFLICT_WEIGHT = 5.0  # items 0 and 1 should not both be packed


def knapsack() -> zt.Problem:
    """Pack items (several copies allowed) of the greatest value within the capacity."""
    v, w, u = (zt.Placeholder(name, ndim=1) for name in "vwu")
    cap = zt.Placeholder("C")
    n = v.len_at(0)
    copies = zt.IntegerVar("copies", shape=(n,), lower_bound=0, upper_bound=u)
    i = zt.Element("i", n)
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * copies[i])
    problem += zt.Constraint("capacity", zt.sum(i, w[i] * copies[i]) <= cap)
    problem += zt.CustomPenaltyTerm("conflict", copies[0] * copies[1])
    return problem


def dense(solution, size):
    """The decoded sparse solution of one variable as a full list."""
    (positions,), values, _ = solution
    out = [0] * size
    for p, value in zip(positions, values):
        out[p] = int(value)
    return out


def best_by_enumeration():
    best = None  # (score, copies), the highest score
    for copies in itertools.product(*(range(m + 1) for m in MAX_COPIES)):
        if sum(w * c for w, c in zip(WEIGHTS, copies)) <= CAPACITY:
            score = sum(v * c for v, c in zip(VALUES, copies)) - CONFLICT_WEIGHT * copies[0] * copies[1]
            best = max(best or (score, copies), (score, copies))
    return best


def main() -> None:
    data = {"v": VALUES, "w": WEIGHTS, "u": MAX_COPIES, "C": CAPACITY}
    compiled = compile_model(knapsack(), data)
    builder = transpile_as_dimod_cqm(compiled)
    cqm = builder.get_model({"conflict": CONFLICT_WEIGHT})
    print(f"knapsack: {len(VALUES)} items, capacity {CAPACITY}, conflict penalty weight {CONFLICT_WEIGHT}")
    print(f"  CQM: {len(cqm.variables)} integer variables, constraints {list(cqm.constraints)}")

    samples = dimod.ExactCQMSolver().sample_cqm(cqm)
    result = builder.decode_from_cqm_result(samples)
    violations = result.evaluation.constraint_violations
    feasible = [r for r in range(len(samples)) if all(v[r] == 0 for v in violations.values())]
    best = max(feasible, key=lambda r: result.evaluation.objective[r])
    copies = dense(result.record.solution["copies"][best], len(VALUES))
    print(f"  {len(samples)} samples decoded, {len(feasible)} feasible")
    print(f"  best feasible: copies {copies}, objective {result.evaluation.objective[best]:g} "
          f"(value minus weighted conflict), violations { {k: float(v[best]) for k, v in violations.items()} }")

    score, packing = best_by_enumeration()
    assert abs(result.evaluation.objective[best] - score) < 1e-9, (copies, packing)
    print(f"  matches the best score found by enumeration ({score:g}, copies {list(packing)})")


if __name__ == "__main__":
    main()
