#!/usr/bin/env bash
# Load comparison on loopback: our HTTPS stack (bench/http_bench_server) and
# nginx serve the same 13-byte body with the same certificate (ECDSA P-256)
# and TLS versions; wrk drives HTTP/1.1 and h2load drives HTTP/2. Prints
# requests per second for each and the ratio ours/nginx (goal: >= 0.7), as
# medians over rounds that alternate the two servers, with each server's CPU
# time per request beside them.
#
# Usage: [ROUNDS=n] bench/http/compare.sh [build-dir] [workers] [seconds]
#   build-dir defaults to build/release (built here); workers (default 2) is
#   both our runtime's worker threads and nginx's worker processes.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
workers=${2:-2}
secs=${3:-10}
if [[ $# -eq 0 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target http_bench_server -j4 >/dev/null
fi
server="$build/bench/http_bench_server"
[[ -x $server ]] || { echo "no server at $server" >&2; exit 1; }
for tool in wrk h2load nginx openssl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

pick_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(pick_port)
nginx_port=$(pick_port)

"$server" "$tmp/cert.pem" "$tmp/key.pem" "$ours_port" "$workers" >"$tmp/ours.log" 2>&1 &
pids+=($!)

mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen [::]:$nginx_port ssl http2 ipv6only=off;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    location / { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx.conf" &
pids+=($!)

for port in "$ours_port" "$nginx_port"; do
  for _ in $(seq 100); do
    curl -sk "https://127.0.0.1:$port/" >/dev/null 2>&1 && break
    sleep 0.1
  done
done
a=$(curl -sk --http1.1 "https://127.0.0.1:$ours_port/"); b=$(curl -sk --http1.1 "https://127.0.0.1:$nginx_port/")
[[ "$a" == "$b" ]] || { echo "bodies differ: '$a' vs '$b'" >&2; exit 1; }

# CPU time (user + system, in clock ticks) of a process and its threads, or
# of nginx's worker processes: a figure the other loads on a shared machine
# disturb far less than requests per second.
ticks() {
  local t=0 f
  for p in "$@"; do
    for s in /proc/"$p"/task/*/stat; do
      read -r -a f <"$s" || continue
      t=$((t + f[13] + f[14]))
    done
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)
ours_pids=("${pids[0]}")
nginx_pids=("${pids[1]}" $(pgrep -P "${pids[1]}" || true))

# One run: prints "<requests per second> <server CPU microseconds per request>".
measure() {
  local tool=$1 port=$2 rps t0 t1
  shift 2
  t0=$(ticks "$@")
  if [[ $tool == wrk ]]; then
    rps=$(wrk -t2 -c64 -d"${secs}s" "https://127.0.0.1:$port/" | awk '/Requests\/sec/ {print $2}')
  else
    rps=$(h2load -t2 -c32 -m10 -D"$secs" "https://127.0.0.1:$port/" 2>/dev/null |
      awk '/^finished in/ {gsub(",","",$4); print $4}')
  fi
  t1=$(ticks "$@")
  python3 -c "print($rps, round(($t1 - $t0) * 1e6 / $hz / ($rps * $secs), 1))"
}

# Rounds alternate ours and nginx so a change in the machine's other load
# hits both alike; the medians are reported.
rounds=${ROUNDS:-3}
printf '%-18s %12s %12s %7s %14s %14s   %s\n' "load" "ours req/s" "nginx req/s" "ratio" "ours CPU us/r" "nginx CPU us/r" "ratios per round"
for tool in wrk h2load; do
  results=()
  for _ in $(seq "$rounds"); do
    results+=("$(measure "$tool" "$ours_port" "${ours_pids[@]}") $(measure "$tool" "$nginx_port" "${nginx_pids[@]}")")
  done
  label="HTTP/1.1 (wrk)"
  [[ $tool == h2load ]] && label="HTTP/2 (h2load)"
  printf '%s\n' "${results[@]}" | python3 -c "
import statistics as st, sys
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
med = lambda i: st.median(r[i] for r in rows)
ratios = ' '.join(f'{r[0] / r[2]:.2f}' for r in rows)
print(f'{\"$label\":<18} {med(0):12.0f} {med(2):12.0f} {st.median(r[0] / r[2] for r in rows):7.2f} {med(1):14.1f} {med(3):14.1f}   {ratios}')
"
done
