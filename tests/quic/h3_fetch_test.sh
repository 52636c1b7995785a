#!/usr/bin/env bash
# ngtcp2's client fetches "/" over HTTP/3 and curl fetches it over TCP from
# the same router on the same port; the bodies must be identical.
#   h3_fetch_test.sh <quic_test_server>
set -euo pipefail
server="$1"
work="$(mktemp -d)"
server_pid=""
stop_server() {
  exec 3>&- 4<&- || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  server_pid=""
  rm -f "$work/stdin" "$work/stdout"
}
trap 'stop_server; rm -rf "$work"' EXIT
# The server takes its UDP port from the system and then binds TCP on the same
# number; another program may hold that number over TCP already (other tests
# run beside this one), and the server then says "tcp":false. Start again.
line=""
for attempt in 1 2 3 4 5; do
  mkfifo "$work/stdin" "$work/stdout"
  "$server" <"$work/stdin" >"$work/stdout" &
  server_pid=$!
  # The server runs until its stdin closes; its first line says where it listens.
  exec 3>"$work/stdin" 4<"$work/stdout"
  read -r -t 20 line <&4 || { echo "the server printed no listening line"; exit 1; }
  [[ "$line" == *'"tcp":true'* ]] && break
  echo "attempt $attempt: the server's port is taken over TCP ($line); starting it again"
  stop_server
  line=""
done
[ -n "$line" ] || { echo "the server found no port free over both UDP and TCP"; exit 1; }
port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"
mkdir "$work/h3"
gtlsclient -q --exit-on-all-streams-close --timeout=10s --download="$work/h3" \
  127.0.0.1 "$port" "https://127.0.0.1:$port/" || { echo "HTTP/3 fetch failed: $?"; exit 1; }
curl -sSk --http1.1 -o "$work/tcp.html" "https://127.0.0.1:$port/" || { echo "TCP fetch failed: $?"; exit 1; }
test -s "$work/tcp.html"
if ! cmp "$work/h3/index.html" "$work/tcp.html"; then
  echo "HTTP/3 and TCP bodies differ"
  exit 1
fi
echo "ok: same body over HTTP/3 and TCP ($(wc -c <"$work/tcp.html") bytes)"
