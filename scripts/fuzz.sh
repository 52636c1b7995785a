#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds over a scratch copy of
# its seed corpus. Usage: scripts/fuzz.sh <fuzz build folder> [seconds per target]
set -euo pipefail
build="${1:-build/fuzz}"
seconds="${2:-15}"
list="$build/fuzz/targets.txt"
[ -f "$list" ] || { echo "fuzz: no targets list in $build"; exit 0; }
status=0
count=0
while IFS='=' read -r name corpus; do
  [ -n "$name" ] || continue
  scratch=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s over $corpus"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
        "$scratch" "$corpus" >"$scratch.log" 2>&1; then
    tail -40 "$scratch.log"
    status=1
  fi
  rm -rf "$scratch" "$scratch.log"
  count=$((count + 1))
done <"$list"
echo "fuzz: $count targets run"
exit $status
