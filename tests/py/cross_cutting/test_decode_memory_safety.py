"""Evaluation and decoding keep nothing borrowed across Python code.

Python code runs inside the native loops of compute_value, evaluate and decode_from_cqm_result
wherever a value is not a plain number (a sample key's comparison, a coefficient's arithmetic), in a
signal handler that returns without raising, in a finaliser run by the garbage collector, and in
another thread while any of these runs. Each case here changes what the loop reads at such a point;
it runs in a child interpreter, so that a crash fails one test instead of ending the run.
"""


import pytest
from helpers import rounds, run_in_child

PRELUDE = """
import gc, signal, sys, threading
from fractions import Fraction
import numpy as np
import zentara as zt
from zentara_transpiler.core.substitute import SubstitutedExpression as SE
from zentara_transpiler.core.decode.compute_value import compute_value
from zentara_transpiler.core.decode import evaluate as ev
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.dimod import as_dimod

class Plain:
    '''A polynomial of plain attributes: what the interpreter's own loop reads.'''
    def __init__(self, coeff, constant):
        self.coeff, self.constant = coeff, constant

def stepwise(sample, poly):
    result = poly.constant
    for keys, coeff in poly.coeff.items():
        term = 1.0
        for i in keys:
            term = term * sample.get(i, 0)
        result = result + coeff * term
    return result

def outcome(call):
    try:
        value = call()
        return repr(value) if not isinstance(value, float) else value.hex()
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

def instance(n=6, weight=0.5):
    x = zt.BinaryVar("x", shape=(n, n))
    i, j = zt.Element("i", n), zt.Element("j", n)
    problem = zt.Problem("grid")
    problem += zt.sum(i, zt.sum(j, (i + weight) * x[i, j] * x[j, i]))
    problem += zt.Constraint("rows", zt.sum(j, (j + weight) * x[i, j]) == 1, forall=i)
    problem += zt.Constraint("cols", zt.sum(i, x[i, j]) <= 1, forall=j)
    problem += zt.CustomPenaltyTerm("diag", zt.sum(i, x[i, i]))
    return compile_model(problem, {})
"""


def run_isolated(*parts, timeout=600):
    """Runs the code `parts` after PRELUDE in a fresh interpreter and returns its output lines."""
    return run_in_child(PRELUDE, *parts, timeout=timeout)


# ---------------------------------------------------------------------------
# A sample key's comparison changes what compute_value walks
# ---------------------------------------------------------------------------

# What the comparison does to `target` (the polynomial) or `sample`; each is done once.
MUTATIONS = {
    "reassign coeff": "target.coeff = {(0,): 2.0}",
    "grow coeff in place": "target.coeff[(99, 98)] = 1.0",
    "clear coeff in place": "target.coeff.clear()",
    "clear the sample": "sample.clear()",
    "reassign coeff and add": "target.coeff = {(k,): 0.25 for k in range(300)}; target.coeff[(1,)] = 3",
}


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("sample_size", ["small", "large"])
def test_a_comparison_that_changes_the_polynomial_or_sample(mutation, sample_size):
    # The held dict is walked as the interpreter walks it: the same result or the same error. A large
    # sample is looked up per factor, a small one read whole (the comparison then runs for keys of
    # the held dict that are not ints).
    out = run_isolated(f"""
        def run(make):
            fired = []
            class Key:
                def __init__(self, index):
                    self.index = index
                def __hash__(self):
                    return hash(self.index)
                def __eq__(self, other):
                    if not fired:
                        fired.append(1)
                        {MUTATIONS[mutation]}
                        gc.collect()
                    return False
            coeff = {{(k,): 0.5 + k for k in range(40)}}
            coeff[(Fraction(3),)] = 1.5  # looked up through the dict even when the sample is read whole
            coeff[(5, 7)] = Fraction(1, 3)
            target, sample = make(coeff)
            sample.update({{k: 1.5 for k in range(41) if k != 3}})
            sample[Key(3)] = 9.0
            if "{sample_size}" == "large":
                sample.update({{1000 + k: 1 for k in range(400)}})
            return target, sample

        def make_native(coeff):
            p = SE({{}}, 1)
            p.coeff.update(coeff)  # the dict Python holds, keys the constructor would refuse included
            return p, {{}}
        p, s = run(make_native)
        got = outcome(lambda: compute_value(s, p))
        q, t = run(lambda coeff: (Plain(dict(coeff), 1), {{}}))
        want = outcome(lambda: stepwise(t, q))
        print(got == want, got, want)
    """)
    assert out[0].startswith("True"), out


