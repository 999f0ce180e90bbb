"""Problems, constraints and custom penalty terms.

``forall`` of a constraint or a penalty term is always stored as a list of
``(element, condition)`` tuples, outermost element first, with ``None``
where an element carries no condition.
"""

from __future__ import annotations

import enum

from .expressions import AddOp, Condition, Element, NumberLit, as_node, as_operand

__all__ = ["ProblemSense", "Constraint", "CustomPenaltyTerm", "Problem"]


class ProblemSense(enum.Enum):
    MINIMIZE = enum.auto()
    MAXIMIZE = enum.auto()


def _normalise_forall(forall, owner: str) -> list:
    if forall is None:
        return []
    # A lone element or a lone (element, condition) pair is accepted as a
    # one-entry list; a pair is told apart from a list of two entries by
    # its second member being a condition or None.
    if isinstance(forall, Element) or _is_pair(forall):
        forall = [forall]
    elif not isinstance(forall, (list, tuple)):
        raise TypeError(
            f"{owner} forall must be a list of elements or (element, condition) "
            f"pairs, got {type(forall).__name__}"
        )
    entries = []
    for entry in forall:
        if isinstance(entry, Element):
            entries.append((entry, None))
        elif isinstance(entry, (tuple, list)) and len(entry) == 2:
            element, condition = entry
            if not isinstance(element, Element):
                raise TypeError(
                    f"{owner} forall entry must start with an Element, "
                    f"got {type(element).__name__}"
                )
            if condition is not None and not isinstance(condition, Condition):
                raise TypeError(
                    f"{owner} forall condition must be a condition or None, "
                    f"got {type(condition).__name__}"
                )
            entries.append((element, condition))
        else:
            raise TypeError(
                f"{owner} forall entry must be an Element or an "
                f"(element, condition) pair, got {entry!r}"
            )
    return entries


def _is_pair(value) -> bool:
    return (
        isinstance(value, tuple)
        and len(value) == 2
        and isinstance(value[0], Element)
        and (value[1] is None or isinstance(value[1], Condition))
    )


def _forall_text(forall) -> str:
    parts = []
    for element, condition in forall:
        parts.append(str(element) if condition is None else f"{element} if {condition}")
    return ", ".join(parts)


class Constraint:
    """A named comparison, optionally quantified over elements."""

    def __init__(self, name: str, expression, forall=()):
        if not isinstance(name, str):
            raise TypeError(f"Constraint name must be a str, got {type(name).__name__}")
        self.name = name
        # Kept as given: the compiler itself refuses comparisons it cannot
        # turn into constraint rows, with its own message.
        self.expression = expression
        self.forall = _normalise_forall(forall, f"Constraint {name!r}")

    def __str__(self) -> str:
        text = f"{self.name}: {self.expression}"
        if self.forall:
            text += f" forall {_forall_text(self.forall)}"
        return text

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"


class CustomPenaltyTerm:
    """A named expression added as a penalty, optionally quantified."""

    def __init__(self, name: str, expression, forall=()):
        if not isinstance(name, str):
            raise TypeError(
                f"CustomPenaltyTerm name must be a str, got {type(name).__name__}"
            )
        self.name = name
        self.expression = as_node(expression)
        self.forall = _normalise_forall(forall, f"CustomPenaltyTerm {name!r}")

    def __str__(self) -> str:
        text = f"{self.name}: {self.expression}"
        if self.forall:
            text += f" forall {_forall_text(self.forall)}"
        return text

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"


class Problem:
    """An objective with a sense, named constraints and penalty terms."""

    def __init__(self, name: str, sense: ProblemSense = ProblemSense.MINIMIZE):
        if not isinstance(name, str):
            raise TypeError(f"Problem name must be a str, got {type(name).__name__}")
        if not isinstance(sense, ProblemSense):
            raise TypeError(
                f"Problem sense must be a ProblemSense, got {type(sense).__name__}"
            )
        self.name = name
        self.sense = sense
        self._initial_objective = NumberLit(0)
        self.objective = self._initial_objective
        self.constraints: dict[str, Constraint] = {}
        self.custom_penalty_terms: dict[str, CustomPenaltyTerm] = {}

    def __iadd__(self, other):
        if isinstance(other, Constraint):
            self._add_named(self.constraints, other, "constraint")
        elif isinstance(other, CustomPenaltyTerm):
            self._add_named(self.custom_penalty_terms, other, "custom penalty term")
        elif isinstance(other, Condition):
            raise TypeError(
                f"cannot add the bare condition {other} to a problem; "
                f"wrap it in Constraint(name, condition)"
            )
        else:
            term = as_operand(other)
            if term is None:
                raise TypeError(
                    f"cannot add {type(other).__name__} to a problem; expected an "
                    f"expression, a number, a Constraint or a CustomPenaltyTerm"
                )
            # The untouched initial 0 is replaced rather than summed, so a
            # problem with one objective term lowers to just that term.
            if self.objective is self._initial_objective:
                self.objective = term
            else:
                self.objective = AddOp([self.objective, term])
        return self

    @staticmethod
    def _add_named(table: dict, item, kind: str) -> None:
        if item.name in table:
            raise ValueError(f"a {kind} named {item.name!r} is already in the problem")
        table[item.name] = item

    def __str__(self) -> str:
        lines = [f"Problem {self.name!r} ({self.sense.name.lower()})"]
        lines.append(f"  objective: {self.objective}")
        for constraint in self.constraints.values():
            lines.append(f"  constraint {constraint}")
        for term in self.custom_penalty_terms.values():
            lines.append(f"  penalty {term}")
        return "\n".join(lines)

    def __repr__(self) -> str:
        return f"Problem({self.name!r}, sense={self.sense})"

