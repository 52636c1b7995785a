#!/usr/bin/env bash
# A flood of half-open handshakes against a listening endpoint: the raw
# client (`p2p_echo flood`) sends client Initials it never follows up, in
# rounds, while the listener's resident memory is read after each round. A
# real peer dialling during the flood and one dialling after it are served.
# The endpoint keeps a bounded number of handshakes in progress, so its
# memory stops growing once the flood reaches that cap.
#
#   bash tests/p2p/half_open_test.sh <p2p_echo> [handshakes, default 10000] [memory goal MiB]
#
# With a memory goal (an optimised build: the sanitizers' allocators keep
# freed memory in quarantine) the resident memory after every round must
# stay under it, and the last round may hold at most 8 MiB more than the
# second (the cap was reached within the first).
set -euo pipefail
bin="$1"
total="${2:-10000}"
goal_mib="${3:-}"
rounds=10
work="$(mktemp -d)"
listener=""
cleanup() {
  exec {fd}>&- 2>/dev/null || true
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
# default) before reuse; a small one keeps the sanitizer run's footprint low.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
mkfifo "$work/stdin"
# Made first: the listener opens its output only once the fifo has a writer.
: >"$work/listen.out"
"$bin" listen <"$work/stdin" >"$work/listen.out" &
listener=$!
exec {fd}>"$work/stdin"
read -r line < <(tail -f "$work/listen.out" | head -n1)
id="$(sed -e 's/.*"id":"\([0-9a-f]*\)".*/\1/' <<<"$line")"
port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"
[ "${#id}" -eq 64 ] || { echo "no id in: $line"; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$listener/status"; }
served() {
  local what="$1" out
  out="$(timeout 120 "$bin" dial "$id" "127.0.0.1:$port" 4 4096)" || { echo "FAIL: $what: the dial failed: $out"; exit 1; }
  grep -q '"ok":true' <<<"$out" || { echo "FAIL: $what: $out"; exit 1; }
  echo "ok: $what: a real peer echoed 4 streams"
}

per_round=$((total / rounds))
samples=()
answered=0
echo "listener resident memory before the flood: $(($(rss_kib) / 1024)) MiB"
for r in $(seq 1 "$rounds"); do
  if [ "$r" -eq $((rounds / 2)) ]; then
    # A real peer dials while this round floods.
    "$bin" flood "$id" "127.0.0.1:$port" "$per_round" >"$work/flood.out" &
    flooder=$!
    served "during the flood"
    wait "$flooder" || { echo "FAIL: the flood failed"; exit 1; }
  else
    "$bin" flood "$id" "127.0.0.1:$port" "$per_round" >"$work/flood.out" || { echo "FAIL: the flood failed"; exit 1; }
  fi
  a="$(sed -e 's/.*"answered":\([0-9]*\).*/\1/' "$work/flood.out")"
  answered=$((answered + a))
  kib="$(rss_kib)"
  samples+=("$kib")
  echo "after $((r * per_round)) half-open handshakes ($answered answered): resident $((kib / 1024)) MiB"
done
kill -0 "$listener" || { echo "FAIL: the listener died"; exit 1; }
served "after the flood"
# Most Initials must have reached the endpoint and been answered, or the
# flood tested nothing.
[ "$answered" -ge $((total * 9 / 10)) ] || { echo "FAIL: only $answered of $total Initials were answered"; exit 1; }

if [ -n "$goal_mib" ]; then
  for kib in "${samples[@]}"; do
    [ "$kib" -lt $((goal_mib * 1024)) ] || { echo "FAIL: resident $((kib / 1024)) MiB, goal under $goal_mib MiB"; exit 1; }
  done
  growth=$((samples[rounds - 1] - samples[1]))
  [ "$growth" -le $((8 * 1024)) ] || { echo "FAIL: resident memory grew $((growth / 1024)) MiB after the cap was reached"; exit 1; }
  echo "ok: resident memory under $goal_mib MiB throughout; $((growth / 1024)) MiB growth from round 2 to round $rounds"
fi
echo "ok: $total half-open handshakes, $answered answered; other peers served"
