#!/usr/bin/env bash
# ngtcp2's client fetches "/" over HTTP/3 and curl fetches it over TCP from
# the same router on the same port; the bodies must be identical.
#   h3_fetch_test.sh <quic_test_server>
set -euo pipefail
server="$1"
work="$(mktemp -d)"
mkfifo "$work/stdin"
"$server" <"$work/stdin" >"$work/server.out" &
server_pid=$!
# The server runs until its stdin closes.
exec 3>"$work/stdin"
trap 'exec 3>&-; wait "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 200); do
  line="$(head -n1 "$work/server.out")"
  [ -n "$line" ] && break
  sleep 0.1
done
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
