"""The CQM road: transpile_as_dimod_cqm and decode_from_cqm_result on the travelling salesman.

transpile_as_dimod_cqm is compared with dimod building the same constrained model itself from arrays
(the objective and every constraint from numpy vectors, measured in the same run). The decoding of a
sample set is compared with reading its record into numpy arrays plus the dict floor of the entries
the decoding stores (the non-zero values of every sample). Decoding a sample set whose samples are
all marked infeasible (each is measured against every constraint) is compared with decoding the same
samples marked feasible (none is measured).
"""

import numpy as np

import dimod
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

from common import dict_floor, print_table, timed
from compile_bench import travelling_salesman

# Bars: transpile at n = 30 within this many times dimod's own build from arrays; decoding 10 000
# samples at n = 10 within this many times the record read plus the dict floor.
TRANSPILE_BAR = 3.0
DECODE_BAR = 3.0
# Decoding 100 % infeasible samples within this many times decoding the same samples marked feasible.
INFEASIBLE_BAR = 3.0


def best_of(fn, *args, runs=5):
    result, best = timed(fn, *args)
    for _ in range(runs - 1):
        result, seconds = timed(fn, *args)
        best = min(best, seconds)
    return result, best


def arrays_of(model):
    """The vectors dimod builds `model` from: labels, linear biases, interactions, offset."""
    labels = list(model.variables)
    position = {v: i for i, v in enumerate(labels)}
    quadratic = list(model.iter_quadratic())
    return (labels, np.array([model.get_linear(v) for v in labels]),
            (np.array([position[u] for u, _, _ in quadratic], dtype=np.int64),
             np.array([position[v] for _, v, _ in quadratic], dtype=np.int64),
             np.array([b for _, _, b in quadratic])),
            float(model.offset))


def dimod_from_arrays(objective, constraints):
    cqm = dimod.ConstrainedQuadraticModel()
    labels, linear, quadratic, offset = objective
    cqm.set_objective(dimod.BQM.from_numpy_vectors(linear, quadratic, offset, "BINARY", variable_order=labels))
    for label, sense, rhs, (labels, linear, quadratic, offset) in constraints:
        model = dimod.BQM.from_numpy_vectors(linear, quadratic, offset, "BINARY", variable_order=labels)
        cqm.add_constraint_from_model(model, sense, rhs, label, copy=False)
    return cqm


def transpile_rows(sizes):
    rng = np.random.default_rng(7)
    rows, ratio_at_30 = [], None
    for n in sizes:
        problem, data = travelling_salesman(n, rng)
        compiled = compile_model(problem, data)
        builder, seconds = best_of(transpile_as_dimod_cqm, compiled)
        objective = arrays_of(builder._objective)
        constraints = [(label, c.sense, c.rhs, arrays_of(c.lhs)) for label, c in builder._model.constraints.items()]
        _, floor = best_of(dimod_from_arrays, objective, constraints)
        ratio = seconds / floor
        if n == 30:
            ratio_at_30 = ratio
        rows.append(("transpile_as_dimod_cqm", n, len(objective[2][0]), f"{seconds:.4f}", f"{floor:.4f}",
                     f"{ratio:.2f}"))
    return rows, ratio_at_30


def tour_samples(builder, n, count, infeasible_share, rng):
    """`count` tours as a dimod sample set over the model's variables; a share of them broken."""
    labels = list(builder._model.variables)
    column = {label: c for c, label in enumerate(labels)}
    samples = np.zeros((count, len(labels)), dtype=np.int8)
    for r in range(count):
        for t, city in enumerate(rng.permutation(n)):
            samples[r, column[("x", (int(city), t))]] = 1
    feasible = rng.random(count) >= infeasible_share
    samples[~feasible, column[("x", (0, 0))]] ^= 1
    energy = rng.random(count)
    return dimod.SampleSet.from_samples((samples, labels), "BINARY", energy=energy, is_feasible=feasible,
                                        sort_labels=False)


def read_record(sampleset):
    record = sampleset.record
    return [np.array(record[field]) for field in ("sample", "energy", "num_occurrences", "is_feasible")]


def decode_rows(n, count):
    rng = np.random.default_rng(11)
    problem, data = travelling_salesman(n, rng)
    builder = transpile_as_dimod_cqm(compile_model(problem, data))
    rows, bar_ratio = [], None
    for share in (0.0, 0.1):
        samples = tour_samples(builder, n, count, share, rng)
        _, seconds = best_of(builder.decode_from_cqm_result, samples, runs=3)
        _, read = best_of(read_record, samples)
        stored = int(np.count_nonzero(samples.record.sample))
        dict_s, _ = dict_floor(stored)
        ratio = seconds / (read + dict_s)
        if share == 0.0:
            bar_ratio = ratio
        rows.append((f"decode_from_cqm_result, {share:.0%} infeasible", n, stored, f"{seconds:.4f}",
                     f"{read + dict_s:.4f}", f"{ratio:.2f}"))
    return rows, bar_ratio


def infeasible_rows(n, count):
    """The same tours decoded marked all feasible (the floor) and all infeasible."""
    rng = np.random.default_rng(13)
    problem, data = travelling_salesman(n, rng)
    builder = transpile_as_dimod_cqm(compile_model(problem, data))
    broken = tour_samples(builder, n, count, 1.0, rng)  # every tour broken: every row measured
    record = broken.record
    marked = {share: dimod.SampleSet.from_samples((record.sample, list(broken.variables)), "BINARY",
                                                  energy=record.energy, is_feasible=np.full(count, feasible),
                                                  sort_labels=False)
              for share, feasible in ((0.0, True), (1.0, False))}
    _, floor = best_of(builder.decode_from_cqm_result, marked[0.0], runs=3)
    _, seconds = best_of(builder.decode_from_cqm_result, marked[1.0], runs=3)
    ratio = seconds / floor
    row = ("decode_from_cqm_result, 100% infeasible", n, count, f"{seconds:.4f}", f"{floor:.4f}", f"{ratio:.2f}")
    return [row], ratio


def main():
    rows, transpile_ratio = transpile_rows((10, 20, 30))
    decode, decode_ratio = decode_rows(10, 10_000)
    infeasible, infeasible_ratio = infeasible_rows(10, 100_000)
    print_table(f"cqm: decoding 100 % infeasible samples (floor: the same samples marked feasible; best of 3; "
                f"bar {INFEASIBLE_BAR:g})",
                ["stage", "n", "samples", "seconds", "floor seconds", "x floor"], infeasible)
    print(f"\ndecoding 100 000 infeasible tours at n = 10: {infeasible_ratio:.2f} x the same marked feasible (bar "
          f"{INFEASIBLE_BAR:g}): {'within' if infeasible_ratio <= INFEASIBLE_BAR else 'OUTSIDE'} the bar")
    print_table("cqm: transpile_as_dimod_cqm (floor: dimod from arrays) and decode_from_cqm_result "
                "(floor: record read + dict floor of the stored entries)",
                ["stage", "n", "terms/entries", "seconds", "floor seconds", "x floor"], rows + decode)
    print(f"\ntravelling salesman n = 30: transpile at {transpile_ratio:.2f} x dimod from arrays (bar "
          f"{TRANSPILE_BAR:g}); decoding 10 000 feasible samples at n = 10 at {decode_ratio:.2f} x its floor "
          f"(bar {DECODE_BAR:g}): "
          f"{'within' if transpile_ratio <= TRANSPILE_BAR and decode_ratio <= DECODE_BAR else 'OUTSIDE'} the bars")


if __name__ == "__main__":
    main()
