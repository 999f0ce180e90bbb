"""Ctrl-C stops long native polynomial work and leaves the operand as it was.

Each case runs in a child process that delivers itself a signal whose handler
raises KeyboardInterrupt (as SIGINT's does) shortly after a long operation
starts: the operation must stop with that error before it completes.
"""

import subprocess
import sys

import pytest

CHILD = r"""
import signal
from zentara_transpiler.core.substitute import SubstitutedExpression as SE

def linear(n, first=0):
    return SE({(first + i,): 1 for i in range(n)}, 1)

{setup}
before = repr(operand), repr(other)
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.1)
try:
    {operation}
except KeyboardInterrupt:
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("interrupted", (repr(operand), repr(other)) == before)
else:
    print("finished")
"""

# Each operation takes seconds when not interrupted.
CASES = {
    # Exact ints: multiplied in groups where that saves work.
    "power": ("operand = linear(10); other = SE({}, 0)", "operand.power(13)"),
    # Floats: multiplied one factor at a time.
    "power-floats": ("operand = linear(10); operand.add(SE({(0,): 0.5}, 0)); other = SE({}, 0)", "operand.power(13)"),
    "product": (
        "operand = linear(8); operand.power(7); other = linear(8, 4); other.power(5)",
        "operand.mul(other)",
    ),
    # The operand's dict is held by Python: it must not be half rewritten either.
    "product-held": (
        "operand = linear(8); operand.power(7); held = operand.coeff; other = linear(8, 4); other.power(5)",
        "operand.mul(other)",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_a_signal_interrupts_a_long_operation_and_changes_nothing(case):
    setup, operation = CASES[case]
    code = CHILD.replace("{setup}", setup).replace("{operation}", operation)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["interrupted", "True"]


def test_a_signal_handler_that_empties_the_operands_crashes_nothing():
    code = CHILD.replace("{setup}", CASES["product"][0]).replace("{operation}", CASES["product"][1])
    code = code.replace(
        "signal.signal(signal.SIGALRM, signal.default_int_handler)",
        "def empty(*_):\n    operand.coeff = {}\n    other.coeff = {}\nsignal.signal(signal.SIGALRM, empty)",
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["finished"]
