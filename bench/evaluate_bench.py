"""Sample evaluation on the travelling salesman: `evaluate` against a vectorised numpy evaluation,
and `compute_value` of one sample against the dict floor.

A fragment compiled against a registry whose numbering starts high (any registry may be given) is
evaluated on the same samples as the fragment numbered from 0: time and peak memory must not depend
on the index values (bar: within 1.5 times the low-index run, both measured in the same run).

`evaluate` reads 1 000 samples (plain dicts of 0/1 ints over every variable) and gives the
objective values, the violations and the penalty totals. The numpy floor evaluates the same
polynomials on the same samples, already given as one float64 matrix: the factor columns of every
term are gathered for a chunk of samples, multiplied, weighted and summed (per row for the
constraints, then the violations). Bars: `evaluate` no slower than the numpy floor (aim: a tenth);
`compute_value` on the n = 100 objective within 3 dict floors of its term count.
"""

import numpy as np

import zentara as zt
from zentara_transpiler.core import VarRegistry
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.compile_fragment import compile_fragment
from zentara_transpiler.core.decode.compute_value import compute_value
from zentara_transpiler.core.decode.evaluate import evaluate

from common import dict_floor, peak_memory, print_table, timed
from compile_bench import travelling_salesman

EVALUATE_BAR = 1.0  # evaluate / numpy floor
VALUE_BAR = 3.0  # compute_value / dict floor
CHUNK = 8  # the fastest chunk size on this workload
HIGH_INDEX_BAR = 1.5  # evaluate at high indices / the same at low indices, time and peak memory


class Gathered:
    """Polynomials as arrays: factor indices per term (padded with the index of a column of ones),
    coefficients, and the row each term belongs to."""

    def __init__(self, polys, ones):
        keys, coeffs, rows = [], [], []
        self.constants = np.array([float(p.constant) for p in polys])
        for r, p in enumerate(polys):
            for key, c in p.coeff.items():
                keys.append(key)
                coeffs.append(c)
                rows.append(r)
        width = max((len(k) for k in keys), default=0)
        self.factors = np.full((len(keys), width), ones, dtype=np.intp)
        for t, key in enumerate(keys):
            self.factors[t, : len(key)] = key
        self.coeffs = np.array(coeffs, dtype=np.float64)
        self.starts = np.flatnonzero(np.r_[True, np.diff(rows) != 0]) if rows else np.array([], dtype=np.intp)
        self.rows_with_terms = np.unique(rows)

    def values(self, x):
        """Per sample of the chunk x (samples by variables, ones last), the value of every polynomial."""
        out = np.repeat(self.constants[None, :], x.shape[0], axis=0)
        if len(self.coeffs):
            terms = np.ones((x.shape[0], len(self.coeffs)))
            for k in range(self.factors.shape[1]):
                terms *= x[:, self.factors[:, k]]
            terms *= self.coeffs
            out[:, self.rows_with_terms] += np.add.reduceat(terms, self.starts, axis=1)
        return out


def numpy_floor(matrix, compiled):
    ones = matrix.shape[1]
    objective = Gathered([compiled.objective], ones)
    labels = [(label, Gathered(list(rows.values()), ones),
               compiled.problem.constraints[label].condition.kind.name == "EQUAL")
              for label, rows in compiled.constraint.items()]
    result = {"objective": [], **{label: [] for label, _, _ in labels}}
    for start in range(0, matrix.shape[0], CHUNK):
        x = np.hstack([matrix[start : start + CHUNK], np.ones((min(CHUNK, matrix.shape[0] - start), 1))])
        result["objective"].append(objective.values(x)[:, 0])
        for label, rows, equal in labels:
            v = rows.values(x)
            result[label].append((np.abs(v) if equal else np.maximum(v, 0.0)).sum(axis=1))
    return {k: np.concatenate(v) for k, v in result.items()}


def fragment_at(base, n):
    """n binary variables in one equality and one inequality row family, numbered from `base`."""
    x = zt.BinaryVar("x", shape=(n,))
    i = zt.Element("i", n)
    registry = VarRegistry({}, base, {})
    compiled = compile_fragment(zt.Constraint("one", zt.sum(i, (i + 0.5) * x[i]) == 3.5), {}, {}, registry)
    pairs = compile_fragment(zt.Constraint("pairs", x[i] + x[(i + 1) % n] <= 1, forall=i), {}, {}, registry)
    compiled.add(pairs)
    return compiled, [registry.var_map["x"][(k,)] for k in range(n)]


