"""zentara: a small modelling library for optimisation problems.

Models are written with placeholders (instance constants), binary and
integer decision variables, elements (indices over ranges or arrays) and
the usual arithmetic, then collected in a ``Problem`` with an objective,
named ``Constraint``s and ``CustomPenaltyTerm``s.  The resulting node trees
are what ``zentara_transpiler`` lowers and compiles::

    import zentara as zt

    d = zt.Placeholder("d", ndim=1)
    x = zt.BinaryVar("x", shape=(d.len_at(0),))
    i = zt.Element("i", d.len_at(0))
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, d[i] * x[i])
    problem += zt.Constraint("one", zt.sum(i, x[i]) == 1)
"""

from .expressions import (
    AbsOp,
    AddOp,
    AndOp,
    ArrayLength,
    BinaryVar,
    CeilOp,
    Condition,
    DecisionVar,
    Element,
    EqualOp,
    Expression,
    FloorOp,
    GreaterThanEqualOp,
    GreaterThanOp,
    IntegerVar,
    LessThanEqualOp,
    LessThanOp,
    Log2Op,
    Log10Op,
    LnOp,
    MaxOp,
    MinOp,
    ModOp,
    MulOp,
    NotEqualOp,
    NumberLit,
    OrOp,
    Placeholder,
    PowOp,
    ProdOp,
    Range,
    Subscript,
    SumOp,
    XorOp,
)
from .functions import abs, ceil, floor, ln, log2, log10, max, min, prod, sum
from .problem import Constraint, CustomPenaltyTerm, Problem, ProblemSense
from .records import Evaluation, MeasuringTime, Record, SampleSet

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
    "sum",
    "prod",
    "ceil",
    "floor",
    "abs",
    "ln",
    "log2",
    "log10",
    "max",
    "min",
    "ProblemSense",
    "Constraint",
    "CustomPenaltyTerm",
    "Problem",
    "Evaluation",
    "Record",
    "MeasuringTime",
    "SampleSet",
]
