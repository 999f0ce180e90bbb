"""Functions for writing models: reductions, rounding, logarithms, max/min.

They are strict like the operators: operands must be expressions or numbers
(numbers become ``NumberLit``, bools are refused).  Several names shadow
builtins on purpose (``zt.sum``, ``zt.abs``...), so this module avoids
using those builtins itself.
"""

from __future__ import annotations

from .expressions import (
    AbsOp,
    CeilOp,
    Condition,
    Element,
    FloorOp,
    Log2Op,
    Log10Op,
    LnOp,
    MaxOp,
    MinOp,
    ProdOp,
    SumOp,
    require_operand,
)

__all__ = ["sum", "prod", "ceil", "floor", "abs", "ln", "log2", "log10", "max", "min"]


def _reduction(cls, index, operand, condition):
    if not isinstance(index, Element):
        raise TypeError(
            f"{cls.__name__} index must be an Element, got {type(index).__name__}"
        )
    operand = require_operand(operand, f"{cls.__name__} operand")
    if condition is not None and not isinstance(condition, Condition):
        raise TypeError(
            f"{cls.__name__} condition must be a condition or None, "
            f"got {type(condition).__name__}"
        )
    return cls(index, operand, condition)


def sum(index, operand, condition=None) -> SumOp:  # noqa: A001
    """Sum of ``operand`` over the values of ``index`` where ``condition`` holds."""
    return _reduction(SumOp, index, operand, condition)


def prod(index, operand, condition=None) -> ProdOp:
    """Product of ``operand`` over the values of ``index`` where ``condition`` holds."""
    return _reduction(ProdOp, index, operand, condition)


def ceil(operand) -> CeilOp:
    return CeilOp(require_operand(operand, "ceil operand"))


def floor(operand) -> FloorOp:
    return FloorOp(require_operand(operand, "floor operand"))


def abs(operand) -> AbsOp:  # noqa: A001
    return AbsOp(require_operand(operand, "abs operand"))


def ln(operand) -> LnOp:
    return LnOp(require_operand(operand, "ln operand"))


def log2(operand) -> Log2Op:
    return Log2Op(require_operand(operand, "log2 operand"))


def log10(operand) -> Log10Op:
    return Log10Op(require_operand(operand, "log10 operand"))


def max(*terms) -> MaxOp:  # noqa: A001
    if not terms:
        raise TypeError("max expected at least 1 argument, got 0")
    return MaxOp([require_operand(t, "max term") for t in terms])


def min(*terms) -> MinOp:  # noqa: A001
    if not terms:
        raise TypeError("min expected at least 1 argument, got 0")
    return MinOp([require_operand(t, "min term") for t in terms])
