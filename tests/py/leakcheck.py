"""Checks that an operation repeated many times keeps no references and grows no memory: neither the
Python objects (tracemalloc) nor the C heap, where a native allocation without an owner shows."""

import ctypes
import ctypes.util
import gc
import sys
import tracemalloc


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2():
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        function = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    function.restype = _MallInfo2
    function.argtypes = []
    return function


_MALLINFO2 = _mallinfo2()


def native_heap():
    """Bytes in use on the C heap (glibc's `mallinfo2`: small blocks plus mapped large ones), or None
    where glibc does not say. Under AddressSanitizer, whose allocator replaces glibc's, it stays put
    and only the sanitizer's own checks see native memory."""
    if _MALLINFO2 is None:
        return None
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd


def assert_steady(once, watched, rounds=500, budget=64 * 1024, native_budget=64 * 1024):
    """Runs `once` repeatedly: the reference counts of `watched`, the C heap and the traced Python
    memory must stay put (each within its budget, in bytes, over `rounds` calls after a warm-up). The
    C heap is measured first, while tracemalloc (whose tables live there) is off."""
    for _ in range(50):
        once()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    heap_start = native_heap()
    for _ in range(rounds):
        once()
    gc.collect()
    heap_end = native_heap()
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
    if heap_start is not None:
        native_grown = heap_end - heap_start
        assert native_grown < native_budget, f"the C heap grew by {native_grown} bytes over {rounds} calls"
