"""Hostile input must raise a clear exception: never crash, hang or read freed memory.

Reproducers that used to kill the interpreter run in a child interpreter, so a
regression fails its test instead of ending the whole run.
"""

import os

import numpy as np
import pytest
from helpers import run_in_child

from zentara_transpiler.core.instance_data import InstanceData
from zentara_transpiler.core.substitute.substituted_repr import SubstitutedExpression
from zentara_transpiler.exceptions import SubstituteError

PRELUDE = """
import sys
from zentara_transpiler.core.instance_data import InstanceData
from zentara_transpiler.core.substitute.substituted_repr import SubstitutedExpression
from zentara_transpiler.exceptions import SubstituteError

def outcome(call):
    try:
        return repr(call())
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
"""


def run_isolated(*parts, timeout=600):
    """Runs the code `parts` after PRELUDE in a fresh interpreter and returns its output lines."""
    return run_in_child(PRELUDE, *parts, timeout=timeout)


# ---------------------------------------------------------------------------
# Instance data: subscripts, nesting and cycles
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["get_value", "get_length"])
def test_an_index_that_empties_the_subscript_list_reads_nothing_freed(method):
    out = run_isolated(f"""
        import gc
        subs = []
        class Emptying:
            def __index__(self):
                subs.clear()
                gc.collect()
                return 1
        class One:
            def __index__(self):
                return 0
        subs.extend([Emptying(), One()])
        data = InstanceData({{"a": [[1, 2], [3, 4, 5]]}}, {{}}, ["a"])
        args = ("a", subs) if "{method}" == "get_value" else ("a", subs[:1], 0)
        print(outcome(lambda: data.{method}(*args)))
    """)
    assert out == ["3"]


def test_lengths_of_very_deep_and_self_holding_values():
    out = run_isolated("""
        import numpy as np
        deep = [7, 8]
        for _ in range(300_000):
            deep = [deep]
        self_list = []
        self_list.append(self_list)
        self_array = np.empty(1, dtype=object)
        self_array[0] = self_array
        loop = []
        loop.append([loop])
        values = {"deep": deep, "self_list": self_list, "self_array": self_array, "two_lists": [loop, loop]}
        data = InstanceData(values, {}, list(values))
        for name, axis in [("deep", 300_000), ("deep", 0), ("deep", 300_001),
                           ("self_list", 5), ("self_list", 10**6), ("self_array", 5),
                           ("two_lists", 5), ("two_lists", 10**6), ("two_lists", 3)]:
            print(outcome(lambda: data.get_length(name, (), axis)))
    """)
    holds_itself = "SubstituteError: The value of placeholder `{}` at subscripts () contains itself, so it has no length along axis {}."
    assert out == [
        "2", "1", "SubstituteError: Placeholder `deep` at subscripts () has no axis 300001 of a single length "
        "(the value has fewer axes, or its rows differ in length).",
        holds_itself.format("self_list", 5), holds_itself.format("self_list", 10**6),
        holds_itself.format("self_array", 5), holds_itself.format("two_lists", 5),
        holds_itself.format("two_lists", 10**6), "1",
    ]


def test_shared_rows_are_no_cycle():
    row = [1, 2]
    data = InstanceData({"a": [row, row, [row, row][0]]}, {}, ["a"])
    assert data.get_length("a", (), 1) == 2


def test_a_self_holding_value_through_compile_model_is_an_error_not_a_crash():
    out = run_isolated("""
        import zentara as zt
        from zentara_transpiler.core.compile.compile import compile_model
        a = []
        a.append(a)
        p = zt.Placeholder("p", ndim=10**6)
        x = zt.BinaryVar("x", shape=(2,))
        problem = zt.Problem("cycle")
        problem += p.len_at(10**6 - 1) * x[0]
        print(outcome(lambda: compile_model(problem, {"p": a})))
    """)
    assert out[0].startswith("SubstituteError: In objective: The value of placeholder `p`")


# ---------------------------------------------------------------------------
# Objects made without their initialiser
# ---------------------------------------------------------------------------

