"""The native polynomial while Python code runs in the middle of its loops.

Coefficients that are not native numbers run Python code in their arithmetic,
comparison and text; a second thread runs while that code lets it; finalizers
and `gc.callbacks` run whenever the cyclic collector does. None of it may make
a native loop read freed memory, and an operation's result is that of its
operands as they were: each case runs in a child interpreter, so a crash fails
its test instead of the run.
"""


import pytest
from helpers import rounds, run_in_child

PRELUDE = """
import gc, sys, threading
from fractions import Fraction
from zentara_transpiler.core.substitute import SubstitutedExpression as SE


def val(x):
    return x.v if isinstance(x, Meddler) else x


def canon(p):
    return [(k, val(v)) for k, v in p.coeff.items()], val(p.constant)


class Meddler:
    # A number whose arithmetic, comparison and text first run `Meddler.meddle`
    # (at most `Meddler.budget` times, when that is set).
    meddle = None
    budget = None

    def __init__(self, v):
        self.v = v

    running = False

    def _run(self):
        if Meddler.meddle is not None and not Meddler.running and Meddler.budget != 0:
            if Meddler.budget is not None:
                Meddler.budget -= 1
            Meddler.running = True  # not again from inside itself
            try:
                Meddler.meddle()
            finally:
                Meddler.running = False

    def __float__(self):
        return float(self.v)

    def __add__(self, o):
        self._run()
        return Meddler(self.v + val(o))

    __radd__ = __add__

    def __mul__(self, o):
        self._run()
        return Meddler(self.v * val(o))

    __rmul__ = __mul__

    def __sub__(self, o):
        self._run()
        return Meddler(self.v - val(o))

    def __rsub__(self, o):
        self._run()
        return Meddler(val(o) - self.v)

    def __neg__(self):
        self._run()
        return Meddler(-self.v)

    def __eq__(self, o):
        self._run()
        return self.v == val(o)

    def __hash__(self):
        return hash(self.v)

    def __repr__(self):
        self._run()
        return f"M({self.v})"
"""


def run_isolated(*parts, timeout=600):
    """Runs the code `parts` after PRELUDE in a fresh interpreter and returns its output lines."""
    return run_in_child(PRELUDE, *parts, timeout=timeout)


# ---------------------------------------------------------------------------
# Arithmetic whose coefficients change the operands
# ---------------------------------------------------------------------------

OPERATIONS = {
    "add": "p.add(q)",
    "add itself": "p.add(p)",
    "mul": "p.mul(q)",
    "mul itself": "p.mul(p)",
    "mul by a constant": "p.mul(SE({}, Meddler(3)))",
    "mul by a native constant": "p.mul(SE({}, 3))",
    "power": "p.power(2)",
    "power of three": "p.power(3)",
}

# What a coefficient's arithmetic does to the operands while the operation runs.
MEDDLES = {
    "empty the target": "p.coeff = {}",
    "grow the target": "p.coeff = {(k,): 1 for k in range(1000, 3000)}",
    "grow the other": "q.coeff = {(k,): 1 for k in range(1000, 3000)}",
    "add into the target": "p.add(BIG)",
    "add into the other": "q.add(BIG)",
    "set the constants": "p.constant = 11; q.constant = 13",
}


@pytest.mark.parametrize("meddle", MEDDLES)
@pytest.mark.parametrize("held", [False, True], ids=["native terms", "dict held"])
def test_arithmetic_gives_the_result_of_its_operands_as_they_were(meddle, held):
    # One child per meddle runs every operation: with each one, once with the
    # coefficients quiet (the expected result) and once meddling.
    out = run_isolated(f"""
        BIG = SE({{(k, 5000): 1 for k in range(2000)}}, 0)

        def operands():
            p = SE({{(k,): Meddler(k) for k in range(40)}} | {{(7, k): 2 for k in range(9)}}, 1)
            q = SE({{(39,): 1, (3,): Meddler(2), (200,): 3, (7, 2): Meddler(5)}}, Meddler(2))
            if {held}:
                p.coeff, q.coeff
            return p, q

        def meddle():
            {MEDDLES[meddle]}

        for name, op in {OPERATIONS!r}.items():
            Meddler.meddle = None
            p, q = operands()
            exec(op)
            expected = canon(p)
            p, q = operands()
            # A few times is enough to change the operands inside the loop;
            # every time would make the larger operations crawl.
            Meddler.meddle, Meddler.budget = meddle, 4
            exec(op)
            Meddler.meddle = None
            print(name, canon(p) == expected)
    """)
    assert out == [f"{name} True" for name in OPERATIONS]


