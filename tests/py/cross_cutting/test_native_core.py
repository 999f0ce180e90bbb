"""The shared C++ of the package is one library, loaded once per process by every module."""

import importlib
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process's memory map")
def test_every_module_maps_the_one_native_core():
    names = [line.strip() for line in (ROOT / "src" / "modules.txt").read_text().splitlines() if line[:1].isalpha()]
    for name in names:
        importlib.import_module(name)
    paths = {line.split()[-1] for line in pathlib.Path("/proc/self/maps").read_text().splitlines() if "/" in line}
    cores = {p for p in paths if p.endswith("/libzt_native.so")}
    assert len(cores) == 1, cores
    core = pathlib.Path(cores.pop())
    assert core.parent.name == "zentara_transpiler"
    # Every module sits below the folder of the core, where its RPATH points.
    modules = {pathlib.Path(p) for p in paths if "zentara_transpiler" in p and ".cpython-" in p}
    assert len(modules) == len(names)
    assert all(core.parent in m.parents for m in modules)
