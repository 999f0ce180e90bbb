"""End-to-end compilation of whole models: lowering and compile_model, per workload and size.

For each stage the table gives the time, the polynomial terms the compilation produces (objective
plus every constraint and penalty row), the time per term, the ratio to the dict floor (the time,
measured in the same run, to build a plain dict with as many tuple-keyed float entries) and the
peak memory of the stage next to the memory of that dict.

The travelling salesman is also measured against the native floor: `tsp_floor` (bench/tsp_floor.cpp,
built by `make bench`) builds the same objective term map with a direct C++ loop in the same run.
"""

import os
import pathlib
import subprocess

import numpy as np

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.make_substitutable import convert_problem_to_substutitable

from common import dict_floor, peak_memory, print_table, timed

# Bars of the travelling salesman at n = 100: compile_model within this many dict floors of its
# objective's term count, and peak memory no more than that dict's.
TSP_BAR_RATIO = 8.0
# Bars against the native floor: compile_model at most this many floors, per n.
NATIVE_BARS = {30: 6.0, 100: 4.0}
FLOOR_PROGRAM = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "tsp_floor"


def travelling_salesman(n, rng):
    d = zt.Placeholder("d", ndim=2)
    size = d.len_at(0)
    x = zt.BinaryVar("x", shape=(size, size))
    i, j, t = zt.Element("i", size), zt.Element("j", size), zt.Element("t", size)
    problem = zt.Problem("tsp")
    problem += zt.sum(i, zt.sum(j, zt.sum(t, d[i, j] * x[i, t] * x[j, (t + 1) % size])))
    problem += zt.Constraint("one_city", zt.sum(i, x[i, t]) == 1, forall=t)
    problem += zt.Constraint("one_time", zt.sum(t, x[i, t]) == 1, forall=i)
    return problem, {"d": rng.random((n, n))}


def knapsack(n, rng):
    """Items taken once (binary) and extra copies up to a bound (integer), under one capacity."""
    v = zt.Placeholder("v", ndim=1)
    w = zt.Placeholder("w", ndim=1)
    u = zt.Placeholder("u", ndim=1)
    cap = zt.Placeholder("C")
    size = v.len_at(0)
    x = zt.BinaryVar("x", shape=(size,))
    k = zt.IntegerVar("k", shape=(size,), lower_bound=0, upper_bound=u)
    i = zt.Element("i", size)
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * (x[i] + k[i]))
    problem += zt.Constraint("capacity", zt.sum(i, w[i] * (x[i] + k[i])) <= cap)
    weights = rng.random(n)
    return problem, {"v": rng.random(n), "w": weights, "u": rng.integers(1, 8, n), "C": float(weights.sum())}