def test_the_reported_reproducer():
    out = run_isolated("""
        class Evil:
            def __float__(self): return 1.0
            def __add__(self, o): p.coeff = {}; return 1
            __radd__ = __add__
        p = SE({(k,): 0 for k in range(40)}, 0)
        p.coeff = {**{(k,): 0 for k in range(39)}, (39,): Evil()}
        p.add(SE({(39,): 1}, 0))
        print(p.coeff == {**{(k,): 0 for k in range(39)}, (39,): 1})
    """)
    assert out == ["True"]


def test_compiled_instances_merge_with_coefficients_that_change_them():
    # Instance data of a custom number type reach the rows; merging rows adds
    # them, and their addition replaces the rows of the target.
    out = run_isolated("""
        import zentara as zt
        from zentara_transpiler.core.compile.compile import compile_model

        c = zt.Placeholder("c", ndim=1)
        x = zt.BinaryVar("x", shape=(c.len_at(0),))
        i = zt.Element("i", c.len_at(0))
        problem = zt.Problem("merge")
        problem += zt.sum(i, c[i] * x[i])
        problem += zt.Constraint("row", c[i] * x[i] + x[0] <= 4, forall=i)

        def compiled():
            return compile_model(problem, {"c": [Meddler(k + 1) for k in range(30)]})

        def snapshot(ci):
            rows = {f: canon(r) for f, r in ci.constraint["row"].items()}
            return canon(ci.objective), rows

        Meddler.meddle = None
        target = compiled()
        target.add(compiled())
        expected = snapshot(target)

        target, source = compiled(), compiled()
        def meddle():
            # Once, in the first sum (the objective's): both objectives replaced.
            Meddler.meddle = None
            target.objective.coeff = {(k,): 1 for k in range(500, 900)}
            source.objective.coeff = {}
        Meddler.meddle = meddle
        target.add(source)
        print(snapshot(target) == expected)
    """)
    assert out == ["True"]


# ---------------------------------------------------------------------------
# A second thread
# ---------------------------------------------------------------------------

THREADED = {
    # operation, the operand the other thread reassigns
    "add, other reassigned": ("p.add(q)", "q"),
    "add, target reassigned": ("p.add(q)", "p"),
    "mul, other reassigned": ("p.mul(q)", "q"),
    "power, target reassigned": ("p.power(2)", "p"),
}


@pytest.mark.parametrize("case", THREADED)
def test_a_thread_reassigning_an_operand_during_fraction_arithmetic(case):
    op, victim = THREADED[case]
    out = run_isolated(f"""
        sys.setswitchinterval(1e-6)
        P0 = {{(k,): Fraction(1, k + 1) for k in range(40)}}
        Q0 = {{(k,): Fraction(k, 7) for k in range(20, 50)}}
        STATES = [{{(k,): Fraction(1, k + 3) for k in range(10, 60)}}, {{(k, 1): Fraction(k) for k in range(30)}}]

        def fresh(p_terms=P0, q_terms=Q0):
            return SE(dict(p_terms), Fraction(1, 3)), SE(dict(q_terms), Fraction(2, 3))

        def result(p_terms=P0, q_terms=Q0):
            p, q = fresh(p_terms, q_terms)
            {op}
            return canon(p)[0]

        # The results the operation may give: of the operands as they were when
        # it started, whichever state the thread had left; or, for the target,
        # the state the thread wrote after it.
        allowed = [result()]
        for s in STATES:
            allowed.append(result(**{{"{victim}_terms": s}}))
            if "{victim}" == "p":
                allowed.append(list(s.items()))

        stop = False
        def flip():
            while not stop:
                for s in STATES:
                    {victim}.coeff = dict(s)

        p, q = fresh()
        t = threading.Thread(target=flip)
        t.start()
        bad = 0
        try:
            for _ in range({rounds(150, 50)}):
                p, q = fresh()
                {op}
                bad += canon(p)[0] not in allowed
        finally:
            stop = True
            t.join()
        print("unexpected results:", bad)
    """)
    assert out == ["unexpected results: 0"]


