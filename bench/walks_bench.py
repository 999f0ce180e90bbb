"""Walks of deep trees against the same walks of shallow trees of the same size.

The deep tree is the sum w[0]*x[0] + ... + w[n-1]*x[n-1] written left-deep (as
`problem += term` builds it), the shallow one the same terms under one n-ary
sum. Walks with their own stacks should cost about the same per node on both:
the ratio deep / shallow is the bar (about 1; the deep tree has n - 1 more sum
nodes, a fifth more nodes in all). The shallow walk is also given per node
against the dict floor of the same number of entries.

Last, compile_model of the sum x[0] + (x[1] + (... + x[n-1])) nested to the
right (as functools.reduce with the new term on the left builds it) against the
same sum nested to the left, in the same run: time (best of three) and peak
memory, with their ratios and the bars.
"""

import sys

import zentara as zt
from zentara_transpiler.core import InstanceData, VarRegistry
from zentara_transpiler.core.compile.compile import compile_model
import zentara_transpiler.core.substitute.substitutable_expr as se

from common import dict_floor, peak_memory, print_table, timed

# Bars of a sum nested to the right, x[0] + (x[1] + (... + x[n-1])), against the
# same sum nested to the left, compiled in the same run: time and peak memory.
NESTED_BARS = {"time": 3.0, "memory": 2.0}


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


def nested_sums(n):
    """The problems x[0] + ... + x[n-1] nested to the right and to the left."""
    x = zt.BinaryVar("x", shape=(n,))
    right, left = x[n - 1], x[0]
    for k in range(n - 2, -1, -1):
        right = x[k] + right
    for k in range(1, n):
        left = left + x[k]
    problems = []
    for objective in (right, left):
        problem = zt.Problem("chain")
        problem += objective
        problems.append(problem)
    return problems


def compare_nested(sizes=(10_000, 100_000)):
    rows, verdicts = [], []
    for n in sizes:
        right, left = nested_sums(n)
        seconds, peaks = {}, {}
        for name, problem in (("left", left), ("right", right)):
            seconds[name] = best_of(lambda p: compile_model(p, {}), problem)
            peaks[name] = peak_memory(compile_model, problem, {})[1]
        time_ratio = seconds["right"] / seconds["left"]
        memory_ratio = peaks["right"] / peaks["left"]
        rows.append((n, f"{seconds['left']:.3f}", f"{seconds['right']:.3f}", f"{time_ratio:.2f}",
                     f"{peaks['left'] / 2**20:.1f}", f"{peaks['right'] / 2**20:.1f}", f"{memory_ratio:.2f}"))
        within = time_ratio <= NESTED_BARS["time"] and memory_ratio <= NESTED_BARS["memory"]
        verdicts.append(f"n = {n}: {'within' if within else 'OUTSIDE'}")
    print_table("compile_model of a sum nested to the right against the same sum nested to the left (same run)",
                ["terms", "left s", "right s", "right / left", "left peak MiB", "right peak MiB",
                 "right / left"], rows)
    print(f"bars (time {NESTED_BARS['time']:g}, memory {NESTED_BARS['memory']:g}): " + "; ".join(verdicts))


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
    compare_nested()


if __name__ == "__main__":
    main()
