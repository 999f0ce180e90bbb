"""Functions made from C++ and what they own: the implementation outlives every call, however the
call drops the last reference to the function, and a cycle through what the function captured is
collected as a Python closure's would be.

`extract_type` hands a foreign node a `check` function that owns the class and the predicate it was
given; the node may keep it. The crash cases run in a child interpreter, so a crash fails one test."""

import gc
import weakref

from helpers import run_in_child
from zentara_transpiler.core.substitute import substitutable_expr as se


class Keeper(se.MultipleOperator):
    """A foreign node that keeps the test function it is handed."""

    def extract(self, check):
        self.check = check
        return []


def keeper():
    return Keeper([], kind=se.MultipleOpeKind.ADD)


def test_a_function_dropped_during_its_own_call_finishes_the_call():
    # The interpreter calls sys.displayhook through a borrowed reference; the class check inside
    # `check` replaces the hook, which drops the function's last reference mid-call.
    out = run_in_child("""
        import gc, sys
        from zentara_transpiler.core.substitute import substitutable_expr as se

        class Keeper(se.MultipleOperator):
            def extract(self, check):
                self.check = check
                return []

        class DropsTheHook(type):
            def __instancecheck__(cls, obj):
                sys.displayhook = sys.__displayhook__
                gc.collect()
                return True

        class Wanted(metaclass=DropsTheHook):
            pass

        seen = []
        node = Keeper([], kind=se.MultipleOpeKind.ADD)
        node.extract_type(Wanted, lambda n: seen.append(n) or True)
        sys.displayhook = node.check
        del node
        result = exec(compile("12345", "<hook>", "single"))
        print(seen, sys.displayhook is sys.__displayhook__)
    """)
    assert out == ["[12345] True"]


def test_a_cycle_through_a_captured_predicate_is_collected():
    # node -> check -> predicate -> node: as with a Python closure, the collector frees it all.
    refs = []
    for _ in range(200):
        node = keeper()

        def refers_back(n, node=node):
            return n is node

        assert node.extract_type(se.Subscript, refers_back) == []
        refs.append((weakref.ref(node), weakref.ref(refers_back), weakref.ref(node.check)))
        del node, refers_back
    gc.collect()
    assert [r for triple in refs for r in triple if r() is not None] == []


def test_a_cycle_through_the_captured_class_is_collected():
    # The class refers to the node that keeps the function owning the class.
    node = keeper()
    kind = type("Kind", (se.Subscript,), {})
    kind.node = node
    assert node.extract_type(kind) == []
    refs = weakref.ref(node), weakref.ref(kind)
    del node, kind
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_a_kept_function_still_works_after_its_call():
    node = keeper()
    assert node.extract_type(se.Number, lambda n: n.value > 1) == []
    check = node.check
    del node
    gc.collect()
    assert [check(se.Number(2)), check(se.Number(1)), check(7)] == [True, False, False]
