#!/usr/bin/env bash
# The host's CPU while idle (served, nobody watching) with the tray refresh
# thread on, beside the same program with it off (TAVRIC_BENCH_NO_TRAY_REFRESH=1):
# each run starts tavric-app on the headless shell, waits until it serves,
# then reads the process's user + system CPU time (/proc/<pid>/stat) at the
# start and the end of the same wall period. Runs alternate on and off; the
# goal is on / off <= 1.05 over 10 minutes each.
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
ticks_per_s="$(getconf CLK_TCK)"

# cpu_ticks <pid>: utime + stime of the process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' <(sed -E 's/^.*\) //; s/^/x x /' "/proc/$1/stat"); }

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
  before="$(cpu_ticks "$pid")"
  sleep "$seconds"
  after="$(cpu_ticks "$pid")"
  kill -INT "$pid"
  wait "$pid" || true
  pid=""
  wait "$drain" 2>/dev/null || true
  awk -v t=$((after - before)) -v hz="$ticks_per_s" 'BEGIN { printf "%.2f", t / hz }'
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
