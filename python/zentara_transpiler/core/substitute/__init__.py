"""Substitution: the polynomial form, the expression trees and the lowering of zentara models."""

from .substituted_repr import SubstitutedExpression
from . import substitutable_expr
from .subs_lowering import make_substitutable, convert_to_subs_condition