HALF_MADE_CALLS = {
    "coeff": "lambda: s.coeff",
    "constant": "lambda: s.constant",
    "order": "lambda: s.order",
    "set coeff": "lambda: setattr(s, 'coeff', {})",
    "add": "lambda: s.add(SubstitutedExpression({}, 1))",
    "added": "lambda: SubstitutedExpression({}, 1).add(s)",
    "mul": "lambda: s.mul(SubstitutedExpression({}, 1))",
    "power": "lambda: s.power(2)",
    "repr": "lambda: repr(s)",
    "eq": "lambda: s == SubstitutedExpression({}, 1)",
    "eq reflected": "lambda: SubstitutedExpression({}, 1) == s",
    "get_value": "lambda: d.get_value('a', ())",
    "get_length": "lambda: d.get_length('a', (), 0)",
    "instance": "lambda: d.instance",
    "set indices": "lambda: setattr(d, 'indices', {})",
}


def test_every_method_of_a_half_made_companion_raises():
    calls = ", ".join(HALF_MADE_CALLS.values())
    out = run_isolated(f"""
        s = SubstitutedExpression.__new__(SubstitutedExpression)
        d = InstanceData.__new__(InstanceData)
        for call in [{calls}]:
            print(outcome(call))
    """)
    assert len(out) == len(HALF_MADE_CALLS)
    for (what, _), line in zip(HALF_MADE_CALLS.items(), out):
        assert line.startswith("ValueError: ") and "not initialized" in line, (what, line)


def test_a_node_returning_a_half_made_polynomial_is_refused():
    out = run_isolated("""
        from zentara_transpiler.core.substitute.substitutable_expr.expression import MultipleOperator, MultipleOpeKind, Number
        from zentara_transpiler.core.var_registry import VarRegistry

        class Hollow(Number):
            def substitute(self, var_map, instance_data):
                return SubstitutedExpression.__new__(SubstitutedExpression)

        tree = MultipleOperator([Hollow(1), Number(2)], kind=MultipleOpeKind.ADD)
        print(outcome(lambda: tree.substitute(VarRegistry({}, 0, {}), InstanceData({}, {}, []))))
        print(outcome(lambda: tree.substitute(VarRegistry({}, 0, {}), InstanceData.__new__(InstanceData))))
    """)
    assert len(out) == 2 and all(line.startswith("ValueError: ") and "not initialized" in line for line in out), out


# ---------------------------------------------------------------------------
# Iteration of subscriptable nodes
# ---------------------------------------------------------------------------


def test_subscriptable_nodes_are_not_iterable():
    # Each use used to loop forever, making ever deeper subscripts.
    out = run_isolated("""
        from zentara_transpiler.core.substitute.substitutable_expr.expression import MultipleOperator, MultipleOpeKind, Number
        from zentara_transpiler.core.substitute.substitutable_expr.variable import Placeholder, Subscript
        from zentara_transpiler.core.var_registry import VarRegistry

        p = Placeholder("p", 1)
        s = Subscript(Placeholder("q", 2), [Number(0)])
        for node in (p, s):
            print(outcome(lambda: list(node)))
            print(outcome(lambda: 3 in node))
        operands = MultipleOperator(p, kind=MultipleOpeKind.ADD)
        print(outcome(lambda: operands.substitute(VarRegistry({}, 0, {}), InstanceData({"p": [1]}, {}, ["p"]))))
    """, timeout=60)
    assert out == [
        "TypeError: 'Placeholder' object is not iterable", "TypeError: argument of type 'Placeholder' is not iterable",
        "TypeError: 'Subscript' object is not iterable", "TypeError: argument of type 'Subscript' is not iterable",
        "TypeError: 'Placeholder' object is not iterable",
    ]


# ---------------------------------------------------------------------------
# Monomial keys of any numbering
# ---------------------------------------------------------------------------

SPREAD = 20_000
rng = np.random.default_rng(7)
NUMBERINGS = {
    "dense": list(range(SPREAD)),
    "shifted": [i << 24 for i in range(SPREAD)],
    "strided": [i * 4096 for i in range(SPREAD)],
    "high bits": [i << 48 for i in range(SPREAD)],
    "random": [int(v) for v in rng.choice(2**62, SPREAD, replace=False)],
}


@pytest.mark.parametrize("indices", NUMBERINGS.values(), ids=NUMBERINGS.keys())
def test_monomials_of_any_numbering_keep_apart_and_merge(indices):
    half = len(indices) // 2
    pairs = list(zip(indices[:half], reversed(indices[half:])))
    poly = SubstitutedExpression({(i,): 2 for i in indices} | {pair: 1 for pair in pairs}, 0)
    poly.add(SubstitutedExpression({(i,): 1 for i in indices[::2]} | {(b, a): 1 for a, b in pairs}, 0))
    expected = {(i,): 3 if k % 2 == 0 else 2 for k, i in enumerate(indices)}
    expected |= {tuple(sorted(pair)): 2 for pair in pairs}
    assert poly.coeff == expected


