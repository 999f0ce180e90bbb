"""Substitution of a hand-built quadratic sum: sum over i, j < n of w[i, j] * x[i] * x[j]."""

import numpy as np

from zentara_transpiler.core import InstanceData, VarRegistry
from zentara_transpiler.core.substitute import SubstitutedExpression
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


def adds(poly, other, count):
    for _ in range(count):
        poly.add(other)


def adds_after_reading(n_terms, count=100):
    """Seconds per add onto an n_terms polynomial: untouched, after repr and ==, with coeff held."""
    coeff = {(i, i + 1): 1.5 for i in range(n_terms)}
    one = SubstitutedExpression({(0, 1): 1.0}, 0)
    _, fresh = timed(adds, SubstitutedExpression(coeff, 0), one, count)
    shown = SubstitutedExpression(coeff, 0)
    repr(shown), shown == one
    _, after = timed(adds, shown, one, count)
    # A held dict is the polynomial's own: each add brings it up to date.
    held = SubstitutedExpression(coeff, 0)
    held.coeff
    held_count = max(1, count // 20)
    _, with_dict = timed(adds, held, one, held_count)
    return fresh / count, after / count, with_dict / held_count


def repeated_product(poly, n):
    result = SubstitutedExpression(dict(poly.coeff), poly.constant)
    for _ in range(n - 1):
        result.mul(poly)
    return result


def power_rows():
    """power(n) against multiplying by the polynomial n - 1 times (same terms, same order)."""
    cases = [
        ("x0*x1", {(0, 1): 3}, 0, 2000),
        ("x0 + x1 + 1", {(0,): 1, (1,): 1}, 1, 100),
        ("sum of 6 vars + 1", {(i,): 1 for i in range(6)}, 1, 12),
    ]
    rows = []
    for name, coeff, constant, n in cases:
        base = SubstitutedExpression(coeff, constant)
        floor_result, floor = timed(repeated_product, base, n)
        powered = SubstitutedExpression(coeff, constant)
        _, seconds = timed(powered.power, n)
        assert list(powered.coeff.items()) == list(floor_result.coeff.items())
        rows.append((name, n, len(powered.coeff), f"{floor:.4f}", f"{seconds:.4f}", f"{seconds / floor:.2f}"))
    return rows


def main():
    print_table("power(n) (floor: n - 1 products by the polynomial)",
                ["polynomial", "n", "terms", "floor s", "power s", "x floor"], power_rows())
    rows = []
    for n in (10_000, 100_000):
        fresh, after, with_dict = adds_after_reading(n)
        rows.append((n, f"{fresh * 1e6:.1f}", f"{after * 1e6:.1f}", f"{after / fresh:.2f}",
                     f"{with_dict * 1e6:.0f}", f"{with_dict / fresh:.0f}"))
    print_table("add onto a polynomial after repr and == (floor: the same adds on an untouched one)",
                ["terms", "us/add", "after repr", "x floor", "coeff held", "x floor"], rows)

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
