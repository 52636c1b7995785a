#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds over a scratch copy of
# its seed corpus, FUZZ_JOBS targets at a time (default 1); each target's
# output is shown only when it fails.
#   scripts/fuzz.sh <fuzz build folder> [seconds per target]
set -euo pipefail
build="${1:-build/fuzz}"
seconds="${2:-15}"
jobs="${FUZZ_JOBS:-1}"
list="$build/fuzz/targets.txt"
[ -f "$list" ] || { echo "fuzz: no targets list in $build"; exit 0; }

run_one() {
  local name="$1" corpus="$2" scratch
  scratch=$(mktemp -d)
  # A crashing input is kept in the build folder (not the checkout), named in the output below.
  mkdir -p "$build/fuzz/crashes"
  if "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$build/fuzz/crashes/$name-" "$scratch" "$corpus" >"$scratch.log" 2>&1; then
    echo "fuzz: $name for ${seconds}s over $corpus: ok"
    rm -rf "$scratch" "$scratch.log"
    return 0
  fi
  echo "fuzz: $name for ${seconds}s over $corpus: FAILED"
  tail -40 "$scratch.log"
  rm -rf "$scratch" "$scratch.log"
  return 1
}

status=0
count=0
running=0
while IFS='=' read -r name corpus; do
  [ -n "$name" ] || continue
  run_one "$name" "$corpus" &
  count=$((count + 1))
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done <"$list"
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
echo "fuzz: $count targets run"
exit $status
