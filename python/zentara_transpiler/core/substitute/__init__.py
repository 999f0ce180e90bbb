"""Substitution: the polynomial form, the expression trees and the lowering of zentara models."""

from .substituted_repr import SubstitutedExpression
from . import substitutable_expr
