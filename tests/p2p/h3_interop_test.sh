#!/usr/bin/env bash
# The endpoint's connection layer against peers nobody here wrote: with a
# test X.509 identity and ALPN "h3" it fetches a file from ngtcp2's
# gtlsserver and serves one to ngtcp2's gtlsclient, first on a clean path,
# then with both tools losing 5 % of the packets each way; every body must
# match the file byte for byte. Skipped (exit 77) where the tools are missing.
#
#   bash tests/p2p/h3_interop_test.sh <p2p_h3_interop> [bytes, default 64 MiB]
set -euo pipefail
bin="$1"
bytes="${2:-67108864}"
for tool in gtlsserver gtlsclient openssl python3; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool (Debian packages ngtcp2-server, ngtcp2-client)"; exit 77; }
done
work="$(mktemp -d)"
pids=()
fds=()
cleanup() {
  for f in "${fds[@]}"; do exec {f}>&- 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Only the processes started here: a bare `wait` also waits for every
  # process substitution still running.
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir "$work/htdocs" "$work/got"
head -c "$bytes" /dev/urandom >"$work/htdocs/blob"
free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Each transfer is bounded so that a stall fails the test with a reason
# instead of running into ctest's limit.
limit=300

# Our endpoint fetches from gtlsserver.
fetch_from_server() {
  local what="$1"; shift
  local port pid out
  port="$(free_port)"
  gtlsserver -q "$@" -d "$work/htdocs" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" >"$work/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do
    ss -Hlun "sport = :$port" | grep -q . && break
    read -r -t 0.05 <> <(:) || true
  done
  local t0=$SECONDS
  out="$(timeout "$limit" "$bin" fetch "127.0.0.1:$port" /blob "$work/got/fetched" "$work/cert.pem")" || {
    echo "FAIL $what: the fetch failed: $out"; tail -n 5 "$work/server.log"; exit 1; }
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -q '"ok":true' <<<"$out" || { echo "FAIL $what: $out"; exit 1; }
  cmp "$work/htdocs/blob" "$work/got/fetched" || { echo "FAIL $what: the body differs from the file"; exit 1; }
  rm -f "$work/got/fetched"
  echo "ok: $what: fetched $bytes bytes from gtlsserver ($((SECONDS - t0)) s)"
}

# gtlsclient fetches from our endpoint.
serve_to_client() {
  local what="$1"; shift
  local port line fd
  mkfifo "$work/serve.stdin"
  "$bin" serve "$work/cert.pem" "$work/key.pem" "$work/htdocs/blob" <"$work/serve.stdin" >"$work/serve.out" 2>"$work/serve.err" &
  local serve_pid=$!
  pids+=("$serve_pid")
  exec {fd}>"$work/serve.stdin"
  fds+=("$fd")
  # Its first line names its port; polled, so nothing outlives the wait.
  line=""
  for _ in $(seq 1 1200); do
    line="$(head -n1 "$work/serve.out")"
    [ -n "$line" ] && break
    kill -0 "$serve_pid" 2>/dev/null || break
    read -r -t 0.05 <> <(:) || true
  done
  [ -n "$line" ] || { echo "FAIL $what: the server did not start"; tail -n 5 "$work/serve.err"; exit 1; }
  port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"
  local t0=$SECONDS
  timeout "$limit" gtlsclient -q "$@" --exit-on-all-streams-close --timeout=30s --download="$work/got" \
    127.0.0.1 "$port" "https://127.0.0.1:$port/blob" >"$work/client.log" 2>&1 || {
    echo "FAIL $what: gtlsclient failed"; tail -n 5 "$work/client.log"; exit 1; }
  exec {fd}>&-
  rm -f "$work/serve.stdin"
  [ -f "$work/got/blob" ] || { echo "FAIL $what: gtlsclient saved nothing"; exit 1; }
  cmp "$work/htdocs/blob" "$work/got/blob" || { echo "FAIL $what: the body differs from the file"; exit 1; }
  rm -f "$work/got/blob"
  echo "ok: $what: served $bytes bytes to gtlsclient ($((SECONDS - t0)) s)"
}

# A server whose chain the fetch's trust anchors do not verify fails the
# handshake: the test identity checks the X.509 peer it dials.
refused_by_trust() {
  local port pid out
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/other.key" -out "$work/other.pem" 2>/dev/null
  port="$(free_port)"
  gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" >"$work/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  if out="$(timeout 60 "$bin" fetch "127.0.0.1:$port" /blob "$work/got/refused" "$work/other.pem" 2>&1)"; then
    echo "FAIL: a server the trust anchors do not name was let in: $out"; exit 1
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -q "did not verify" <<<"$out" || { echo "FAIL: the fetch failed otherwise: $out"; exit 1; }
  echo "ok: a server certificate the trust anchors do not verify fails the handshake"
}

refused_by_trust
fetch_from_server "clean path"
serve_to_client "clean path"
fetch_from_server "5 % loss each way" --tx-loss 0.05 --rx-loss 0.05
serve_to_client "5 % loss each way" --tx-loss 0.05 --rx-loss 0.05