def test_a_thread_changing_an_operand_during_comparison_and_text():
    out = run_isolated("""
        sys.setswitchinterval(1e-6)
        A = {(k,): Fraction(1, k + 1) for k in range(60)}
        B = {(k + 1,): Fraction(1, k + 1) for k in range(60)}
        TEXTS = {repr(SE(dict(A), 0)), repr(SE(dict(B), 0))}
        p = SE(dict(A), 0)
        q = SE(dict(A), 0)
        # q holds its dict from the start, so its text is that of one dict or the other. Native
        # terms are shown as they are at each step (as a dict changed while shown would be), so a
        # reassignment in the middle of their repr could mix the two.
        q.coeff
        native = SE(dict(A), 0)  # no dict held: compared on its native terms
        stop = False
        def flip():
            while not stop:
                q.coeff = dict(B)
                q.coeff = dict(A)
                native.add(SE({(1000 + k,): Fraction(1, 2) for k in range(50)}, 0))
                native.mul(SE({}, 1))
        t = threading.Thread(target=flip)
        t.start()
        texts_ok = equalities = 0
        try:
            for _ in range(200):
                equalities += (p == q) in (True, False)
                equalities += (p == native) in (True, False)
                texts_ok += repr(q) in TEXTS
        finally:
            stop = True
            t.join()
        print(texts_ok, equalities)
    """)
    assert out == ["200 400"]


# ---------------------------------------------------------------------------
# Comparison and text whose coefficients change the polynomials
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("meddle, expected", [
    ("q.coeff = {(k,): Meddler(k) for k in range(2000, 4000)}", "False"),  # the keys left are not in q
    ("p.coeff = {(k,): Meddler(k) for k in range(2000, 4000)}", "False"),
    ("q.add(SE({(k, 9): 1 for k in range(2000)}, 0))", "True"),  # sizes are compared first, as dicts do
    ("p.coeff = {}", "True"),  # no key left to compare
])
def test_equality_whose_coefficients_replace_either_side(meddle, expected):
    out = run_isolated(f"""
        def meddle():
            Meddler.meddle = None
            {meddle}
        p = SE({{(k,): Meddler(k) for k in range(40)}}, 0)
        q = SE({{(k,): Meddler(k) for k in range(40)}}, 0)
        Meddler.meddle = meddle
        print(p == q)
    """)
    assert out == [expected]


# ---------------------------------------------------------------------------
# Reading a held dict back, and releasing coefficients
# ---------------------------------------------------------------------------

def test_keys_whose_index_replaces_the_dict_being_read():
    out = run_isolated("""
        class Index:
            def __init__(self, v): self.v = v
            def __index__(self):
                p.coeff = {(k,): 1 for k in range(3000)}
                return self.v
        p = SE({}, 0)
        p.coeff = {(Index(k),): 1.5 for k in range(40)}
        p.add(SE({(0,): 1}, 0))
        print(len(p.coeff))
        q = SE({}, 0)
        q.coeff = {(Index(k),): 1.5 for k in range(40)}
        p = SE({(0,): 1}, 0)
        p.add(q)
        print(len(p.coeff))
    """)
    # A read runs to the end on the dict it started with, and an operation's
    # result goes into the dict the polynomial holds when it ends: the first
    # sum is of the dict read, the second of the polynomial `q`'s keys made it.
    assert out == ["40", "3000"]


RELEASES = {
    # A coefficient released by an operation, whose finalizer reads or changes the polynomial.
    "constant reassigned": ("p.constant = 1", "p.constant = 5"),
    "coeff reassigned": ("p.coeff = {(50,): 1}", "p.add(SE({(3,): 1}, 0))"),
    "power zero": ("p.power(0)", "repr(p); p.add(SE({(3,): 1}, 0))"),
    "times zero": ("p.mul(SE({}, 0))", "repr(p); p.add(SE({(3,): 1}, 0))"),
    "add": ("p.add(SE({(19,): 1}, 0))", "repr(p); p.add(SE({(3,): 1}, 0))"),
}


