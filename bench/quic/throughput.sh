#!/usr/bin/env bash
# Download throughput over one HTTP/3 stream on loopback: our QUIC server
# beside ngtcp2's example server (gtlsserver) serving the same bytes, both
# fetched by ngtcp2's client. The main figure is each server's CPU per GiB
# (user + system, read from the server process): the throughput ratio is
# bounded by the test client, which runs at a full core. Prints both, with
# the ratios (medians; the fastest runs too). Run by hand after building
# quic_test_server, optimised like the packaged ngtcp2 it is compared with:
#
#   cmake --preset release && cmake --build --preset release --target quic_test_server
#   bash bench/quic/throughput.sh [build-dir, default build/release] [bytes] [runs] [baseline]
#
# `baseline`, a second quic_test_server (say, built before a change), joins
# the turns as a third server and gets its own line and ratios.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bytes="${2:-1073741824}"
runs="${3:-5}"
baseline="${4:-}"
ours="$build/platform/quic/quic_test_server"
[ -x "$ours" ] || { echo "build quic_test_server first ($ours)"; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "no baseline server at $baseline"; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for f in "${fds[@]}"; do exec {f}>&- || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir "$work/htdocs"
truncate -s "$bytes" "$work/htdocs/bulk"  # zeros, like ours

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts one of our servers; sets started_pid and started_port. Each keeps
# serving until the script's end closes its stdin.
start_ours() {
  local bin="$1" name="$2" line
  mkfifo "$work/$name.stdin"
  "$bin" --bulk "$bytes" --cert "$work/cert.pem" --key "$work/key.pem" <"$work/$name.stdin" >"$work/$name.out" &
  pids+=($!)
  started_pid=$!
  exec {fd}>"$work/$name.stdin"
  fds+=("$fd")
  read -r line < <(tail -f "$work/$name.out" | head -n1)
  started_port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"
}
fds=()
start_ours "$ours" ours
ours_pid="$started_pid" ours_port="$started_port"
if [ -n "$baseline" ]; then
  start_ours "$baseline" baseline
  base_pid="$started_pid" base_port="$started_port"
fi

ref_port="$(free_port)"
gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$ref_port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
pids+=($!)
ref_pid=$!

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# Prints "seconds cpu_seconds" for one download.
measure() {
  local pid="$1" port="$2"
  local c0 c1 t0 t1
  c0="$(cpu_ticks "$pid")"
  t0="$(date +%s.%N)"
  gtlsclient -q --exit-on-all-streams-close --max-window=64M --max-stream-window=32M \
    127.0.0.1 "$port" "https://127.0.0.1:$port/bulk" >/dev/null 2>&1
  t1="$(date +%s.%N)"
  c1="$(cpu_ticks "$pid")"
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "($c1 - $c0) / $hz" | bc -l)"
}

gib="$(echo "$bytes / 1073741824" | bc -l)"
# The two servers take turns, so a busy neighbour on a shared machine
# weighs on both alike; each reports its median and its fastest run.
ours_runs=() ref_runs=() base_runs=()
for _ in $(seq "$runs"); do
  ours_runs+=("$(measure "$ours_pid" "$ours_port")")
  ref_runs+=("$(measure "$ref_pid" "$ref_port")")
  [ -z "$baseline" ] || base_runs+=("$(measure "$base_pid" "$base_port")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
column() { local i="$1"; shift; for r in "$@"; do set -- $r; echo "${!i}"; done; }
fastest() { printf '%s\n' "$@" | sort -g -k1,1 | head -n1; }

report() {
  printf '%-22s %8.1f MB/s   %6.2f s   server CPU %6.2f s/GiB\n' "$1" \
    "$(echo "$bytes / $2 / 1000000" | bc -l)" "$2" "$(echo "$3 / $gib" | bc -l)"
}
ours_s="$(median $(column 1 "${ours_runs[@]}"))"
ours_cpu="$(median $(column 2 "${ours_runs[@]}"))"
ref_s="$(median $(column 1 "${ref_runs[@]}"))"
ref_cpu="$(median $(column 2 "${ref_runs[@]}"))"
echo "one stream, $bytes bytes, loopback, $runs runs each, taking turns"
echo "median:"
report "tavric quic" "$ours_s" "$ours_cpu"
report "ngtcp2 gtlsserver" "$ref_s" "$ref_cpu"
printf 'server CPU per GiB ratio (ours / ngtcp2): %.2f   (the main figure)\n' "$(echo "$ours_cpu / $ref_cpu" | bc -l)"
printf 'throughput ratio (ours / ngtcp2): %.2f   (bounded by the client; goal >= 0.80)\n' \
  "$(echo "$ref_s / $ours_s" | bc -l)"
if [ -n "$baseline" ]; then
  base_s="$(median $(column 1 "${base_runs[@]}"))"
  base_cpu="$(median $(column 2 "${base_runs[@]}"))"
  report "baseline" "$base_s" "$base_cpu"
  printf 'server CPU per GiB ratio (baseline / ngtcp2): %.2f   (ours / baseline: %.2f)\n' \
    "$(echo "$base_cpu / $ref_cpu" | bc -l)" "$(echo "$ours_cpu / $base_cpu" | bc -l)"
fi
echo "fastest run:"
read -r s c <<<"$(fastest "${ours_runs[@]}")"
report "tavric quic" "$s" "$c"
read -r s c <<<"$(fastest "${ref_runs[@]}")"
report "ngtcp2 gtlsserver" "$s" "$c"
if [ -n "$baseline" ]; then
  read -r s c <<<"$(fastest "${base_runs[@]}")"
  report "baseline" "$s" "$c"
fi