def set_cover(n_elements, rng):
    """Every element covered by one of the sets that hold it; the rows of `cover` differ in length."""
    cover = zt.Placeholder("cover", ndim=2)  # cover[e]: the sets that hold element e
    cost = zt.Placeholder("c", ndim=1)
    x = zt.BinaryVar("x", shape=(cost.len_at(0),))
    j = zt.Element("j", cost.len_at(0))
    row = zt.Element("row", cover)
    s = zt.Element("s", row)
    problem = zt.Problem("set cover")
    problem += zt.sum(j, cost[j] * x[j])
    problem += zt.Constraint("covered", zt.sum(s, x[s]) >= 1, forall=row)
    n_sets = max(n_elements // 5, 20)
    rows = [rng.choice(n_sets, size=int(rng.integers(1, 20)), replace=False).tolist() for _ in range(n_elements)]
    return problem, {"cover": rows, "c": rng.random(n_sets)}


WORKLOADS = [
    ("travelling salesman", travelling_salesman, (30, 50, 100)),
    ("knapsack", knapsack, (100, 1_000, 10_000)),
    ("set cover (jagged)", set_cover, (2_000, 20_000, 200_000)),
]


def term_count(compiled):
    rows = [r for table in (compiled.constraint, compiled.penalty) for m in table.values() for r in m.values()]
    return len(compiled.objective.coeff) + sum(len(r.coeff) for r in rows)


def best_time(fn, *args):
    """The best of three runs for short calls, one run for long ones."""
    result, best = timed(fn, *args)
    for _ in range(2 if best < 0.5 else 0):
        result, seconds = timed(fn, *args)
        best = min(best, seconds)
    return result, best


def run(name, build, n, rng):
    problem, instance = build(n, rng)
    _, lower_s = best_time(convert_problem_to_substutitable, problem)
    compiled, compile_s = best_time(compile_model, problem, instance)
    _, lower_peak = peak_memory(convert_problem_to_substutitable, problem)
    _, compile_peak = peak_memory(compile_model, problem, instance)
    terms = term_count(compiled)
    floor_s, floor_bytes = dict_floor(terms)
    objective_terms = len(compiled.objective.coeff)
    # Lowering produces no terms; its ratio is taken against the same floor to show its share.
    rows = [
        (name, n, "lowering", f"{lower_s:.4f}", "-", "-", f"{lower_s / floor_s:.2f}", f"{lower_peak / 2**20:.1f}",
         f"{floor_bytes / 2**20:.1f}"),
        (name, n, "compile_model", f"{compile_s:.4f}", terms, f"{compile_s / terms * 1e9:.0f}",
         f"{compile_s / floor_s:.2f}", f"{compile_peak / 2**20:.1f}", f"{floor_bytes / 2**20:.1f}"),
    ]
    return rows, (compile_s, compile_peak, objective_terms)


def native_floor(n):
    """(products, seconds with the package's term map, seconds with a plain map), or None without the program."""
    program = pathlib.Path(os.environ.get("ZT_TSP_FLOOR", FLOOR_PROGRAM))
    if not program.exists():
        return None
    out = subprocess.run([str(program), str(n)], check=True, capture_output=True, text=True).stdout.split()
    return int(out[1]), float(out[3]), float(out[4])


def native_compare(n, rng, rounds=3):
    """compile_model and the native floor in turn, best of `rounds` each: (ours, floor), or None."""
    problem, instance = travelling_salesman(n, rng)
    ours, floor = None, None
    for _ in range(rounds):
        _, seconds = timed(compile_model, problem, instance)
        measured = native_floor(n)
        if measured is None:
            return None
        ours = seconds if ours is None else min(ours, seconds)
        floor = measured if floor is None else min(floor, measured, key=lambda m: m[1])
    return ours, floor


def print_native_table(measured):
    rows, ratios = [], {}
    for n, (ours, (products, floor_s, plain_s)) in sorted(measured.items()):
        ratios[n] = ours / floor_s
        rows.append((n, products, f"{ours:.4f}", f"{floor_s:.4f}", f"{ratios[n]:.2f}", f"{plain_s:.4f}",
                     f"{ours / plain_s:.2f}"))
    print_table("travelling salesman: compile_model against the native floor (same run)",
                ["n", "products", "ours (s)", "native floor (s)", "ratio", "plain map (s)", "x plain"], rows)
    verdicts = [f"n = {n}: {ratios[n]:.2f} (bar {bar:g}) {'within' if ratios[n] <= bar else 'OUTSIDE'}"
                for n, bar in NATIVE_BARS.items() if n in ratios]
    sizes = sorted(ratios)
    growing = any(ratios[b] > ratios[a] * 1.25 for a, b in zip(sizes, sizes[1:]))
    print("native floor bars: " + "; ".join(verdicts) +
          f"; ratios {'GROW' if growing else 'do not grow'} with n")


def main():
    rng = np.random.default_rng(2024)
    table, tsp_100, native = [], None, {}
    for name, build, sizes in WORKLOADS:
        for n in sizes:
            rows, measured = run(name, build, n, rng)
            table += rows
            if name == "travelling salesman":
                compared = native_compare(n, rng)
                if compared is not None:
                    native[n] = compared
                if n == 100:
                    tsp_100 = measured
    print_table("compile: lowering and compile_model per workload",
                ["workload", "n", "stage", "seconds", "terms", "ns/term", "x dict floor", "peak MiB",
                 "dict MiB"], table)
    seconds, peak, objective_terms = tsp_100
    floor_s, floor_bytes = dict_floor(objective_terms)
    ratio = seconds / floor_s
    print(f"\ntravelling salesman n = 100: compile_model at {ratio:.2f} x the dict floor of its "
          f"{objective_terms} objective terms (bar {TSP_BAR_RATIO:g}); peak {peak / 2**20:.1f} MiB against "
          f"{floor_bytes / 2**20:.1f} MiB for the dict: "
          f"{'within' if ratio <= TSP_BAR_RATIO and peak <= floor_bytes else 'OUTSIDE'} the bars")
    if native:
        print_native_table(native)
    else:
        print(f"\nno native floor: build it with `make bench` (looked for {FLOOR_PROGRAM})")


if __name__ == "__main__":
    main()
