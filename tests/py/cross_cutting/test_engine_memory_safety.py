"""The substitution engine and the instance data while Python code runs where the engine does not call it.

A coefficient's arithmetic (`__radd__`, `__mul__`, a comparison, `__float__`), a signal handler and,
while any of these runs, another thread may resize a numpy placeholder in place, rebind an entry of
the instance data or the whole dict. Every read after that sees the data as it is then, and never
freed memory. Each case runs in a child interpreter, so a crash fails one test, not the run.
"""


import pytest
from helpers import rounds, run_in_child

PRELUDE = """
import fractions, gc, signal, sys, threading
import numpy as np
from zentara_transpiler.core import InstanceData, VarRegistry
from zentara_transpiler.core.substitute import substitutable_expr as se

N = se.Number
ADD, MUL, MAX = se.MultipleOpeKind.ADD, se.MultipleOpeKind.MUL, se.MultipleOpeKind.MAX

def element(name, end):
    return se.Element(name, N(0), N(end))

def total(index, operand):
    return se.ReductionNode(index=index, condition=se.TrueCondition(), operand=operand, kind=se.ReductionOpeKind.SUM)

def at(name, ndim, *subscripts):
    return se.Subscript(se.Placeholder(name, ndim), list(subscripts))

def substitute(node, data):
    p = node.substitute(VarRegistry({}, 0, {}), data)
    return p.constant
"""


def run_isolated(*parts, timeout=600):
    """Runs the code `parts` after PRELUDE in a fresh interpreter and returns its output lines."""
    return run_in_child(PRELUDE, *parts, timeout=timeout)


# ---------------------------------------------------------------------------
# Coefficient arithmetic changing a numpy placeholder between two reads
# ---------------------------------------------------------------------------

# The operation of a[i] with b[i] (a number of a user class), the method of b it
# calls, and the same operation in Python.
OPERATIONS = {
    "sum": ("se.MultipleOperator([a_i, b_i], kind=ADD)", "__radd__", "lambda a, b: a + b"),
    "product": ("se.MultipleOperator([a_i, b_i], kind=MUL)", "__rmul__", "lambda a, b: a * b"),
    "max": ("se.MultipleOperator([a_i, b_i], kind=MAX)", "__gt__", "lambda a, b: b if b > a else a"),
    "absolute value": ("se.MultipleOperator([a_i, se.UnaryNode(b_i, se.UnaryOpeKind.ABS)], kind=ADD)",
                       "__float__", "lambda a, b: a + abs(float(b))"),
}

# What the callback does to the data, the first time it runs.
MUTATIONS = {
    "resize in place": "a.resize(1_000_000, refcheck=False); a[:] = 1000.0",
    "dtype changed in place": "a.dtype = np.int64",
    "entry rebound": "data.instance['a'] = np.full(8, 1000.0)",
    "dict rebound": "data.instance = {'a': np.full(8, 1000.0), 'b': data.instance['b']}",
}


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_placeholder_changed_by_coefficient_arithmetic_is_read_as_it_is_now(operation, mutation):
    node, method, python_op = OPERATIONS[operation]
    out = run_isolated(f"""
        state = {{}}

        class Changing(fractions.Fraction):
            # A number whose arithmetic changes the instance data once.
            def {method}(self, *other):
                if not state["done"]:
                    state["done"] = True
                    data = state["data"]
                    a = data.instance["a"]
                    {MUTATIONS[mutation]}
                    del a  # the instance data holds the only reference
                    gc.collect()
                return getattr(fractions.Fraction, "{method}")(self, *other)

        def fresh():
            state["done"] = False
            values = {{"a": np.arange(8, dtype=np.float64), "b": [Changing(k, 3) for k in range(8)]}}
            state["data"] = InstanceData(values, {{}}, ["a", "b"])
            return state["data"]

        i = element("i", 8)
        a_i, b_i = at("a", 1, i), at("b", 1, i)
        node = total(i, {node})
        native = substitute(node, fresh())

        # The same reads and operations, in the same order, through Python.
        op = {python_op}
        data = fresh()
        reference = 0
        for k in range(8):
            reference = reference + op(data.get_value("a", (k,)), data.get_value("b", (k,)))
        print(native == reference and type(native) is type(reference), native, reference)
    """)
    assert out[0].startswith("True"), out


def test_a_placeholder_resized_by_a_signal_handler_is_read_as_it_is_now():
    # The handler runs where a long reduction checks for signals (every 1024
    # values): the values before come from the old array, those after from the new.
    out = run_isolated("""
        count = 3 << 20
        a = np.arange(8, dtype=np.int64)
        data = InstanceData({"a": a}, {}, ["a"])
        def resize(*_):
            if a.size == 8:
                a.resize(1_000_000, refcheck=False)
                a[:] = 1000
                gc.collect()
        signal.signal(signal.SIGALRM, resize)
        i = element("i", count)
        node = total(i, at("a", 1, se.BinaryNode(i, N(8), se.BinaryOpeKind.MOD)))
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        result = substitute(node, data)
        signal.setitimer(signal.ITIMER_REAL, 0)
        # The values read before the handler ran: a multiple of 1024.
        def expected(before):
            return 28 * (before // 8) + 1000 * (count - before)
        print([0 < k < count for k in range(0, count + 1, 1024) if expected(k) == result])
    """)
    assert out == ["[True]"]


