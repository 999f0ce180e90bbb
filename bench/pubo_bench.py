"""The PUBO stage: transpile_as_pubo on compiled instances of the shared workloads.

For each workload and size the table gives the time of transpile_as_pubo, the terms of its output
(objective, every linear and squared constraint part, every custom-penalty row), the time per output
term, the ratio to the dict floor (the time, measured in the same run, to build a plain dict with as
many tuple-keyed float entries) and the peak memory of the call next to the memory of that dict.

Peak memory is measured in a fresh interpreter per workload and size: a process that already ran
larger workloads holds freed memory that a later run reuses without growing, which hides part of the
output dicts and of the floor dict alike (the floor then comes out below the size of its own entries)
and so inflates their ratio.

The knapsack's capacity row holds every item and every bit of every integer: its square has about
(3n)^2 / 2 terms, so the large sizes keep it unsquared (`square_penalty`) and the squared variant runs
at the small sizes only.
"""

import subprocess
import sys

import numpy as np

from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.pubo.as_pubo import transpile_as_pubo

from common import dict_floor, peak_memory, print_table, timed
from compile_bench import knapsack, set_cover, travelling_salesman

# Bars: within this many dict floors of the output terms, and peak memory within this many times
# the memory of that dict.
BARS = {("travelling salesman", 100): 3.0, ("knapsack, capacity unsquared", 10_000): 4.0}
MEMORY_BAR = 2.0

UNSQUARED = {"square_penalty": {"capacity": False}}

WORKLOADS = [
    ("travelling salesman", travelling_salesman, (20, 50, 100), {}),
    ("knapsack, capacity unsquared", knapsack, (100, 1_000, 10_000), UNSQUARED),
    ("knapsack, capacity squared", knapsack, (100, 1_000), {}),
    ("set cover (jagged)", set_cover, (2_000, 20_000), {}),
]


def output_terms(builder):
    parts = [builder.objective]
    for table in (builder.linear_penalty, builder.penalty, builder.custom_penalty):
        parts += [model for rows in table.values() for model in rows.values()]
    return sum(len(model.coeff) for model in parts)


def paired_times(fn, *args, **kwargs):
    """The output terms of fn, its best time and the best time of the dict floor of those terms, run
    in turns (five rounds for short calls, one for long ones) so that both meet the same load of the
    shared machine."""
    result, best = timed(fn, *args, **kwargs)
    terms = output_terms(result)
    floor = dict_floor(terms)[0]
    for _ in range(4 if best < 0.5 else 0):
        del result
        result, seconds = timed(fn, *args, **kwargs)
        best = min(best, seconds)
        floor = min(floor, dict_floor(terms)[0])
    return terms, best, floor


def memory(name, n, seed, terms):
    """Peak memory of transpile_as_pubo and the bytes of the floor dict of its `terms` output terms,
    measured in a fresh interpreter on the instance that `seed` makes."""
    out = subprocess.run([sys.executable, __file__, "--memory", name, str(n), str(seed), str(terms)],
                         capture_output=True, text=True, check=True).stdout
    peak, floor_bytes = map(int, out.split())
    return peak, floor_bytes


def fresh_memory(name, n, seed, terms):
    build, options = next((b, o) for w, b, _, o in WORKLOADS if w == name)
    problem, instance = build(n, np.random.default_rng(seed))
    compiled = compile_model(problem, instance)
    _, peak = peak_memory(transpile_as_pubo, compiled, **options)
    _, floor_bytes = dict_floor(terms)
    print(peak, floor_bytes)


def run(name, build, n, options, rng):
    seed = int(rng.integers(2**31))
    problem, instance = build(n, np.random.default_rng(seed))
    compiled = compile_model(problem, instance)
    terms, seconds, floor_s = paired_times(transpile_as_pubo, compiled, **options)
    peak, floor_bytes = memory(name, n, seed, terms)
    ratio = seconds / floor_s
    memory_ratio = peak / floor_bytes
    row = (name, n, f"{seconds:.4f}", terms, f"{seconds / terms * 1e6:.2f}", f"{ratio:.2f}",
           f"{peak / 2**20:.1f}", f"{floor_bytes / 2**20:.1f}", f"{memory_ratio:.2f}")
    return row, ratio, memory_ratio


def main():
    rng = np.random.default_rng(2024)
    table, verdicts = [], []
    for name, build, sizes, options in WORKLOADS:
        for n in sizes:
            row, ratio, memory_ratio = run(name, build, n, options, rng)
            table.append(row)
            if (name, n) in BARS:
                bar = BARS[name, n]
                holds = ratio <= bar and memory_ratio <= MEMORY_BAR
                verdicts.append(f"{name} n = {n}: {ratio:.2f} x the dict floor (bar {bar:g}), peak memory "
                                f"{memory_ratio:.2f} x the dict (bar {MEMORY_BAR:g}): "
                                f"{'within' if holds else 'OUTSIDE'} the bars")
    print_table("pubo: transpile_as_pubo per workload",
                ["workload", "n", "seconds", "terms", "us/term", "x dict floor", "peak MiB", "dict MiB",
                 "x dict MiB"], table)
    print()
    for line in verdicts:
        print(line)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory"]:
        fresh_memory(sys.argv[2], *map(int, sys.argv[3:6]))
    else:
        main()
