"""The compilation core: registry, instance data, expression trees and compilation."""

from .var_registry import VarRegistry, IntegerBound

__all__ = ["VarRegistry", "IntegerBound"]
