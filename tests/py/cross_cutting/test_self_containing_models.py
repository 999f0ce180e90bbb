"""Models that contain themselves are refused at once, not walked until memory runs out.

A node met again on its own path (a sum among its own terms, a subscript among
its own subscripts) has no end; a node met twice elsewhere (a shared subtree) is
an ordinary model. The cases that used to run on until killed run in a child
interpreter with a timeout, so a regression fails its test instead of hanging
the run.
"""

import sys
import threading

import pytest
from helpers import rounds, run_in_child

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.substitute.subs_lowering import make_substitutable

PRELUDE = """
import zentara as zt
from zentara_transpiler.core import VarRegistry
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.compile.compile_fragment import compile_fragment
from zentara_transpiler.core.substitute import substitutable_expr as se
from zentara_transpiler.core.substitute.subs_lowering import make_substitutable

def outcome(call):
    try:
        return repr(call())
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

x = zt.BinaryVar("x", shape=(3,))
i = zt.Element("i", 3)

def looped_sum():
    e = x[0] + x[1]
    e.terms.append(e)
    return e

def looped_subscript():
    s = x[i]
    s.subscripts.append(s)
    return s

def problem(objective=None, constraint=None, forall=(), penalty=None):
    p = zt.Problem("p")
    p += x[0] if objective is None else objective
    if constraint is not None:
        p += zt.Constraint("c", constraint, forall=forall)
    if penalty is not None:
        p += zt.CustomPenaltyTerm("pen", penalty, forall=i)
    return p
"""


def run_isolated(*parts, timeout=600):
    """Runs the code `parts` after PRELUDE in a fresh interpreter and returns its output lines."""
    return run_in_child(PRELUDE, *parts, timeout=timeout)


def down(levels):
    return f"contains itself {levels} level{'s' if levels > 1 else ''} down, so it cannot be converted."


MODELS = {
    "objective": ("problem(objective=looped_sum())", "AddOp -> AddOp " + down(1)),
    "constraint": ("problem(constraint=looped_sum() <= 1)", "LessThanEqualOp -> AddOp -> AddOp " + down(1)),
    "subscript in a penalty": ("problem(penalty=looped_subscript())", "Subscript -> Subscript " + down(1)),
    "forall condition": ("problem(constraint=x[i] <= 1, forall=[(i, holding_itself(zt.AndOp([None])))])",
                         "AndOp -> AndOp " + down(1)),
    "element range": ("problem(objective=zt.sum(t, x[t]))", "SumOp -> Element -> AddOp -> Element " + down(2)),
}


@pytest.mark.parametrize("case", MODELS)
def test_compile_model_refuses_a_model_that_contains_itself(case):
    build, message = MODELS[case]
    out = run_isolated(f"""
        def holding_itself(node):
            node.terms.append(node)
            return node
        t = zt.Element("t", (0, 3))
        t.belong_to.end = zt.AddOp([t, 1])
        print(outcome(lambda: compile_model({build}, {{}})))
    """)
    assert out == ["SubstituteError: " + message]


def test_compile_fragment_refuses_a_fragment_that_contains_itself():
    out = run_isolated("""
        print(outcome(lambda: compile_fragment(zt.Constraint("c", looped_sum() == 1), {}, {}, VarRegistry({}, 0, {}))))
    """)
    assert out == ["SubstituteError: EqualOp -> AddOp -> AddOp " + down(1)]


def test_text_forms_of_a_model_that_contains_itself():
    out = run_isolated("""
        print(outcome(lambda: str(looped_sum())))
        print(outcome(lambda: repr(looped_subscript())))
        print(outcome(lambda: str(problem(constraint=looped_sum() == 1))))
    """)
    assert out == ["ValueError: AddOp contains itself 1 level down, so it has no text",
                   "ValueError: Subscript contains itself 1 level down, so it has no text",
                   "ValueError: AddOp contains itself 1 level down, so it has no text"]


