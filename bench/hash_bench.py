"""Monomial keys of any numbering: building and merging polynomials whose variable indices
are dense, shifted, strided, in the high bits or random must take about as long as with
dense indices (a weak hash makes sparse numberings collide into long probe chains).

Ratios: to the dense numbering of the same run, and to the dict floor (a plain dict
with the same number of tuple-keyed float entries).
"""

import random

from common import dict_floor, print_table, timed
from zentara_transpiler.core.substitute.substituted_repr import SubstitutedExpression

NUMBERINGS = {
    "dense": lambda i: i,
    "shifted <<24": lambda i: i << 24,
    "strided *4096": lambda i: i * 4096,
    "high bits <<40": lambda i: i << 40,
    "random 62-bit": None,
}


def indices(name, n):
    if NUMBERINGS[name] is None:
        return random.Random(n).sample(range(2**62), n)
    return [NUMBERINGS[name](i) for i in range(n)]


def workload(idx):
    """Builds a polynomial of single and pair terms, then merges a second one into it."""
    n = len(idx)
    first = {(i,): 1.0 for i in idx} | {(idx[k], idx[(k + 1) % n]): 2.0 for k in range(n)}
    second = {(i,): 0.5 for i in idx[::2]} | {(idx[(k + 1) % n], idx[k]): 1.0 for k in range(n)}

    def run():
        poly = SubstitutedExpression(first, 0)
        poly.add(SubstitutedExpression(second, 0))
        return poly

    return run, len(first)


def main():
    rows = []
    for n in (20_000, 80_000):
        times = {}
        for name in NUMBERINGS:
            run, terms = workload(indices(name, n))
            run()  # warm up
            times[name] = min(timed(run)[1] for _ in range(3))
        floor, _ = dict_floor(2 * n)
        for name, seconds in times.items():
            rows.append((n, name, 2 * n, f"{seconds * 1e3:.1f}", f"{seconds / times['dense']:.2f}",
                         f"{seconds / floor:.2f}", "yes" if seconds <= 3 * times["dense"] else "NO"))
    print_table("Monomial hash: build and merge by index numbering (bar: within 3x of dense)",
                ["indices", "numbering", "terms", "ms", "x dense", "x dict floor", "bar holds"], rows)


if __name__ == "__main__":
    main()
