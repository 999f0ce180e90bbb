"""Problem compilation: the problem model, compile_model, compile_fragment and CompiledInstance."""

from .compiled_problem import CompiledInstance
