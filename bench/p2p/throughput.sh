#!/usr/bin/env bash
# One stream between two peer-to-peer endpoints on loopback (p2p_echo send
# to p2p_echo sink) beside ngtcp2's example pair moving the same bytes over
# HTTP/3 (gtlsserver sending, gtlsclient receiving), in interleaved turns.
# The figures are the CPU per GiB of the sender and of the receiver (user +
# system) and the throughput, medians over the runs, with the ratios to
# the ngtcp2 pair (goals: CPU <= 1.0x each, throughput >= 1.0x). Run by
# hand on a release build:
#
#   cmake --preset release && cmake --build --preset release --target p2p_echo
#   bash bench/p2p/throughput.sh [build-dir, default build/release] [bytes, default 1 GiB] [runs, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bytes="${2:-1073741824}"
runs="${3:-5}"
ours="$build/platform/p2p/p2p_echo"
[ -x "$ours" ] || { echo "build p2p_echo first ($ours)"; exit 1; }

work="$(mktemp -d)"
pids=()
fds=()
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

mkfifo "$work/sink.stdin"
"$ours" sink <"$work/sink.stdin" >"$work/sink.out" &
pids+=($!)
sink_pid=$!
exec {fd}>"$work/sink.stdin"
fds+=("$fd")
read -r line < <(tail -f "$work/sink.out" | head -n1)
sink_id="$(sed -e 's/.*"id":"\([0-9a-f]*\)".*/\1/' <<<"$line")"
sink_port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"

ref_port="$(free_port)"
gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$ref_port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
pids+=($!)
ref_pid=$!

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# Each prints "seconds sender_cpu receiver_cpu".
measure_ours() {
  local c0 c1 out
  c0="$(cpu_ticks "$sink_pid")"
  out="$("$ours" send "$sink_id" "127.0.0.1:$sink_port" "$bytes")"
  c1="$(cpu_ticks "$sink_pid")"
  grep -q '"ok":true' <<<"$out" || { echo "p2p transfer failed: $out" >&2; exit 1; }
  local s cpu
  s="$(sed -e 's/.*"seconds":\([0-9.e-]*\).*/\1/' <<<"$out")"
  cpu="$(sed -e 's/.*"cpu_seconds":\([0-9.e-]*\).*/\1/' <<<"$out")"
  echo "$s $cpu $(echo "($c1 - $c0) / $hz" | bc -l)"
}
measure_ref() {
  local c0 c1 t
  c0="$(cpu_ticks "$ref_pid")"
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" gtlsclient -q --exit-on-all-streams-close --max-window=64M \
    --max-stream-window=32M 127.0.0.1 "$ref_port" "https://127.0.0.1:$ref_port/bulk" >/dev/null 2>&1 || true
  t="$(tail -n1 "$work/time.txt")"
  c1="$(cpu_ticks "$ref_pid")"
  read -r e u s <<<"$t"
  echo "$e $(echo "($c1 - $c0) / $hz" | bc -l) $(echo "$u + $s" | bc -l)"
}

gib="$(echo "$bytes / 1073741824" | bc -l)"
ours_runs=() ref_runs=()
for _ in $(seq "$runs"); do
  ours_runs+=("$(measure_ours)")
  ref_runs+=("$(measure_ref)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
column() { local i="$1"; shift; for r in "$@"; do set -- $r; echo "${!i}"; done; }

report() {
  printf '%-26s %8.1f MB/s   %6.2f s   sender CPU %6.2f s/GiB   receiver CPU %6.2f s/GiB\n' "$1" \
    "$(echo "$bytes / $2 / 1000000" | bc -l)" "$2" "$(echo "$3 / $gib" | bc -l)" "$(echo "$4 / $gib" | bc -l)"
}
o_s="$(median $(column 1 "${ours_runs[@]}"))"
o_tx="$(median $(column 2 "${ours_runs[@]}"))"
o_rx="$(median $(column 3 "${ours_runs[@]}"))"
r_s="$(median $(column 1 "${ref_runs[@]}"))"
r_tx="$(median $(column 2 "${ref_runs[@]}"))"
r_rx="$(median $(column 3 "${ref_runs[@]}"))"
echo "one stream, $bytes bytes, loopback, $runs runs each, taking turns; medians:"
report "tavric p2p (send -> sink)" "$o_s" "$o_tx" "$o_rx"
report "ngtcp2 gtlsserver->client" "$r_s" "$r_tx" "$r_rx"
printf 'sender CPU per GiB ratio (ours / ngtcp2): %.2f   (goal <= 1.0)\n' "$(echo "$o_tx / $r_tx" | bc -l)"
printf 'receiver CPU per GiB ratio (ours / ngtcp2): %.2f   (goal <= 1.0)\n' "$(echo "$o_rx / $r_rx" | bc -l)"
printf 'throughput ratio (ours / ngtcp2): %.2f   (goal >= 1.0)\n' "$(echo "$r_s / $o_s" | bc -l)"
