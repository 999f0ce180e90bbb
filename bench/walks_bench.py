"""Walks of deep trees against the same walks of shallow trees of the same size.

The deep tree is the sum w[0]*x[0] + ... + w[n-1]*x[n-1] written left-deep (as
`problem += term` builds it), the shallow one the same terms under one n-ary
sum. Walks with their own stacks should cost about the same per node on both:
the ratio deep / shallow is the bar (about 1; the deep tree has n - 1 more sum
nodes, a fifth more nodes in all). The shallow walk is also given per node
against the dict floor of the same number of entries.
"""

import sys

import zentara as zt
from zentara_transpiler.core import InstanceData, VarRegistry
import zentara_transpiler.core.substitute.substitutable_expr as se

from common import dict_floor, print_table, timed


def trees(n):
    w = se.Placeholder("w", 1)
    x = se.DecisionVariable.create_binaryvar("x", (se.Number(n),))
    terms = [se.MultipleOperator([se.Subscript(w, [se.Number(k)]), se.Subscript(x, [se.Number(k)])],
                                 kind=se.MultipleOpeKind.MUL) for k in range(n)]
    deep = terms[0]
    for term in terms[1:]:
        deep = se.MultipleOperator([deep, term], kind=se.MultipleOpeKind.ADD)
    return deep, se.MultipleOperator(terms, kind=se.MultipleOpeKind.ADD)


def models(n):
    x = zt.BinaryVar("x", shape=(n,))
    w = zt.Placeholder("w", ndim=1)
    terms = [w[k] * x[k] for k in range(n)]
    deep = terms[0]
    for term in terms[1:]:
        deep = deep + term
    return deep, zt.AddOp(terms)


def substitute(n):
    def run(tree):
        data = InstanceData({"w": list(range(n))}, {}, ["w"], indices={})
        return tree.substitute(VarRegistry({}, 0, {}), data)
    return run


def best_of(fn, tree, repeat=3):
    seconds = []
    for _ in range(repeat):
        try:
            _, s = timed(fn, tree)
        except RecursionError:
            return None
        seconds.append(s)
    return min(seconds)


def main():
    rows = []
    for n in (10_000, 100_000):
        nodes = 7 * n  # per term: a product, two subscripts, two numbers, w and x
        floor, _ = dict_floor(nodes, key_len=1)
        deep, shallow = trees(n)
        deep_model, shallow_model = models(n)
        walks = [("extract", lambda t: t.extract(lambda node: True), deep, shallow),
                 ("extract_type", lambda t: t.extract_type(se.DecisionVariable), deep, shallow),
                 ("str", str, deep, shallow),
                 ("zentara str", str, deep_model, shallow_model),
                 ("substitute", substitute(n), deep, shallow)]
        for name, fn, deep_tree, shallow_tree in walks:
            s_shallow = best_of(fn, shallow_tree)
            s_deep = best_of(fn, deep_tree)
            ratio = "RecursionError" if s_deep is None else f"{s_deep / s_shallow:.2f}"
            rows.append((n, name, f"{s_shallow:.4f}", "-" if s_deep is None else f"{s_deep:.4f}", ratio,
                         f"{s_shallow / floor:.2f}"))
    print_table(f"walks of deep trees (recursion limit {sys.getrecursionlimit()}): deep vs shallow of the same terms",
                ["terms", "walk", "shallow s", "deep s", "deep / shallow", "shallow x dict floor"], rows)


if __name__ == "__main__":
    main()