def test_a_comparison_that_changes_native_terms_reads_them_as_they_were():
    out = run_isolated("""
        fired = []
        class Key:
            def __hash__(self):
                return hash(3)
            def __eq__(self, other):
                if not fired:
                    fired.append(1)
                    for k in range(200):
                        p.add(SE({(k + 100,): 1.0}, 0))
                    p.mul(SE({(7,): 2.0}, 1))
                    gc.collect()
                return False
        p = SE({(k,): 0.5 + k for k in range(40)}, 1)
        copy = Plain(dict(SE({(k,): 0.5 + k for k in range(40)}, 1).coeff), 1)
        sample = {k: 1.5 for k in range(41) if k != 3} | {Key(): 2.0} | {1000 + k: 1 for k in range(400)}
        got = compute_value(sample, p)
        print(got == stepwise(sample, copy), len(fired), len(p.coeff) > 40)
    """)
    assert out == ["True 1 True"]


# ---------------------------------------------------------------------------
# Signal handlers that return without raising
# ---------------------------------------------------------------------------

HANDLER = """
def start(handler, interval=0.002):
    calls = [0]
    def counted(*_):
        # A few changes per run: a handler slower than the timer would run back to back forever.
        calls[0] += 1
        if calls[0] <= 6:
            handler(calls[0])
    signal.signal(signal.SIGALRM, counted)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
def stop():
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
"""


@pytest.mark.parametrize("change", [
    "p.coeff = {(0,): 1.0}",
    "p.coeff = {(k,): Fraction(1, k + 1) for k in range(50)}",
    "p.add(SE({(k % 97,): 1.0 for k in range(500)}, 0))",
    "p.coeff.clear() if held else None",
])
@pytest.mark.parametrize("held", [False, True])
def test_a_signal_handler_that_changes_the_polynomial_mid_walk(change, held):
    out = run_isolated(HANDLER, f"""
        held = {held}
        errors = set()
        for round in range({rounds(4, 2)}):  # odd rounds read a small sample, even ones a large one
            p = SE({{(k % 1000, k % 997): 0.5 for k in range(300_000)}}, 1)
            if held:
                p.coeff
            sample = {{k: 1.0 for k in range(1000)}} if round % 2 else {{k: 1.0 for k in range(100_000, 300_000)}}
            def handler(call):
                {change}
                if call == 1:
                    gc.collect()
            start(handler)
            try:
                for _ in range(3):
                    value = compute_value(sample, p)
                    assert isinstance(value, float), value
            except RuntimeError as e:
                errors.add(str(e))  # the held dict changed size under the walk, as Python's loop reports
            finally:
                stop()
        print("done", sorted(errors))
    """)
    assert out[0].startswith("done"), out
    assert out[0] in ("done []", "done ['dictionary changed size during iteration']"), out


@pytest.mark.parametrize("samples", ["list", "iterator"])
def test_a_signal_handler_that_changes_the_instance_during_evaluate(samples):
    out = run_isolated(HANDLER, f"""
        compiled = instance(12)
        rng = np.random.default_rng(1)
        sample_list = [dict(enumerate(rng.integers(0, 2, compiled.var_map.var_num).tolist())) for _ in range(3000)]
        def handler(call):
            rows = compiled.constraint["rows"]
            rows[(0,)] = SE({{(k,): Fraction(1, 3) for k in range(20)}}, 0.5)
            rows[(1,)].coeff = {{(2,): 1.0}}
            compiled.objective.add(SE({{(5, 6): 1.0}}, 0))
            compiled.penalty["diag"] = {{}}
            sample_list[call % len(sample_list)].clear()
            if call == 1:
                gc.collect()
        start(handler)
        try:
            for _ in range({rounds(4, 2)}):
                result = ev.evaluate(sample_list if "{samples}" == "list" else iter(sample_list), compiled)
                assert len(result.objective) == len(sample_list)
        finally:
            stop()
        print("done")
    """)
    assert out == ["done"]


