#!/usr/bin/env bash
# Runs a build command (pip's verbose install) with its whole output kept in a log and the build's
# own part shown as it happens: scikit-build-core's steps (lines starting "***"), then everything
# from "*** Building project" to "*** Installing project" (ninja's progress and every compiler
# diagnostic). A failed command prints the whole log and fails with the command's exit status.
#
#     scripts/logged-build.sh build/install.log .venv/bin/python -m pip install -v ...
set -uo pipefail
if [ "$#" -lt 2 ]; then
  echo "usage: $0 LOG COMMAND [ARG...]" >&2
  exit 2
fi
log=$1
shift
mkdir -p "$(dirname "$log")"
echo "Building; the whole log is in $log"
# sed -u passes each line on as soon as it is read; pip flushes every line of the build's output.
"$@" 2>&1 | tee "$log" | sed -u -n -e '/\*\*\* Building project/,/\*\*\* Installing project/{p;b}' -e '/^ *\*\*\* /p' \
    -e '/^Successfully installed/p'
status=("${PIPESTATUS[@]}")
if [ "${status[0]}" -ne 0 ]; then
  echo "---- the build failed (exit ${status[0]}); its whole log ($log):"
  cat "$log"
  exit "${status[0]}"
fi
if [ "${status[1]}" -ne 0 ] || [ "${status[2]}" -ne 0 ]; then
  echo "the build's output could not be written to $log or shown" >&2
  exit 1
fi
