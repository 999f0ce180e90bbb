"""Substitution of a hand-built quadratic sum: sum over i, j < n of w[i, j] * x[i] * x[j]."""

import numpy as np

from zentara_transpiler.core import InstanceData, VarRegistry
import zentara_transpiler.core.substitute.substitutable_expr as se

from common import dict_floor, peak_memory, print_table, timed


def quadratic_sum():
    n = se.Placeholder("n", 0)
    w = se.Placeholder("w", 2)
    i = se.Element("i", start=se.Number(0), end=n)
    j = se.Element("j", start=se.Number(0), end=n)
    x = se.DecisionVariable.create_binaryvar("x", (n,))
    term = se.MultipleOperator([se.Subscript(w, [i, j]), se.Subscript(x, [i]), se.Subscript(x, [j])],
                               kind=se.MultipleOpeKind.MUL)
    inner = se.ReductionNode(index=j, condition=se.TrueCondition(), operand=term, kind=se.ReductionOpeKind.SUM)
    return se.ReductionNode(index=i, condition=se.TrueCondition(), operand=inner, kind=se.ReductionOpeKind.SUM)


def run(n, tree):
    rng = np.random.default_rng(0)
    data = InstanceData({"n": n, "w": rng.random((n, n))}, {}, ["n", "w"], indices={})
    registry = VarRegistry({}, 0, {})
    poly, seconds = timed(tree.substitute, registry, data)
    _, peak = peak_memory(tree.substitute, VarRegistry({}, 0, {}), InstanceData({"n": n, "w": data.instance["w"]}, {}, [], indices={}))
    return len(poly.coeff), seconds, peak


def main():
    tree = quadratic_sum()
    rows = []
    for n in (100, 300, 1000):
        terms, seconds, peak = run(n, tree)
        floor, floor_bytes = dict_floor(n * n)
        rows.append((n, n * n, terms, f"{seconds:.3f}", f"{seconds / (n * n) * 1e9:.0f}",
                     f"{seconds / floor:.2f}", f"{peak / 2**20:.1f}", f"{floor_bytes / 2**20:.1f}"))
    print_table("substitute: sum_{i,j<n} w[i,j] * x[i] * x[j]",
                ["n", "products", "terms", "seconds", "ns/product", "x dict floor", "peak MiB", "dict MiB"], rows)


if __name__ == "__main__":
    main()
