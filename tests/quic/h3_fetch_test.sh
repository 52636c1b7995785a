#!/usr/bin/env bash
# ngtcp2's client fetches "/" over HTTP/3 and curl fetches it over TCP from
# the same router on the same port; the bodies must be identical.
#   h3_fetch_test.sh <quic_test_server>
set -euo pipefail
server="$1"
work="$(mktemp -d)"
mkfifo "$work/stdin" "$work/stdout"
"$server" <"$work/stdin" >"$work/stdout" &
server_pid=$!
# The server runs until its stdin closes; its first line says where it listens.
exec 3>"$work/stdin" 4<"$work/stdout"
trap 'exec 3>&- 4<&-; wait "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 20 line <&4
port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"
mkdir "$work/h3"
gtlsclient -q --exit-on-all-streams-close --timeout=10s --download="$work/h3" \
  127.0.0.1 "$port" "https://127.0.0.1:$port/"
curl -sk --http1.1 -o "$work/tcp.html" "https://127.0.0.1:$port/"
test -s "$work/tcp.html"
if ! cmp "$work/h3/index.html" "$work/tcp.html"; then
  echo "HTTP/3 and TCP bodies differ"
  exit 1
fi
echo "ok: same body over HTTP/3 and TCP ($(wc -c <"$work/tcp.html") bytes)"
