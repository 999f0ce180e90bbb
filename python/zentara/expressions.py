"""Expression and condition nodes of the zentara modelling library.

Nodes are plain classes holding their fields as attributes; the transpiler's
lowering reads those attributes and dispatches on the node class, so the
attribute names and class hierarchy here are part of the contract.

Two ways of building nodes coexist on purpose:

* Node constructors are lenient: a plain number (an int or float, or another
  real number that is not a bool) given where an expression is expected
  becomes a ``NumberLit``; anything else is stored as given.  This keeps odd
  trees constructible, so the lowering's own error paths can be exercised.
  Only the mistakes that make a node meaningless fail at once (a name that
  is not a text, a bad ``ndim``, an integer bound that is no expression, an
  element domain of an unknown kind).
* The operators (``+ - * / ** %``, comparisons, ``&``, ``|``, ``^``,
  indexing, ``len_at``) and the functions in ``zentara.functions`` are
  strict: operands must be expressions or numbers, bools are refused, and
  subscripting deeper than ``ndim`` is refused.
"""

from __future__ import annotations

import numbers
from typing import Any

__all__ = [
    "Expression",
    "Condition",
    "DecisionVar",
    "NumberLit",
    "Placeholder",
    "BinaryVar",
    "IntegerVar",
    "Range",
    "Element",
    "Subscript",
    "ArrayLength",
    "AddOp",
    "MulOp",
    "MaxOp",
    "MinOp",
    "LnOp",
    "Log2Op",
    "Log10Op",
    "CeilOp",
    "FloorOp",
    "AbsOp",
    "ModOp",
    "PowOp",
    "SumOp",
    "ProdOp",
    "EqualOp",
    "NotEqualOp",
    "LessThanOp",
    "LessThanEqualOp",
    "GreaterThanOp",
    "GreaterThanEqualOp",
    "AndOp",
    "OrOp",
    "XorOp",
]


# ---------------------------------------------------------------------------
# Number handling
# ---------------------------------------------------------------------------


def is_number(value: Any) -> bool:
    """True for real numbers other than bools (numpy scalars included)."""
    # bool is an int subclass, but True/False in a model is almost always a
    # slip (e.g. a comparison evaluated too early), so it is never a number.
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _number_literal(value: Any) -> "NumberLit":
    # numpy scalars are normalised so the lowering only ever sees int/float.
    if type(value) in (int, float):
        return NumberLit(value)
    if isinstance(value, numbers.Integral):
        return NumberLit(int(value))
    return NumberLit(float(value))


def as_node(value: Any) -> Any:
    """Lenient conversion used by constructors: numbers become NumberLit."""
    if is_number(value):
        return _number_literal(value)
    return value


def as_operand(value: Any) -> "Expression | None":
    """Strict conversion used by operators: None when not an operand."""
    if isinstance(value, Expression):
        return value
    if is_number(value):
        return _number_literal(value)
    return None


def require_operand(value: Any, what: str) -> "Expression":
    operand = as_operand(value)
    if operand is None:
        raise TypeError(
            f"{what} must be an expression or a number (not bool), "
            f"got {type(value).__name__}"
        )
    return operand


def _check_name(name: Any, cls: str) -> None:
    if not isinstance(name, str):
        raise TypeError(f"{cls} name must be a str, got {type(name).__name__}")


# ---------------------------------------------------------------------------
# Text forms
# ---------------------------------------------------------------------------

# Binding strengths for the text form, Python-like: a child is parenthesised
# when it binds less tightly than its position requires.
_LOWEST = 0
_CMP = 3
_ADD = 5
_MUL = 6
_NEG = 7  # negative number literals
_POW = 8
_ATOM = 10


def _precedence(node: Any) -> int:
    if isinstance(node, Condition):
        return _LOWEST
    if isinstance(node, Expression):
        return node._precedence()
    return _ATOM


# Text forms are built without recursion, so a sum of 100 000 terms written
# with ``+=`` prints: each class's ``__str__`` is written as a generator that
# yields ``(child, via_format, min_prec)`` where it needs a child's text and
# receives that text back (parenthesised when ``min_prec`` is given and the
# child binds less tightly, as ``_text`` does); ``_render`` drives the
# generators with its own stack.  A text is a rope (a string or a list of
# ropes), flattened once at the end, so that a left-deep sum is not copied
# once per level.  A child whose class writes its own ``__str__`` (or
# ``__format__``, where an f-string formats it) is asked through
# ``str``/``format`` as usual.
_TEXT_PARTS: dict = {}