# ---------------------------------------------------------------------------
# Numbers at the ends of the 64-bit range
# ---------------------------------------------------------------------------


EXTREMES = {
    "a subscript far past an array's end": ("""
        v, w = zt.Placeholder("v", ndim=1), zt.Placeholder("w", ndim=1)
        problem = zt.Problem("far")
        problem += v[w[0]] * zt.BinaryVar("x")
        print(outcome(lambda: compile_model(problem, {"v": np.arange(3.0), "w": np.array([2**62])})))
    """, "SubstituteError: In objective: Subscripts (4611686018427387904,) are out of range for placeholder `v`: "
         "axis 0 has length 3."),
    "bounds whose span is the most negative integer": ("""
        problem = zt.Problem("span")
        problem += zt.IntegerVar("k", lower_bound=0, upper_bound=-2**63)
        print(transpile_as_pubo(compile_model(problem, {})).binary_encoder["k"].encoded_int)
    """, "{0: ({(1,): -9223372036854775808}, 0)}"),
    # The most negative int64 is no number a double holds exactly, so the norm is numpy's reading
    # of the values, whose abs() leaves that int as it is.
    "a coefficient that is the most negative integer": ("""
        from zentara_transpiler.core.pubo.integer_coding import BinaryModel
        model = BinaryModel({(0,): -2**63, (1,): 3}, 1)
        values = np.array([-2**63, 3])
        print(model.normalize() == float(np.max(np.abs(values))), list(model.coeff.values()) == list(values / 3.0))
    """, "True True"),
}


@pytest.mark.parametrize("code, expected", EXTREMES.values(), ids=EXTREMES.keys())
def test_numbers_at_the_ends_of_the_64_bit_range(code, expected):
    """No step of the native arithmetic overflows (the sanitizer build stops at one): the result is
    what the interpreter's arithmetic gives."""
    out = run_isolated("""
        import numpy as np
        import zentara as zt
        from zentara_transpiler.core.compile.compile import compile_model
        from zentara_transpiler.core.pubo.as_pubo import transpile_as_pubo
    """, code)
    assert out == [expected]


# ---------------------------------------------------------------------------
# Deep trees under a raised recursion limit
# ---------------------------------------------------------------------------


def test_a_deep_sum_under_a_raised_recursion_limit_never_overflows_the_stack():
    # Each stage either finishes or raises RecursionError; none may run off
    # the end of the C stack because the interpreter's limit allows it.
    out = run_isolated("""
        import threading
        sys.setrecursionlimit(10**6)
        import zentara as zt
        from zentara_transpiler.core.compile.compile import compile_model
        from zentara_transpiler.core.compile.make_substitutable import convert_problem_to_substutitable

        x = zt.BinaryVar("x", shape=(20_000,))
        total = x[0]
        for i in range(1, 20_000):
            total = total + x[i]
        problem = zt.Problem("deep")
        problem += total
        lowered = convert_problem_to_substutitable(problem)

        def stages():
            for stage in (lambda: len(compile_model(problem, {}).objective.coeff), lambda: len(str(lowered.objective)),
                          lambda: len(lowered.objective.extract(lambda n: True))):
                print(outcome(stage).split(" (")[0])

        stages()
        threading.stack_size(1 << 20)  # a thread with a small stack
        worker = threading.Thread(target=stages)
        worker.start()
        worker.join()
    """)
    assert len(out) == 6
    assert all(line.isdigit() or line.startswith("RecursionError: maximum recursion depth exceeded") for line in out), out


# ---------------------------------------------------------------------------
# Allocation failures
# ---------------------------------------------------------------------------


