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
  echo "$name" >>"$failed"
  tail -40 "$scratch.log"
  # The input itself, so a run whose build folder is gone can still be replayed (base64 -d > file).
  local input
  for input in "$build/fuzz/crashes/$name-"*; do
    [ -f "$input" ] || continue
    echo "fuzz: $name input $(basename "$input") ($(stat -c %s "$input") bytes), base64, first 4 KiB:"
    head -c 4096 "$input" | base64 -w 120
  done
  rm -rf "$scratch" "$scratch.log"
  return 1
}

# Failing targets are named again at the foot: a long log is often read from its tail.
failed=$(mktemp)
trap 'rm -f "$failed"' EXIT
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
if [ -s "$failed" ]; then
  echo "fuzz: failed: $(sort "$failed" | xargs) (their crashing inputs are in $build/fuzz/crashes)"
fi
exit $status