@pytest.mark.parametrize("case", RELEASES)
def test_a_finalizer_of_a_released_coefficient_finds_the_polynomial_whole(case):
    op, finalizer = RELEASES[case]
    out = run_isolated(f"""
        class Dying:
            def __float__(self): return 1.0
            def __add__(self, o): return 1
            __radd__ = __add__
            def __mul__(self, o): return 0
            __rmul__ = __mul__
            def __eq__(self, o): return False
            __hash__ = object.__hash__
            def __del__(self):
                {finalizer}
        # The native terms hold the only references to the coefficients.
        p = SE({{(k,): Dying() for k in range(20)}}, Dying())
        {op}
        print("done", isinstance(repr(p), str))
    """)
    assert out == ["done True"]


# ---------------------------------------------------------------------------
# The cyclic collector running Python code while a dict is built
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("what", ["coeff", "publish", "equality", "binary model"])
def test_collector_callbacks_that_replace_terms_being_turned_into_a_dict(what):
    out = run_isolated(f"""
        from zentara_transpiler.core.pubo.binary_encode import subs_ir_to_binary
        TERMS = {{tuple(range(k, k + 6)): 1.5 for k in range(400)}}   # keys of six factors
        OTHER = {{(k,): 2.5 for k in range(3000)}}
        armed = False
        def callback(phase, info):
            if armed and phase == "start":
                p.coeff = dict(OTHER)
                p.mul(SE({{}}, 1))
        p = SE(dict(TERMS), 0)
        q = SE(dict(TERMS), 0)
        q.coeff
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        armed = True
        if "{what}" == "coeff":
            got = p.coeff
        elif "{what}" == "publish":
            p.coeff = dict(TERMS)
            p.add(SE({{}}, 1))
            got = p.coeff
        elif "{what}" == "equality":
            got = TERMS if q == p else OTHER
        else:
            got = subs_ir_to_binary(p, lambda c, k: (dict(c), k)).coeff
        armed = False
        gc.set_threshold(700)
        # The collector may run before the terms are read, or after: the dict
        # is one state or the other, never a mixture.
        print(got == TERMS or got == OTHER)
    """)
    assert out == ["True"]


# ---------------------------------------------------------------------------
# The PUBO stage reading polynomials and encoders
# ---------------------------------------------------------------------------

def test_binary_reduction_whose_coefficients_replace_the_polynomial():
    # (0,) and (0, 0) become one key: adding their coefficients runs Python code.
    out = run_isolated("""
        from zentara_transpiler.core.pubo.binary_encode import subs_ir_to_binary, _keep_terms

        def operand():
            terms = {(0,): Meddler(1), (0, 0): Meddler(2), (1, 1, 1): Meddler(3), (1,): 4}
            return SE(terms | {(k, k + 1): 1 for k in range(2, 60)}, 0)

        def model_terms(p):
            return [(k, val(v)) for k, v in subs_ir_to_binary(p, _keep_terms).coeff.items()]

        Meddler.meddle = None
        expected = model_terms(operand())
        p = operand()
        def meddle():
            p.coeff = {(k,): 1 for k in range(3000)}
        Meddler.meddle = meddle
        got = model_terms(p)
        Meddler.meddle = None
        print(got == expected)
    """)
    assert out == ["True"]


def test_an_encoder_whose_attribute_lookup_replaces_its_attributes():
    # A key of the encoder's own attributes that collides with "encode" runs
    # its `==` while the native expansion looks for an `encode` of its own.
    out = run_isolated("""
        from zentara_transpiler.core import VarRegistry
        from zentara_transpiler.core.pubo.binary_encode import subs_ir_to_binary
        from zentara_transpiler.core.pubo.integer_coding import IntegerEncoder, LogEncoder

        class Key:
            def __hash__(self):
                return hash("encode")
            def __eq__(self, other):
                coder.__dict__ = {}
                return False

        reg = VarRegistry({}, 0, {})
        reg.add_int_variable("x", (), 0, 5)
        coder = LogEncoder()
        coder.__dict__.update({Key(): 1, **{f"a{k}": k for k in range(100)}})
        model = subs_ir_to_binary(SE({(0,): 2}, 0), IntegerEncoder(reg, {"x": coder}).encode)
        print(model.coeff, model.constant)
    """)
    assert out == ["{(1,): 2, (2,): 4, (3,): 4} 0.0"]
