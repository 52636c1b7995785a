#!/usr/bin/env bash
# Two processes on loopback: one endpoint listens, another dials it by its
# 64-hex id and by its base-32 id and echoes bytes on concurrent streams;
# the dialler checks every byte and that the key it reached is the one it
# dialled. The volume (streams x bytes, past the connection's 64 MiB windows
# both ways) is sent on the first dial; the second checks the other text form
# reaches the same key, on as many streams with smaller ones.
#
#   bash tests/p2p/echo_test.sh <p2p_echo> [streams] [bytes per stream] [bytes per stream, second dial]
set -euo pipefail
bin="$1"
streams="${2:-100}"
bytes="${3:-131072}"
second_bytes="${4:-131072}"
work="$(mktemp -d)"
listener=""
cleanup() {
  exec {fd}>&- 2>/dev/null || true
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/stdin"
# The listener opens its output only once the fifo has a writer (below), so the
# file is made first: tail must find it however the two race.
: >"$work/listen.out"
"$bin" listen <"$work/stdin" >"$work/listen.out" &
listener=$!
exec {fd}>"$work/stdin"
read -r line < <(tail -f "$work/listen.out" | head -n1)
id="$(sed -e 's/.*"id":"\([0-9a-f]*\)".*/\1/' <<<"$line")"
b32="$(sed -e 's/.*"base32":"\([a-z2-7]*\)".*/\1/' <<<"$line")"
port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"
[ "${#id}" -eq 64 ] || { echo "no id in: $line"; exit 1; }

check() {
  local what="$1" text="$2" n="$3" bytes="$4" out
  out="$("$bin" dial "$text" "127.0.0.1:$port" "$n" "$bytes")"
  grep -q '"ok":true' <<<"$out" || { echo "FAIL $what: $out"; exit 1; }
  grep -q "\"remote\":\"$id\"" <<<"$out" || { echo "FAIL $what: reached another key: $out"; exit 1; }
  echo "ok: $what, $n streams of $bytes bytes echoed"
}
check "dial by hex id" "$id" "$streams" "$bytes"
check "dial by base-32 id (upper case)" "${b32^^}" "$streams" "$second_bytes"
