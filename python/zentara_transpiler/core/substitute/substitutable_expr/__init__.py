"""Substitutable expression trees: every node substitutes instance data into a polynomial."""

from .expression import (
    SubstitutableExpr,
    SubstitutableCondition,
    Number,
    MultipleOperator,
    MultipleOpeKind,
    Subtraction,
    TrueCondition,
    ConstraintCondition,
    ConstraintKind,
    OtherConstraintCondition,
    OtherConstraintKind,
    ConditionOperator,
    ConditionOperatorKind,
)
from .variable import (
    Variable,
    Element,
    DecisionVarKind,
    DecisionVariable,
    Placeholder,
    Subscript,
    ArrayLength,
)
from .unary_node import UnaryNode, UnaryOpeKind
from .reduction_node import ReductionNode, ReductionOpeKind
from .binary_node import BinaryNode, BinaryOpeKind