def _walked_text(parts):
    """Turns a generator of text pieces into the class's ``__str__``."""

    def __str__(self) -> str:
        return _render(self, parts)

    __str__.__qualname__ = parts.__qualname__
    __str__.__doc__ = parts.__doc__
    _TEXT_PARTS[__str__] = parts
    return __str__


def _render(root: Any, parts) -> str:
    own_parts = _TEXT_PARTS.get
    stack = [(parts(root), root, None)]
    value = None
    while True:
        try:
            node, via_format, min_prec = stack[-1][0].send(value)
        except StopIteration as done:
            _, node, min_prec = stack.pop()
            value = done.value
            if not stack:
                return _flatten(value)
        else:
            cls = type(node)
            child_parts = None
            if not via_format or cls.__format__ is object.__format__:
                child_parts = own_parts(cls.__str__)
            if child_parts is None:
                value = format(node, "") if via_format else str(node)
            elif child_parts in _LEAF_FIELDS and type(
                    inner := getattr(node, _LEAF_FIELDS[child_parts])) in _PLAIN:
                # Names and numbers: the common leaves, without a generator.
                value = str(inner)
            else:
                # A node met again among those whose text is being written
                # contains itself: its text would never end.  Descending for
                # ever repeats the stack with some period, so the node is
                # compared with the one at depth 2**k - 1, the deepest such
                # (Brent's cycle finding): the repetition is met once the
                # stack is about twice as deep as the period and the part
                # above it.  A node met twice elsewhere (a shared subtree) is
                # written each time.
                if stack[(1 << (len(stack).bit_length() - 1)) - 1][1] is node:
                    raise _contains_itself([n for _, n, _ in stack] + [node])
                stack.append((child_parts(node), node, min_prec))
                value = None
                continue
        if min_prec is not None and _precedence(node) < min_prec:
            value = ["(", value, ")"]


def _contains_itself(path: list) -> ValueError:
    # ValueError, as json.dumps refuses a value that contains itself.  The
    # node named is the first met again going down `path`.
    first_at: dict = {}
    for depth, node in enumerate(path):
        first = first_at.setdefault(id(node), depth)
        if first != depth:
            levels = depth - first
            return ValueError(
                f"{type(node).__name__} contains itself {levels} level{'s' if levels > 1 else ''} "
                f"down, so it has no text"
            )
    raise AssertionError("no node is met twice on the path")


# Leaves whose text is ``str`` of one field, by their text generator.
_LEAF_FIELDS: dict = {}
_PLAIN = {str, int, float}


def _leaf_text(field: str):
    def parts(self):
        return (yield (getattr(self, field), False, None))

    _LEAF_FIELDS[parts] = field
    return parts


def _flatten(rope: Any) -> str:
    if isinstance(rope, str):
        return rope
    pieces: list = []
    pending = [iter(rope)]
    while pending:
        for piece in pending[-1]:
            if isinstance(piece, list):
                pending.append(iter(piece))
                break
            pieces.append(piece)
        else:
            pending.pop()
    return "".join(pieces)


def _joined(separator: str, ropes: list) -> list:
    out: list = []
    for k, rope in enumerate(ropes):
        if k:
            out.append(separator)
        out.append(rope)
    return out


# ---------------------------------------------------------------------------
# Base classes
# ---------------------------------------------------------------------------


