"""End-to-end example: a travelling-salesman model written with zentara, compiled with random cities.

Run it with `make demo`.
"""

import time

import numpy as np

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model

CITIES = 30
SEED = 7


def travelling_salesman() -> zt.Problem:
    """Visit every city once, one city per time step, along the shortest closed tour."""
    d = zt.Placeholder("d", ndim=2)  # distances between cities
    n = d.len_at(0)
    x = zt.BinaryVar("x", shape=(n, n))  # x[i, t]: city i is visited at time t
    i, j, t = zt.Element("i", n), zt.Element("j", n), zt.Element("t", n)

    problem = zt.Problem("travelling salesman")
    problem += zt.sum(t, zt.sum(i, zt.sum(j, d[i, j] * x[i, t] * x[j, (t + 1) % n])))
    problem += zt.Constraint("one city per time", zt.sum(i, x[i, t]) == 1, forall=t)
    problem += zt.Constraint("one time per city", zt.sum(t, x[i, t]) == 1, forall=i)
    return problem


def random_distances(n: int, seed: int) -> np.ndarray:
    points = np.random.default_rng(seed).random((n, 2))
    return np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)


def main() -> None:
    problem = travelling_salesman()
    distances = random_distances(CITIES, SEED)

    start = time.perf_counter()
    compiled = compile_model(problem, {"d": distances})
    seconds = time.perf_counter() - start

    print(f"{problem.name}: {CITIES} cities (random positions, seed {SEED})")
    print(f"  variables:       {compiled.var_map.var_num}  (x with shape {compiled.deci_var_shape['x']})")
    print(f"  objective terms: {len(compiled.objective.coeff)}")
    for label, rows in compiled.constraint.items():
        terms = sum(len(row.coeff) for row in rows.values())
        print(f"  constraint '{label}': {len(rows)} rows, {terms} terms")
    print(f"  compiled in {seconds * 1000:.1f} ms")


if __name__ == "__main__":
    main()
