"""Models far deeper than the interpreter's recursion limit print: the text of a
deep tree is the text of its levels, each printed alone, put together.

The recursion limit is left as it is: a text form that recursed would raise
RecursionError here.
"""

import sys

import pytest

import zentara as zt

DEPTH = 5_000
x = zt.BinaryVar("x", shape=(4,))
y = zt.IntegerVar("y", lower_bound=0, upper_bound=3)
i = zt.Element("i", (0, 3))


class Mark(zt.Placeholder):
    """A leaf printed as MARK that binds as tightly as the level it stands for."""

    def __init__(self):
        super().__init__("MARK")
        self.binds = 10

    def _precedence(self):
        return self.binds


class ConditionMark(zt.Condition):
    def __str__(self):
        return "MARK"


# One level of each chain: `wrap(m)` puts the next level where `m` stands.
CHAINS = {
    "left-deep sum": lambda m: m + y,
    "left-deep product": lambda m: m * x[1],
    "right-deep subtraction": lambda m: y - m,
    "power base": lambda m: m ** 2,
    "power exponent": lambda m: 2 ** m,
    "remainder": lambda m: 7 % m,
    "absolute value": lambda m: zt.abs(m),
    "maximum": lambda m: zt.max(y, m),
    "sum": lambda m: zt.sum(i, m),
    "sum over a condition": lambda m: zt.sum(i, y, (m == 1) | (y >= 2)),
    "subscript": lambda m: x[m],
    "subscript of a subscript": lambda m: zt.Subscript(m, [i]),
    "array length": lambda m: zt.ArrayLength(m, 1),
    "number holding a node": lambda m: zt.NumberLit(m),
    "conditions": lambda m: (y < 1) & m,
    "negative literal operands": lambda m: -1 * (m + -2),
}


def deep_chain(name, depth):
    """The chain of `depth` levels and its text, put together from its levels."""
    wrap = CHAINS[name]
    mark = ConditionMark() if name == "conditions" else Mark()
    tree, before, after = mark, [], []
    for _ in range(depth):
        level = wrap(mark)
        if isinstance(mark, Mark):
            mark.binds = level._precedence()
        parts = str(level).split("MARK")
        assert len(parts) == 2
        before.append(parts[0])
        after.append(parts[1])
        tree = wrap(tree)
    return tree, "".join(reversed(before)) + "MARK" + "".join(after)


@pytest.mark.parametrize("name", CHAINS)
def test_a_deep_tree_prints_as_its_levels_do(name):
    assert sys.getrecursionlimit() < DEPTH
    tree, text = deep_chain(name, DEPTH)
    assert str(tree) == text
    assert repr(tree) == f"{type(tree).__name__}({text})"


def test_a_problem_built_with_100_000_additions_prints():
    n = 100_000
    v = zt.BinaryVar("v", shape=(n,))
    problem = zt.Problem("deep")
    for k in range(n):
        problem += v[k]
    problem += zt.Constraint("top", v[0] <= 1, forall=[(i, i != 1)])
    text = " + ".join(f"v[{k}]" for k in range(n))
    assert str(problem) == "\n".join(["Problem 'deep' (minimize)", f"  objective: {text}",
                                      "  constraint top: v[0] <= 1 forall i if i != 1"])


def test_user_text_forms_are_honoured_inside_a_deep_tree():
    class Shout(zt.Placeholder):
        def __str__(self):
            return self.name.upper()

    class Formatted(zt.Placeholder):
        def __format__(self, spec):
            return "<formatted>"

    tree = Shout("a")
    for _ in range(DEPTH):
        tree = zt.abs(tree) + Formatted("b")
    # abs() formats its operand and sums print with str().
    assert str(tree) == "abs(" * DEPTH + "A" + ") + b" * DEPTH
    assert str(zt.abs(Formatted("b"))) == "abs(<formatted>)"