# ---------------------------------------------------------------------------
# A second thread, switching in while Fraction arithmetic runs
# ---------------------------------------------------------------------------

def test_a_thread_changes_polynomials_while_fractions_are_evaluated():
    out = run_isolated("""
        sys.setswitchinterval(1e-6)
        p = SE({(k, k + 1): Fraction(k + 1, 7) for k in range(400)}, Fraction(1, 2))
        q = SE({(k,): Fraction(1, k + 2) for k in range(400)}, 0)
        q.coeff  # held
        sample = {k: 1 for k in range(401)}
        stop = threading.Event()
        def churn():
            k = 0
            while not stop.is_set():
                k += 1
                p.coeff = {(k % 50,): Fraction(k, 3)} if k % 2 else {(j, j + 1): Fraction(j, 5) for j in range(300)}
                q.coeff = {(j,): Fraction(j, 9) for j in range(k % 400)}
                p.add(SE({(k % 40,): Fraction(1, 2)}, 0))
        thread = threading.Thread(target=churn)
        thread.start()
        try:
            for _ in range(300):
                for poly in (p, q):
                    try:
                        value = compute_value(sample, poly)
                    except RuntimeError as e:  # a held dict changed size under the walk, as Python's loop reports
                        assert str(e) == "dictionary changed size during iteration", e
                    else:
                        assert isinstance(value, (float, Fraction)), value
        finally:
            stop.set()
            thread.join()
        print("done")
    """)
    assert out == ["done"]


def test_a_thread_changes_the_instance_while_evaluate_runs():
    out = run_isolated("""
        sys.setswitchinterval(1e-6)
        compiled = instance(8)
        rows = compiled.constraint["rows"]
        rows[(0,)] = SE({(k,): Fraction(1, k + 1) for k in range(30)}, 0)  # every sample runs Python arithmetic
        rng = np.random.default_rng(2)
        samples = [dict(enumerate(rng.integers(0, 2, compiled.var_map.var_num).tolist())) for _ in range(200)]
        stop = threading.Event()
        def churn():
            k = 0
            while not stop.is_set():
                k += 1
                rows[(k % 8,)] = SE({(j,): Fraction(j, 3) for j in range(k % 20)}, 1) if k % 3 else SE({(1,): 1.0}, 0)
                compiled.objective.coeff = {(k % 64,): 1.0}
                samples[k % 200] = {j: 1 for j in range(k % 64)}
        thread = threading.Thread(target=churn)
        thread.start()
        try:
            for round in range(ROUNDS):
                ev.evaluate(samples if round % 2 else iter(samples), compiled)
        except RuntimeError as e:
            assert "changed size during iteration" in str(e), e
        finally:
            stop.set()
            thread.join()
        print("done")
    """.replace("ROUNDS", str(rounds(20, 6))))
    assert out == ["done"]


# ---------------------------------------------------------------------------
# Decoding sample sets
# ---------------------------------------------------------------------------

DECODE = """
import dimod
builder = as_dimod.transpile_as_dimod_cqm(instance(6))
labels = list(builder._model.variables)
rng = np.random.default_rng(3)
array = rng.integers(0, 2, size=(3000, len(labels))).astype(np.int8)
def sampleset(feasible_share=0.0):
    return dimod.SampleSet.from_samples((array, labels), "BINARY", energy=np.zeros(len(array)),
                                        is_feasible=rng.random(len(array)) < feasible_share, sort_labels=False)
def violations(result):
    return {k: [float(v) for v in vs] for k, vs in result.evaluation.constraint_violations.items()}
"""


