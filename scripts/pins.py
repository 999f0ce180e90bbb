"""Prints pinned requirements of the project, one a line, as pyproject.toml states them.

pyproject.toml is the one place where each pin is written: `build` is `[build-system] requires`
(the build backend and the tools it runs), `run` is `[project] dependencies`, and any other name
is that extra of `[project.optional-dependencies]` (`test`, `dev`).

    python scripts/pins.py build run test
"""

import pathlib
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def pins(groups):
    meta = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    extras = meta["project"].get("optional-dependencies", {})
    out = []
    for group in groups:
        if group == "build":
            out += meta["build-system"]["requires"]
        elif group == "run":
            out += meta["project"]["dependencies"]
        elif group in extras:
            out += extras[group]
        else:
            sys.exit(f"pins.py: no group {group!r} in pyproject.toml (build, run, {', '.join(extras)})")
    return out


if __name__ == "__main__":
    print("\n".join(pins(sys.argv[1:])))
