"""Plain result records that solvers and the transpiler's decoders fill in."""

from __future__ import annotations

import dataclasses
from typing import Any

__all__ = ["Evaluation", "Record", "MeasuringTime", "SampleSet"]


@dataclasses.dataclass
class Evaluation:
    """Per-sample measures of solutions; any of them may be absent."""

    energy: Any = None
    objective: Any = None
    constraint_violations: Any = None
    penalty: Any = None


@dataclasses.dataclass
class Record:
    """Solutions per decision-variable name and how often each occurred."""

    solution: Any
    num_occurrences: Any


@dataclasses.dataclass
class MeasuringTime:
    """Timings of a solve; decoders that know none leave it empty."""


@dataclasses.dataclass
class SampleSet:
    record: Record
    evaluation: Evaluation
    measuring_time: MeasuringTime