class Expression:
    """Base of every arithmetic node; carries the operators and ``ndim``."""

    ndim: int = 0

    # __eq__ builds an EqualOp, so hashing must stay by identity explicitly.
    __hash__ = object.__hash__

    def _precedence(self) -> int:
        return _ATOM

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"

    # Expressions define __getitem__; without this, iter() would fall back
    # to the sequence protocol and loop forever over symbolic indices.
    def __iter__(self):
        raise TypeError(f"'{type(self).__name__}' object is not iterable")

    # -- arithmetic ---------------------------------------------------------

    def __add__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return AddOp([self, other])

    def __radd__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return AddOp([other, self])

    def __sub__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return AddOp([self, MulOp([NumberLit(-1), other])])

    def __rsub__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return AddOp([other, MulOp([NumberLit(-1), self])])

    def __mul__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return MulOp([self, other])

    def __rmul__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return MulOp([other, self])

    def __truediv__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return MulOp([self, PowOp(other, NumberLit(-1))])

    def __rtruediv__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return MulOp([other, PowOp(self, NumberLit(-1))])

    def __pow__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return PowOp(self, other)

    def __rpow__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return PowOp(other, self)

    def __mod__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return ModOp(self, other)

    def __rmod__(self, other):
        other = as_operand(other)
        if other is None:
            return NotImplemented
        return ModOp(other, self)

    def __neg__(self):
        return MulOp([NumberLit(-1), self])

    def __pos__(self):
        return self

    def __abs__(self):
        return AbsOp(self)

    # -- comparisons --------------------------------------------------------

    def _compare(self, other, cls, symbol):
        if isinstance(other, bool):
            raise TypeError(f"cannot compare an expression with a bool using {symbol}")
        operand = as_operand(other)
        if operand is None:
            return NotImplemented
        return cls(self, operand)

    # Python reflects `1 == x` to `x == 1` and `1 <= x` to `x >= 1`, so a
    # number written on the left ends up on the right; the meaning is kept.
    def __eq__(self, other):  # type: ignore[override]
        return self._compare(other, EqualOp, "==")

    def __ne__(self, other):  # type: ignore[override]
        return self._compare(other, NotEqualOp, "!=")

    def __lt__(self, other):
        return self._compare(other, LessThanOp, "<")

    def __le__(self, other):
        return self._compare(other, LessThanEqualOp, "<=")

    def __gt__(self, other):
        return self._compare(other, GreaterThanOp, ">")

    def __ge__(self, other):
        return self._compare(other, GreaterThanEqualOp, ">=")

    # -- arrays -------------------------------------------------------------

    def __getitem__(self, key):
        keys = key if isinstance(key, tuple) else (key,)
        subscripts = []
        for k in keys:
            operand = as_operand(k)
            if operand is None:
                raise TypeError(
                    f"subscript of {self} must be an expression or an int, "
                    f"got {type(k).__name__}"
                )
            subscripts.append(operand)
        ndim = self.ndim
        if isinstance(ndim, int) and len(subscripts) > ndim:
            raise ValueError(
                f"{self} has ndim {ndim} and cannot take "
                f"{len(subscripts)} subscript(s)"
            )
        return Subscript(self, subscripts)

    def len_at(self, axis: int) -> "ArrayLength":
        if not isinstance(axis, int) or isinstance(axis, bool):
            raise TypeError(f"axis must be an int, got {type(axis).__name__}")
        ndim = self.ndim
        if isinstance(ndim, int) and not 0 <= axis < ndim:
            raise ValueError(f"axis {axis} is out of range for {self} with ndim {ndim}")
        return ArrayLength(self, axis)


class Condition:
    """Base of comparisons and their logical combinations.

    Conditions are not expressions: they take no arithmetic.  They have no
    truth value either, because a silent True/False from ``a == b`` used in
    an ``if`` or an ``in`` test would hide a modelling error.
    """

    def __bool__(self):
        raise TypeError(
            f"the condition {self} has no truth value; combine conditions "
            f"with &, | and ^"
        )

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"

    def __and__(self, other):
        if not isinstance(other, Condition):
            return NotImplemented
        return AndOp([self, other])

    def __or__(self, other):
        if not isinstance(other, Condition):
            return NotImplemented
        return OrOp([self, other])

    def __xor__(self, other):
        if not isinstance(other, Condition):
            return NotImplemented
        return XorOp([self, other])


# ---------------------------------------------------------------------------
# Leaves
# ---------------------------------------------------------------------------


class NumberLit(Expression):
    def __init__(self, value):
        self.value = value
        self.ndim = 0

    def _precedence(self) -> int:
        if is_number(self.value) and self.value < 0:
            return _NEG
        return _ATOM

    __str__ = _walked_text(_leaf_text("value"))


class Placeholder(Expression):
    """A named constant whose value comes with the instance data."""

    def __init__(self, name: str, ndim: int = 0):
        _check_name(name, "Placeholder")
        if not isinstance(ndim, int) or isinstance(ndim, bool):
            raise TypeError(f"Placeholder ndim must be an int, got {type(ndim).__name__}")
        if ndim < 0:
            raise ValueError(f"Placeholder ndim must be non-negative, got {ndim}")
        self.name = name
        self.ndim = ndim

    __str__ = _walked_text(_leaf_text("name"))


class DecisionVar(Expression):
    """Base of the decision variables; ``ndim`` is the length of ``shape``."""

    def __init__(self, name: str, shape=()):
        _check_name(name, type(self).__name__)
        if not isinstance(shape, (tuple, list)):
            # Convenience: a single length stands for a one-dimensional shape.
            shape = (shape,)
        self.name = name
        self.shape = tuple(as_node(s) for s in shape)
        self.ndim = len(self.shape)

    __str__ = _walked_text(_leaf_text("name"))


