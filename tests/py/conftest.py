"""Fixtures shared by the Python tests. Plain helper functions live in helpers.py: test files import
them by name, which pytest does not support for conftest modules."""

import pytest

from zentara_transpiler.core import VarRegistry


@pytest.fixture
def registry():
    """A fresh, empty variable registry."""
    return VarRegistry({}, 0, {})
