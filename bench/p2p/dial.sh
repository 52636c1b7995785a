#!/usr/bin/env bash
# How long a fresh peer-to-peer connection takes to dial on loopback
# (connect() until the handshake is confirmed): p2p_echo dials against
# p2p_echo listen, a fresh connection each time, median over the dials.
# On loopback a handshake is a few round trips of well under a millisecond
# each, so the median should be a few milliseconds at most; a figure near
# 20-25 ms means a flight is waiting for a timer (pacing before the first
# round trip is measured, a delayed acknowledgement). Run by hand:
#
#   cmake --preset release && cmake --build --preset release --target p2p_echo
#   bash bench/p2p/dial.sh [build-dir, default build/release] [dials, default 200]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
dials="${2:-200}"
ours="$build/platform/p2p/p2p_echo"
[ -x "$ours" ] || { echo "build p2p_echo first ($ours)"; exit 1; }

work="$(mktemp -d)"
pid=""
fd=""
cleanup() {
  [ -n "$fd" ] && { exec {fd}>&- || true; }
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; }
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/listen.stdin"
"$ours" listen <"$work/listen.stdin" >"$work/listen.out" &
pid=$!
exec {fd}>"$work/listen.stdin"
read -r line < <(tail -f "$work/listen.out" | head -n1)
id="$(sed -e 's/.*"id":"\([0-9a-f]*\)".*/\1/' <<<"$line")"
port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"

"$ours" dials "$id" "127.0.0.1:$port" "$dials"
