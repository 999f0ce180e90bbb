"""Compiles zentara optimisation models with instance data into PUBO and dimod CQM forms."""

from . import exceptions, core

__all__ = ["exceptions", "core"]
