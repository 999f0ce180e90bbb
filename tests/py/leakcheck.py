"""Checks that an operation repeated many times keeps no references and grows no memory."""

import gc
import sys
import tracemalloc


def assert_steady(once, watched, rounds=500, budget=64 * 1024):
    """Runs `once` repeatedly: the reference counts of `watched` and the traced memory must stay put."""
    for _ in range(50):
        once()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        for _ in range(50):
            once()
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            once()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    assert grown < budget
