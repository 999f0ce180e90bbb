#!/usr/bin/env bash
# Runs a test command once per group of suites, all at once, and fails when any run fails. Under
# the sanitizers a pytest run is single-threaded and several times slower: on two cores, two groups
# take about half the time of one run. Each run's output is kept aside and printed whole, run after
# run, when all have ended, so their lines do not mix.
#
#     scripts/pytest-groups.sh "SUITES OF GROUP 1" "SUITES OF GROUP 2" -- COMMAND [ARG...]
#
# Each run is COMMAND with its group's arguments (split on spaces) after it.
set -uo pipefail
groups=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  groups+=("$1")
  shift
done
if [ "$#" -lt 2 ] || [ "${#groups[@]}" -eq 0 ]; then
  echo "usage: $0 GROUP [GROUP...] -- COMMAND [ARG...]" >&2
  exit 2
fi
shift
outputs=$(mktemp -d)
trap 'rm -rf "$outputs"' EXIT
pids=()
for i in "${!groups[@]}"; do
  # shellcheck disable=SC2086 # a group is a list of arguments
  "$@" ${groups[$i]} >"$outputs/$i" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!groups[@]}"; do
  wait "${pids[$i]}" || failed=1
  echo "==== ${groups[$i]}"
  cat "$outputs/$i"
done
exit "$failed"