def test_walks_of_substitutable_trees_that_contain_themselves():
    # The system's own node classes raise RecursionError, as their substitution does.
    out = run_isolated("""
        y = se.DecisionVariable.create_binaryvar("y", ())
        total = se.MultipleOperator([y, y], se.MultipleOpeKind.ADD)
        total.operands.append(se.UnaryNode(total, se.UnaryOpeKind.ABS))
        sub = se.Subscript(se.Placeholder("p", 1), [se.Number(0)])
        sub.subscripts.append(sub)
        both = se.ConditionOperator([se.ConstraintCondition(sub, y, se.ConstraintKind.EQUAL)],
                                    se.ConditionOperatorKind.AND)
        for node in (total, sub):
            print(outcome(lambda: str(node)))
            print(outcome(lambda: node.extract(lambda n: False)))
            print(outcome(lambda: node.extract_type(se.Number)))
        print(outcome(lambda: str(both)))
        print(outcome(lambda: both.extract_expr(lambda n: False)))
    """)
    text = "RecursionError: maximum recursion depth exceeded while writing the text of a tree that contains itself"
    found = "RecursionError: maximum recursion depth exceeded while extracting from a tree that contains itself"
    assert out == [text, found, found] * 2 + [text, found]


def test_ctrl_c_still_stops_a_long_lowering_and_leaves_no_trace():
    out = run_isolated("""
        import signal
        import time
        from zentara_transpiler.core.substitute import subs_lowering

        signal.signal(signal.SIGALRM, signal.default_int_handler)

        def interrupted(call):
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            try:
                call()
                return "finished"
            except KeyboardInterrupt:
                return "interrupted"
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)

        chain = x[0]
        for _ in range(100_000):
            chain = chain + x[1]
        print(interrupted(lambda: make_substitutable(chain, {})))

        # A conversion of the caller's that waits until the signal comes, below
        # two nodes of the system's own: those were on the path when it came.
        class Slow(zt.Expression):
            waiting = True

        def lower_slow(expr, el_map):
            while Slow.waiting:
                time.sleep(0.01)
            return se.Number(1), el_map

        subs_lowering._make_substitutable.register(Slow, lower_slow)
        root = zt.AddOp([x[0], zt.MulOp([x[1], Slow()])])
        print(interrupted(lambda: make_substitutable(root, {})))
        Slow.waiting = False
        print(outcome(lambda: str(make_substitutable(root, {})[0])))
        print(outcome(lambda: make_substitutable(zt.AddOp([x[0], "u"]), {})))
    """)
    assert out == ["interrupted", "interrupted", "'(x[0] + (x[1] * 1))'",
                   "SubstituteError: x[0] + u -> u -> Cannot convert <class 'str'> to substitutable expression."]


def test_threads_lowering_one_shared_model_at_once_see_no_cycle():
    # Each thread has a path of its own: the same nodes on another thread's
    # path at the same moment are no cycle.
    x = zt.BinaryVar("x", shape=(4,))
    w = zt.Placeholder("w", ndim=1)
    i = zt.Element("i", 4)
    shared = w[i] * x[i]
    expr = zt.sum(i, shared)
    for _ in range(200):
        expr = expr + shared * zt.sum(i, shared)
    problem = zt.Problem("shared")
    problem += expr
    problem += zt.Constraint("c", zt.sum(i, shared) <= 1)
    expected = compile_model(problem, {"w": [1, 2, 3, 4]}).objective.coeff
    errors, results = [], []
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    def lower_many():
        try:
            for _ in range(rounds(10, 3)):
                make_substitutable(expr, {})
            results.append(compile_model(problem, {"w": [1, 2, 3, 4]}).objective.coeff)
        except Exception as e:  # reported below
            errors.append(e)

    try:
        threads = [threading.Thread(target=lower_many) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert errors == []
    assert results == [expected] * 4


def test_a_conversion_that_changes_the_tree_being_lowered():
    # A caller's conversion empties the list of the node above it and drops
    # every other reference to it, then closes a loop in a part still to be
    # lowered: nodes on the path stay alive while their conversion runs, and
    # the loop is found.
    out = run_isolated("""
        import gc
        from zentara_transpiler.core.substitute import subs_lowering

        class Meddler(zt.Expression):
            def __str__(self):
                return "meddler"

        def lower_meddler(expr, el_map):
            expr.above.pop().terms.clear()
            expr.later.terms.append(expr.later)
            gc.collect()
            return se.Number(1), el_map

        subs_lowering._make_substitutable.register(Meddler, lower_meddler)
        for _ in range(20):
            meddler = Meddler()
            meddler.later = zt.AddOp([x[2]])
            inner = zt.AddOp([x[1], meddler])
            root = zt.AddOp([x[0], inner, meddler.later])
            meddler.above = [inner]
            result = outcome(lambda: make_substitutable(root, {}))
            del root, inner, meddler
        print(result)
    """)
    assert out == ["SubstituteError: AddOp -> AddOp -> AddOp " + down(1)]
