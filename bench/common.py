"""Shared measuring helpers of the benchmarks: timing, peak memory and the dict floor."""

import ctypes
import gc
import time
import os


def timed(fn, *args, **kwargs):
    """Runs fn once and returns (result, seconds)."""
    gc.collect()
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak_memory(fn, *args, **kwargs):
    """Runs fn once in a forked child and returns the growth of its peak resident memory in bytes.

    Native allocations count as well as Python objects; the child's peak is reset before the run.
    """
    gc.collect()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            # Hand memory freed by earlier workloads back to the system, so
            # that reusing it counts as growth here.
            ctypes.CDLL("libc.so.6").malloc_trim(0)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = _status("VmRSS")
            fn(*args, **kwargs)
            os.write(write_end, str(_status("VmHWM") - before).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return None, int(text or 0)


def dict_floor(n_terms, key_len=2):
    """Seconds to build a plain dict of n_terms tuple-keyed float entries, and its size in bytes."""
    def build():
        d = {}
        for k in range(n_terms):
            d[(k, k + 1) if key_len == 2 else (k,)] = 1.0
        return d

    gc.collect()
    start = time.perf_counter()
    d = build()
    seconds = time.perf_counter() - start
    _, size = peak_memory(build)
    del d
    return seconds, size


def print_table(title, header, rows):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  ".join(str(h).rjust(w) for h, w in zip(header, widths)))
    for r in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(r, widths)))
