"""End-to-end example: a travelling-salesman model written with zentara, compiled with random cities,
and the compiled polynomials checked against a plain reading of random tours.

Run it with `make demo`.
"""

import time

import numpy as np

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model

CITIES = 30
SEED = 7
TOURS = 20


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


def plain_value(poly, ones: set) -> float:
    """A compiled polynomial's value where exactly the variable indices in `ones` are 1."""
    return float(poly.constant) + sum(float(c) for key, c in poly.coeff.items() if ones.issuperset(key))


def check_tours(compiled, distances: np.ndarray, rng: np.random.Generator) -> float:
    """Random tours against the compiled instance: the objective must be the tour's length and every
    constraint row 0; a tour with one visit taken out must leave exactly that step's and that city's
    rows at -1. Returns the largest difference seen between objective and length."""
    index = compiled.var_map.var_map["x"]
    rows = {(label, forall): row for label, by_forall in compiled.constraint.items()
            for forall, row in by_forall.items()}
    worst = 0.0
    for _ in range(TOURS):
        tour = rng.permutation(CITIES)
        ones = {index[int(city), step] for step, city in enumerate(tour)}
        length = sum(distances[tour[s], tour[(s + 1) % CITIES]] for s in range(CITIES))
        difference = abs(plain_value(compiled.objective, ones) - length)
        if difference > 1e-9 * length:
            raise SystemExit(f"tour {tour.tolist()}: objective differs from its length {length} by {difference}")
        worst = max(worst, difference)
        broken = {key for key, row in rows.items() if plain_value(row, ones) != 0}
        if broken:
            raise SystemExit(f"tour {tour.tolist()} breaks rows {sorted(broken)}")
        step = int(rng.integers(CITIES))
        city = int(tour[step])
        short = ones - {index[city, step]}
        off = {key: value for key, row in rows.items() if (value := plain_value(row, short)) != 0}
        if off != {("one city per time", (step,)): -1.0, ("one time per city", (city,)): -1.0}:
            raise SystemExit(f"tour {tour.tolist()} without city {city} at step {step} gives rows {off}")
    return worst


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

    worst = check_tours(compiled, distances, np.random.default_rng(SEED))
    print(f"  {TOURS} random tours: objective = tour length (largest difference {worst:.1e}), every row 0;")
    print("  each with one visit taken out leaves exactly that step's and that city's rows at -1")


if __name__ == "__main__":
    main()