# Builds with assertions on (the sanitizer run) stop in pybind11's own object
# wrappers, which assert that a failed allocation left no error set; the
# release build, which users run, raises MemoryError there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="pybind11 asserts on allocation failures in builds with assertions")
def test_every_allocation_failure_is_a_memory_error():
    # Fails one allocation at a time, at every position an operation reaches:
    # each run either succeeds or raises MemoryError, never another error's text.
    #
    # A full collection before each run empties the interpreter's free lists,
    # so that the small objects of the package's own calls (keyword tuples,
    # floats, dicts) are really allocated. Pairs go back on their free list:
    # CPython 3.11's dict iterator frees itself untracked, and crashes, when
    # the pair it preallocates cannot be had. numpy's own faults under a failed
    # allocation are no MemoryError either and are told apart by their text:
    # ufuncs and boolean indexing that return NULL with no error set (the
    # interpreter and this package report those as SystemError). Negating a
    # numpy float writes into a result it failed to allocate and crashes, so
    # the squared-penalty relaxation, which negates, is left out.
    out = run_isolated("""
        import gc, re
        import _testcapi
        import dimod
        import numpy as np
        import zentara as zt
        from zentara_transpiler.core.compile.compile import compile_model
        from zentara_transpiler.core.compile.make_substitutable import convert_problem_to_substutitable
        from zentara_transpiler.core.decode.evaluate import evaluate
        from zentara_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
        from zentara_transpiler.core.pubo.as_pubo import transpile_as_pubo

        d = zt.Placeholder("d", ndim=2)
        n = d.len_at(0)
        x = zt.BinaryVar("x", shape=(n, n))
        q = zt.IntegerVar("q", shape=(2,), lower_bound=0, upper_bound=3)
        i, t = zt.Element("i", n), zt.Element("t", n)
        problem = zt.Problem("tsp")
        problem += zt.sum(i, zt.sum(t, d[i, t] * x[i, t] * x[i, (t + 1) % n])) + q[0] - q[1]
        problem += zt.Constraint("one", zt.sum(i, x[i, t]) == 1, forall=t)
        problem += zt.Constraint("cap", q[0] + q[1] + x[0, 0] <= 3)
        problem += zt.CustomPenaltyTerm("pair", x[0, 0] * x[1, 1])
        instance = {"d": np.arange(9.0).reshape(3, 3)}
        compiled = compile_model(problem, instance)
        builder = transpile_as_dimod_cqm(compiled)
        labels = list(builder.get_model().variables)
        chosen = np.zeros((3, len(labels)), dtype=np.int64)
        chosen[1, 0], chosen[2, 3] = 1, 2
        samples = dimod.SampleSet.from_samples((chosen, labels), dimod.INTEGER, energy=[0.0, 1.0, 2.0],
                                               is_feasible=np.array([True, False, False]))
        data = InstanceData({"a": [[1, 2], [3, 4]], "b": np.arange(6).reshape(2, 3)}, {}, ["a", "b"])
        poly = SubstitutedExpression({(k,): k * 1.5 for k in range(12)}, 1)
        operations = {
            "compile": lambda: compile_model(problem, instance),
            "lower": lambda: convert_problem_to_substutitable(problem),
            "pubo": lambda: transpile_as_pubo(compiled),
            "cqm": lambda: transpile_as_dimod_cqm(compiled),
            "get_model": lambda: builder.get_model({"pair": 2.0}),
            "decode": lambda: builder.decode_from_cqm_result(samples),
            "evaluate": lambda: evaluate([{0: 1, 3: 1}, {}], compiled),
            "coeff": lambda: SubstitutedExpression({(k,): k * 1.5 for k in range(12)}, 2).coeff,
            "keywords": lambda: SubstitutedExpression(coeff={(1,): 2}, constant=1),
            "arithmetic": lambda: SubstitutedExpression({(1,): 2}, 1).add(poly),
            "repr": lambda: repr(poly),
            "get_value": lambda: data.get_value("a", [1, 0]),
            "get_length": lambda: data.get_length("b", (), 1),
        }
        numpy_fault = re.compile(r"SystemError: (<ufunc '\\w+'> returned NULL without setting an exception"
                                 r"|error return without exception set)")
        for name, operation in operations.items():
            operation()
            others, clean, k = set(), 0, 0
            while clean < 30:
                gc.collect()
                pairs = [(j, j) for j in range(2000)]
                del pairs
                _testcapi.set_nomemory(k, k + 1)
                try:
                    operation()
                    failed = None
                except MemoryError:
                    failed = "MemoryError"
                except BaseException as e:
                    failed = f"{type(e).__name__}: {e}"
                finally:
                    _testcapi.remove_mem_hooks()
                clean = clean + 1 if failed is None else 0
                if failed not in (None, "MemoryError") and not numpy_fault.fullmatch(failed):
                    others.add(failed[:200])
                k += 1
            print(name, k > 30, sorted(others))
    """, timeout=900)
    assert out == [f"{name} True []" for name in
                   ["compile", "lower", "pubo", "cqm", "get_model", "decode", "evaluate", "coeff", "keywords",
                    "arithmetic", "repr", "get_value", "get_length"]]