class BinaryVar(DecisionVar):
    def __init__(self, name: str, shape=()):
        super().__init__(name, shape)


class IntegerVar(DecisionVar):
    def __init__(self, name: str, shape=(), lower_bound=None, upper_bound=None):
        super().__init__(name, shape)
        self.lower_bound = self._bound(lower_bound, "lower_bound")
        self.upper_bound = self._bound(upper_bound, "upper_bound")

    def _bound(self, value, which):
        bound = as_operand(value)
        if bound is None:
            raise TypeError(
                f"IntegerVar {self.name!r} {which} must be an expression or a "
                f"number, got {type(value).__name__}"
            )
        return bound


class Range:
    """The integers from ``start`` up to, not including, ``end``."""

    def __init__(self, start, end):
        self.start = as_node(start)
        self.end = as_node(end)

    @_walked_text
    def __str__(self):
        return ["range(", (yield (self.start, True, None)), ", ", (yield (self.end, True, None)), ")"]

    def __repr__(self) -> str:
        return _render(self, _range_repr_parts)


def _range_repr_parts(self):
    return ["Range(", (yield (self.start, True, None)), ", ", (yield (self.end, True, None)), ")"]


class Element(Expression):
    """An index that runs over a range, ``0..bound`` or an array's entries."""

    def __init__(self, name: str, belong_to):
        _check_name(name, "Element")
        if isinstance(belong_to, tuple):
            if len(belong_to) != 2:
                raise ValueError(
                    f"Element {name!r} range must be a pair (start, end), got "
                    f"{len(belong_to)} entries"
                )
            belong_to = Range(*belong_to)
        elif is_number(belong_to):
            belong_to = _number_literal(belong_to)
        elif not isinstance(belong_to, (Range, Expression)):
            raise TypeError(
                f"Element {name!r} must belong to a Range, a (start, end) pair, "
                f"a number or an expression, got {type(belong_to).__name__}"
            )
        self.name = name
        self.belong_to = belong_to
        if isinstance(belong_to, Range):
            self.ndim = 0
        else:
            # A scalar bound gives the values 0..bound; an array gives its
            # entries along the first axis, each one dimension smaller.
            array_ndim = belong_to.ndim
            self.ndim = array_ndim - 1 if array_ndim > 0 else 0

    __str__ = _walked_text(_leaf_text("name"))


class Subscript(Expression):
    def __init__(self, variable, subscripts):
        if not isinstance(subscripts, (list, tuple)):
            subscripts = [subscripts]
        self.variable = variable
        self.subscripts = [as_node(s) for s in subscripts]
        # No depth check here (indexing checks it): the lowering must be able
        # to see e.g. a subscripted element over a range and refuse it.
        var_ndim = getattr(variable, "ndim", 0)
        if not isinstance(var_ndim, int):
            var_ndim = 0
        self.ndim = var_ndim - len(self.subscripts)

    def __getitem__(self, key):
        # Keep one flat node: x[i][j] is the same as x[i, j].
        nested = super().__getitem__(key)
        return Subscript(self.variable, self.subscripts + nested.subscripts)

    @_walked_text
    def __str__(self):
        inner = []
        for s in self.subscripts:
            inner.append((yield (s, False, None)))
        return [(yield (self.variable, False, _ATOM)), "[", _joined(", ", inner), "]"]


class ArrayLength(Expression):
    def __init__(self, array, axis):
        self.array = array
        self.axis = axis
        self.ndim = 0

    @_walked_text
    def __str__(self):
        array = yield (self.array, False, _ATOM)
        return [array, ".len_at(", (yield (self.axis, True, None)), ")"]


# ---------------------------------------------------------------------------
# Operators
# ---------------------------------------------------------------------------


class _TermsOp(Expression):
    """n-ary operator over ``terms`` (a list)."""

    def __init__(self, terms):
        self.terms = [as_node(t) for t in terms]
        self.ndim = 0


class _InfixTermsOp(_TermsOp):
    _symbol = ""
    _prec = _ADD

    def _precedence(self) -> int:
        return self._prec

    @_walked_text
    def __str__(self):
        if not self.terms:
            return f"{type(self).__name__}([])"
        first, *rest = self.terms
        # Left-associative: a right-hand child of equal strength needs parens.
        parts = [(yield (first, False, self._prec))]
        for t in rest:
            parts.append((yield (t, False, self._prec + 1)))
        return _joined(f" {self._symbol} ", parts)