# ---------------------------------------------------------------------------
# Another thread changing the instance data while Fraction arithmetic runs
# ---------------------------------------------------------------------------

# Each change leaves the values at subscripts below 2000 as they were; new
# arrays made after it take the memory it frees.
THREAD_CHANGES = {
    "grown and shrunk in place": "a = data.instance['a']; a.resize(1_000_000, refcheck=False); a.resize(n, refcheck=False)",
    "rebound to a copy, the old one emptied": "a = data.instance['a']; data.instance['a'] = a.copy(); "
                                              "a.resize(0, refcheck=False)",
    "dict rebound": "a = data.instance = dict(data.instance)",
}


@pytest.mark.parametrize("change", THREAD_CHANGES)
def test_a_placeholder_changed_by_another_thread_reads_the_same_values(change):
    out = run_isolated(f"""
        sys.setswitchinterval(1e-6)
        n = 2000
        b = [fractions.Fraction(k, 7) for k in range(n)]
        data = InstanceData({{"a": np.arange(n) / 7.0, "b": b}}, {{}}, ["a", "b"])
        i = element("i", n)
        node = total(i, se.MultipleOperator([at("b", 1, i), at("a", 1, i)], kind=ADD))
        reference = 0
        for k in range(n):
            reference = reference + (b[k] + k / 7.0)
        stop, errors = False, []
        def change():
            try:
                while not stop:
                    {THREAD_CHANGES[change]}
                    del a
                    junk = [np.full(n, -7.0) for _ in range(3)]
            except BaseException as e:
                errors.append(e)
        worker = threading.Thread(target=change)
        worker.start()
        try:
            totals = {{substitute(node, data) for _ in range({rounds(20, 5)})}}
        finally:
            stop = True
            worker.join()
        print(totals == {{reference}}, len(totals), errors)
    """)
    assert out == ["True 1 []"]


# ---------------------------------------------------------------------------
# Lengths of placeholders changed by coefficient arithmetic
# ---------------------------------------------------------------------------

# The value of `a`, what the first addition does to it, the axis, and the
# length along it before and after.
LENGTH_CHANGES = {
    "array resized in place": ("np.arange(8.0)", "a.resize(20, refcheck=False)", 0, 8, 20),
    "list grown": ("list(range(8))", "a.extend(range(12))", 0, 8, 20),
    "array of two axes resized in place": ("np.zeros((8, 3))", "a.resize((8, 5), refcheck=False)", 1, 3, 5),
}


@pytest.mark.parametrize("change", LENGTH_CHANGES)
def test_the_length_of_a_placeholder_changed_by_arithmetic_is_read_as_it_is_now(change):
    value, mutation, axis, before, after = LENGTH_CHANGES[change]
    out = run_isolated(f"""
        a = {value}
        done = []
        class Growing(fractions.Fraction):
            def __radd__(self, other):
                if not done:
                    done.append(True)
                    {mutation}
                return fractions.Fraction.__radd__(self, other)
        data = InstanceData({{"a": a, "b": [Growing(1)] * 3}}, {{}}, ["a", "b"])
        i = element("i", 3)
        node = total(i, se.MultipleOperator([se.ArrayLength(se.Placeholder("a", 2), {axis}), at("b", 1, i)],
                                            kind=ADD))
        print(substitute(node, data))
    """)
    # len + 1 for each of three values; the first sees the old length.
    assert out == [str(before + 1 + 2 * (after + 1))]


# ---------------------------------------------------------------------------
# The instance data's own reads
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("read", ["data.get_value('a', (0,))", "substitute(at('a', 1, N(0)), data)"])
def test_a_key_whose_eq_rebinds_the_instance_dict_during_a_lookup(read):
    out = run_isolated(f"""
        class Colliding:
            # Compared with "a" when "a" is looked up: rebinds the dict being searched.
            def __hash__(self):
                return hash("a")
            def __eq__(self, other):
                if armed:
                    data.instance = {{"a": [5, 6]}}
                    gc.collect()
                return False
        armed = False
        data = InstanceData({{Colliding(): 0, "a": [1, 2]}}, {{}}, ["a"])
        armed = True
        print({read}, data.instance)
    """)
    # The dict being searched is the one the lookup started with.
    assert out == ["1 {'a': [5, 6]}"]


# A number whose conversion empties the list that holds it.
CONVERSIONS = {
    "__float__ of a numpy float": ("np.float32", "__float__", "float(np.float32.__float__(self))", "2.5"),
    "__index__ of a numpy int": ("np.int64", "__index__", "int(np.int64.__index__(self))", "3"),
    "item of a 0-d array": ("np.ndarray", "item", "np.ndarray.item(self)", "4.0"),
}


@pytest.mark.parametrize("conversion", CONVERSIONS)
def test_a_value_whose_conversion_empties_its_row_is_read_whole(conversion):
    base, method, convert, expected = CONVERSIONS[conversion]
    make = "np.asarray(4.0).view(Emptying)" if base == "np.ndarray" else f"Emptying({expected})"
    out = run_isolated(f"""
        class Emptying({base}):
            def {method}(self):
                rows[0].clear()
                gc.collect()
                return {convert}
        rows = [[None]]
        rows[0][0] = {make}
        data = InstanceData({{"a": rows}}, {{}}, ["a"])
        print(data.get_value("a", (0, 0)), rows)
    """)
    assert out == [f"{expected} [[]]"]