def test_a_rebound_numpy_whose_mask_is_resized_by_a_finaliser():
    # The mask of stored entries is copied before any other Python code runs: the collector may run a
    # finaliser at any allocation, and here it resizes the array that the rebound numpy handed out.
    out = run_isolated(DECODE, """
        samples = sampleset(0.3)
        expected = violations(builder.decode_from_cqm_result(samples))
        mask = None
        class Garbage:
            def __del__(self):
                mask.resize((0,), refcheck=False)
        class Compared:
            def __init__(self, array):
                self.array = array
            def __and__(self, known):
                global mask
                mask = np.ascontiguousarray(self.array & known)
                garbage = Garbage()
                garbage.cycle = garbage  # freed by the next collection
                return mask
        class Numpy:
            def __getattr__(self, name):
                return getattr(np, name)
            def not_equal(self, a, b):
                return Compared(np.not_equal(a, b))
        as_dimod.np = Numpy()
        gc.set_threshold(1)
        result = builder.decode_from_cqm_result(samples)
        gc.set_threshold(700)
        print(violations(result) == expected)
    """)
    assert out == ["True"]


def test_a_thread_changes_the_instance_while_infeasible_samples_are_decoded():
    out = run_isolated(DECODE, """
        sys.setswitchinterval(1e-6)
        samples = sampleset(0.2)
        compiled = builder.compiled_problem
        rows = compiled.constraint["rows"]
        stop = threading.Event()
        def churn():
            k = 0
            while not stop.is_set():
                k += 1
                rows[(k % 6,)] = SE({(j,): Fraction(j, 3) for j in range(k % 30)}, 1) if k % 2 else SE({(3,): 1.0}, 0)
                compiled.var_map.var_map["x"][(0, k % 6)] = k % 36
        thread = threading.Thread(target=churn)
        thread.start()
        try:
            for _ in range(3):
                builder.decode_from_cqm_result(samples)
        except (RuntimeError, KeyError) as e:
            print("raised", type(e).__name__)
        finally:
            stop.set()
            thread.join()
        print("done")
    """)
    assert out[-1] == "done"


def test_a_signal_handler_that_changes_the_instance_during_decoding():
    out = run_isolated(HANDLER, DECODE, """
        samples = sampleset(0.0)
        compiled = builder.compiled_problem
        def handler(call):
            compiled.constraint["rows"][(1,)] = SE({(2,): Fraction(1, 3)}, 0)
            compiled.constraint["cols"][(0,)].coeff = {(4,): 1.0}
            compiled.var_map.var_map["x"].pop((0, 0), None)
            if call == 1:
                gc.collect()
        start(handler)
        try:
            for _ in range(8):
                try:
                    builder.decode_from_cqm_result(samples)
                except KeyError:
                    pass  # an entry of the sample that the registry no longer has
        finally:
            stop()
        print("done")
    """)
    assert out == ["done"]


@pytest.mark.parametrize("process", range(6))
def test_the_first_native_reading_of_a_process_while_a_thread_replaces_rows(process):
    # Loading a cache releases the GIL while it runs: the caches are loaded at import, so the first
    # reading of a process (here the decoding's, which reads the rows alone) holds no borrowed row
    # while another thread may free it.
    out = run_isolated(DECODE, f"""
        samples = sampleset(0.0)
        rows = builder.compiled_problem.constraint["rows"]
        stop = threading.Event()
        def churn():
            k = 0
            while not stop.is_set():
                k += 1
                rows[(k % 6,)] = SE({{(k % 36,): 2.0}}, {process})
        sys.setswitchinterval(1e-6)
        thread = threading.Thread(target=churn)
        thread.start()
        try:
            result = builder.decode_from_cqm_result(samples)
        finally:
            stop.set()
            thread.join()
        print(len(result.evaluation.constraint_violations["rows"]))
    """)
    assert out == ["3000"]