class AddOp(_InfixTermsOp):
    _symbol = "+"
    _prec = _ADD


class MulOp(_InfixTermsOp):
    _symbol = "*"
    _prec = _MUL


class _CallTermsOp(_TermsOp):
    _func = ""

    @_walked_text
    def __str__(self):
        terms = []
        for t in self.terms:
            terms.append((yield (t, False, None)))
        return [f"{self._func}(", _joined(", ", terms), ")"]


class MaxOp(_CallTermsOp):
    _func = "max"


class MinOp(_CallTermsOp):
    _func = "min"


class _UnaryOp(Expression):
    _func = ""

    def __init__(self, operand):
        self.operand = as_node(operand)
        self.ndim = 0

    @_walked_text
    def __str__(self):
        return [f"{self._func}(", (yield (self.operand, True, None)), ")"]


class LnOp(_UnaryOp):
    _func = "ln"


class Log2Op(_UnaryOp):
    _func = "log2"


class Log10Op(_UnaryOp):
    _func = "log10"


class CeilOp(_UnaryOp):
    _func = "ceil"


class FloorOp(_UnaryOp):
    _func = "floor"


class AbsOp(_UnaryOp):
    _func = "abs"


class ModOp(Expression):
    def __init__(self, left, right):
        self.left = as_node(left)
        self.right = as_node(right)
        self.ndim = 0

    def _precedence(self) -> int:
        return _MUL

    @_walked_text
    def __str__(self):
        left = yield (self.left, False, _MUL)
        return [left, " % ", (yield (self.right, False, _MUL + 1))]


class PowOp(Expression):
    def __init__(self, base, exponent):
        self.base = as_node(base)
        self.exponent = as_node(exponent)
        self.ndim = 0

    def _precedence(self) -> int:
        return _POW

    @_walked_text
    def __str__(self):
        # Right-associative, and a negative literal is parenthesised on
        # either side so the text never reads as -(a ** b).
        base = yield (self.base, False, _POW + 1)
        return [base, " ** ", (yield (self.exponent, False, _POW))]


class _ReductionOp(Expression):
    _func = ""

    def __init__(self, index, operand, condition=None):
        self.index = index
        self.operand = as_node(operand)
        self.condition = condition
        self.ndim = 0

    @_walked_text
    def __str__(self):
        args = [(yield (self.index, False, None)), (yield (self.operand, False, None))]
        if self.condition is not None:
            args.append((yield (self.condition, False, None)))
        return [f"{self._func}(", _joined(", ", args), ")"]


class SumOp(_ReductionOp):
    _func = "sum"


class ProdOp(_ReductionOp):
    _func = "prod"


# ---------------------------------------------------------------------------
# Conditions
# ---------------------------------------------------------------------------


class _Comparison(Condition):
    _symbol = ""

    def __init__(self, left, right):
        self.left = as_node(left)
        self.right = as_node(right)

    @_walked_text
    def __str__(self):
        left = yield (self.left, False, _CMP + 1)
        return [left, f" {self._symbol} ", (yield (self.right, False, _CMP + 1))]


class EqualOp(_Comparison):
    _symbol = "=="


class NotEqualOp(_Comparison):
    _symbol = "!="


class LessThanOp(_Comparison):
    _symbol = "<"


class LessThanEqualOp(_Comparison):
    _symbol = "<="


class GreaterThanOp(_Comparison):
    _symbol = ">"


class GreaterThanEqualOp(_Comparison):
    _symbol = ">="


class _LogicalOp(Condition):
    _symbol = ""

    def __init__(self, terms):
        # None stands for an absent condition and is kept as given.
        self.terms = list(terms)

    @_walked_text
    def __str__(self):
        if not self.terms:
            return f"{type(self).__name__}([])"
        # Every condition term is parenthesised: & | ^ bind more tightly
        # than comparisons, so the text stays unambiguous.
        parts = []
        for t in self.terms:
            if isinstance(t, Condition):
                parts.append(["(", (yield (t, True, None)), ")"])
            else:
                parts.append((yield (t, False, None)))
        return _joined(f" {self._symbol} ", parts)


class AndOp(_LogicalOp):
    _symbol = "&"


class OrOp(_LogicalOp):
    _symbol = "|"


class XorOp(_LogicalOp):
    _symbol = "^"
