#!/usr/bin/env bash
# The host's CPU while idle (served, nobody watching) with the tray refresh
# thread on, beside the same program with it off (TAVRIC_BENCH_NO_TRAY_REFRESH=1):
# each run starts tavric-app on the headless shell, waits until it serves,
# then reads the CPU time its threads ran (the nanoseconds of each
# /proc/<pid>/task/*/schedstat, summed) at the start and the end of the same
# wall period. Runs alternate off and on; the goal is on / off <= 1.05 over
# 10 minutes each.
#   bench/shell/idle_refresh_bench.sh build/release/tavric-app/tavric-app [seconds per run] [pairs]
set -euo pipefail
app="$1"
seconds="${2:-600}"
pairs="${3:-1}"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
settings_dir="$work/home/Library/Application Support/com.ilvex.tavric-desktop"
mkdir -p "$settings_dir"
printf '{"page_port": 0}' >"$settings_dir/settings.json"
printf 'pw-%s\n' "$RANDOM$RANDOM" >"$work/password"
chmod 600 "$work/password"
# cpu_ns <pid>: the time the process's live threads have run, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%d", sum }'; }

# run <0|1>: the CPU seconds of one idle period, refresh off (0) or on (1).
run() {
  rm -f "$work/lines"
  mkfifo "$work/lines"
  local off=()
  [ "$1" = 0 ] && off=(TAVRIC_BENCH_NO_TRAY_REFRESH=1)
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=warn TAVRIC_DEPLOYMENT=container \
    TAVRIC_SESSION_PASSWORD_FILE="$work/password" "${off[@]}" "$app" >"$work/lines" 2>&1 &
  pid=$!
  exec 4<"$work/lines"
  local line
  while IFS= read -r -t 120 -u 4 line; do [ "$line" = "Press Ctrl-C to stop." ] && break; done
  # Whatever else it says is read and dropped, so it never blocks on its log.
  cat <&4 >/dev/null &
  local drain=$!
  exec 4<&-
  local before after
  before="$(cpu_ns "$pid")"
  sleep "$seconds"
  after="$(cpu_ns "$pid")"
  kill -INT "$pid"
  wait "$pid" || true
  pid=""
  wait "$drain" 2>/dev/null || true
  awk -v t=$((after - before)) 'BEGIN { printf "%.4f", t / 1e9 }'
}

on_sum=0
off_sum=0
for i in $(seq "$pairs"); do
  off="$(run 0)"
  on="$(run 1)"
  echo "pair $i: refresh off ${off} s CPU, on ${on} s CPU over ${seconds} s each"
  on_sum="$(awk -v a="$on_sum" -v b="$on" 'BEGIN { print a + b }')"
  off_sum="$(awk -v a="$off_sum" -v b="$off" 'BEGIN { print a + b }')"
done
awk -v on="$on_sum" -v off="$off_sum" 'BEGIN {
  if (off <= 0) { print "idle CPU with the refresh off was 0: no ratio"; exit }
  printf "idle host CPU, refresh on / off: %.3f (goal <= 1.05)\n", on / off }'