def high_index_rows(rng, n=200, count=2000):
    """evaluate on samples given as a list, by the base of the registry's numbering."""
    values = rng.integers(0, 2, size=(count, n)).tolist()
    rows, floor = [], None
    for base in (0, 10**7, 10**9):
        compiled, index = fragment_at(base, n)
        samples = [dict(zip(index, row)) for row in values]
        seconds = min(timed(evaluate, samples, compiled)[1] for _ in range(3))
        _, memory = peak_memory(evaluate, samples, compiled)
        if floor is None:
            floor = (seconds, max(memory, 1))
        time_ratio, memory_ratio = seconds / floor[0], max(memory, 1) / floor[1]
        holds = time_ratio <= HIGH_INDEX_BAR and memory_ratio <= HIGH_INDEX_BAR
        rows.append((f"evaluate, indices from {base:.0e}", n, count, f"{seconds:.4f}", f"{time_ratio:.2f}",
                     f"{memory / 2**20:.1f}", f"{memory_ratio:.2f}", HIGH_INDEX_BAR, "yes" if holds else "NO"))
    return rows


def main():
    rng = np.random.default_rng(7)
    print_table("Sample evaluation at high variable indices (floor: the same samples numbered from 0; best of 3 "
                "runs for time, peak resident growth for memory)",
                ["workload", "variables", "samples", "time", "time ratio", "peak MiB", "memory ratio", "bar",
                 "holds"], high_index_rows(rng))
    rows = []

    problem, data = travelling_salesman(50, rng)
    compiled = compile_model(problem, data)
    n_vars = compiled.var_map.var_num
    matrix = rng.integers(0, 2, size=(1000, n_vars))
    samples = [dict(enumerate(row.tolist())) for row in matrix]
    terms = len(compiled.objective.coeff)
    compiled = compile_model(problem, data)  # fresh polynomials: nothing read from Python yet

    result, native_s = timed(evaluate, samples, compiled)
    # A generator is read one sample at a time (its code may change the instance): no bar.
    _, gen_s = timed(evaluate, (s for s in samples), compiled)
    floor, floor_s = timed(numpy_floor, matrix.astype(np.float64), compiled)
    assert np.allclose(result.objective, floor["objective"])
    for label in compiled.constraint:
        assert np.allclose(result.constraint_violations[label], floor[label])
    # The floor has read every `coeff`: from now on Python holds the terms as dicts.
    _, held_s = timed(evaluate, samples, compiled)
    ratio = native_s / floor_s
    rows.append(("evaluate, tsp n=50, 1000 samples", terms, f"{native_s:.3f}", "numpy", f"{floor_s:.3f}",
                 f"{ratio:.3f}", EVALUATE_BAR, "yes" if ratio <= EVALUATE_BAR else "NO"))
    for name, seconds in (("  the samples from a generator", gen_s), ("  after Python read every coeff", held_s)):
        rows.append((name, terms, f"{seconds:.3f}", "numpy", f"{floor_s:.3f}", f"{seconds / floor_s:.3f}", "-", "-"))

    problem, data = travelling_salesman(100, rng)
    compiled = compile_model(problem, data)
    n_vars = compiled.var_map.var_num
    sample = dict(enumerate(rng.integers(0, 2, size=n_vars).tolist()))
    value_s = min(timed(compute_value, sample, compiled.objective)[1] for _ in range(3))
    terms = len(compiled.objective.coeff)  # read after timing: reading coeff hands the terms to Python
    floor_s, _ = dict_floor(terms)
    ratio = value_s / floor_s
    rows.append(("compute_value, tsp n=100 objective", terms, f"{value_s:.4f}", "dict", f"{floor_s:.4f}",
                 f"{ratio:.3f}", VALUE_BAR, "yes" if ratio <= VALUE_BAR else "NO"))

    print_table("Sample evaluation (seconds; ratio = time / floor of the same run)",
                ["workload", "terms", "time", "floor", "floor time", "ratio", "bar", "holds"], rows)


if __name__ == "__main__":
    main()
