"""Runs every benchmark of this folder (the modules named *_bench.py) and prints their tables."""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

for path in sorted(HERE.glob("*_bench.py")):
    importlib.import_module(path.stem).main()
