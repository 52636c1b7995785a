#!/usr/bin/env bash
# Start to serving under the headless shell, beside the same start without
# the shell's part: each run times the spawn of tavric-app until it says it
# serves, and reads from its log how long the shell took before the host
# engine began (context, builder, set-up hook). The direct start is the total
# less that part; the goal is total / direct <= 1.1.
#   bench/desktop_start/start_bench.sh build/release/tavric-app/tavric-app [runs]
set -euo pipefail
app="$1"
runs="${2:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
settings_dir="$work/home/Library/Application Support/com.ilvex.tavric-desktop"
mkdir -p "$settings_dir"
printf '{"page_port": 0}' >"$settings_dir/settings.json"
ms_of() { date -d "$1" +%s%3N; }
total_sum=0
shell_sum=0
for i in $(seq "$runs"); do
  rm -f "$work/lines"
  mkfifo "$work/lines"
  start=$(date +%s%3N)
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info "$app" >"$work/lines" 2>/dev/null &
  pid=$!
  exec 4<"$work/lines"
  : >"$work/out"
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    [ "$line" = "Press Ctrl-C to stop." ] && break
  done
  served=$(date +%s%3N)
  kill -INT "$pid"
  cat <&4 >/dev/null || true
  exec 4<&-
  wait "$pid" || true
  tray=$(ms_of "$(grep -m1 'Tavric tray started' "$work/out" | cut -d' ' -f1)")
  host=$(ms_of "$(grep -m1 'Tavric host starting' "$work/out" | cut -d' ' -f1)")
  total=$((served - start))
  total_sum=$((total_sum + total))
  shell_sum=$((shell_sum + host - tray))
done
direct=$((total_sum - shell_sum))
echo "runs=$runs start-to-serving mean=$((total_sum / runs)) ms, shell part mean=$((shell_sum / runs)) ms"
awk -v t="$total_sum" -v d="$direct" 'BEGIN { printf "total / direct = %.3f (goal <= 1.1)\n", t / d }'
