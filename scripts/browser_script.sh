#!/usr/bin/env bash
# One browser script of the test phase: bash scripts/browser_script.sh <seconds> <command…>.
# The command is ended once it has run <seconds> (a script once hung after its last case, and the run waited for it
# past the landing limit), and one that fails is run once more before it fails the step, as a network test is: these
# scripts hold real-time bounds on a shared machine. A script that passes only on its second run is named, with its
# first run's last lines, so its flake is not lost.
set -uo pipefail
limit="$1"
shift
first=$(mktemp)
trap 'rm -f "$first"' EXIT
timeout -k 20 "$limit" "$@" >"$first" 2>&1
rc=$?
if [ "$rc" -eq 0 ]; then
  cat "$first"
  exit 0
fi
timeout -k 20 "$limit" "$@"
again=$?
echo
if [ "$rc" -eq 124 ]; then
  echo "browser script: the first run was ended after ${limit}s: it had not finished"
else
  echo "browser script: the first run failed (status $rc)"
fi
if [ "$again" -eq 0 ]; then
  echo "browser script: passed only when run again: $*"
else
  echo "browser script: failed again (status $again)"
fi
echo "browser script: the first run's last 60 lines:"
tail -n 60 "$first" | sed 's/^/  | /'
exit "$again"
