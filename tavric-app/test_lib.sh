# What the shell tests of the running program on the GTK shell share, sourced
# once `app` and `with_display` are set:
#   source "$(dirname "$0")/test_lib.sh"
#   needs_tools Xvfb xvfb-run dbus-run-session
#   on_display "$@"
#   begin_work
#   fresh_home "$work/home"
#   start_app "$work/home"
#   ...
#   stop_app
# The program runs in a process group of its own with its log on fd 4 and
# its shell control on fd 5; the panel's watcher signals, once watch_tray has
# started it, are on fd 6.

# needs_tools <tool...>: the test is skipped (exit 0) when one of them is missing.
needs_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "skipped: $tool is missing (scripts/packages.txt)"
      exit 0
    }
  done
}

# on_display <the script's arguments>: runs the script again under a private display and session bus,
# unless it already runs under one.
on_display() {
  if [ -z "${TAVRIC_SHELL_DISPLAY:-}" ]; then exec sh "$with_display" bash "$0" "$@"; fi
}

# begin_work: the scratch folder `work`, removed at exit with the program and every process in `pids`
# ended first.
begin_work() {
  work="$(mktemp -d)"
  pids=()
  app_pid=""
  trap end_work EXIT
}

end_work() {
  [ -n "$app_pid" ] && kill -TERM -- "-$app_pid" 2>/dev/null
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}

# fail <what>: says what failed with the end of the program's log, and ends the test.
fail() {
  echo "FAIL: $*" >&2
  tail -n 60 "$work/out" >&2 2>/dev/null
  exit 1
}

# state_of <home>: the program's settings folder in that home.
state_of() { printf '%s' "$1/Library/Application Support/com.ilvex.tavric-desktop"; }

# fresh_home <home> [settings JSON]: an empty home whose settings are these ({"page_port":0} unless told).
fresh_home() {
  local settings='{"page_port":0}'
  [ $# -ge 2 ] && settings="$2"
  rm -rf "$1"
  mkdir -p "$(state_of "$1")"
  printf '%s' "$settings" >"$(state_of "$1")/settings.json"
}

# await_line <pattern>: reads the program's log up to a line with <pattern>, which it prints.
await_line() {
  local line
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" == *"$1"* ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  return 1
}

# out_mark: how many lines of the program's output the test has read so far, for await_line_since.
out_mark() { cat "$work/out" 2>/dev/null | wc -l; }

# await_line_since <mark> <text>: like await_line, but a line read since <mark> (an out_mark taken before the step
# that makes the line) counts too: a reader waiting for another line of that step (an eval's answer) may have read
# past it, as the program's threads write their lines in either order.
await_line_since() {
  local seen
  seen="$(tail -n +"$(($1 + 1))" "$work/out" 2>/dev/null | grep -F -- "$2" | head -n 1)"
  if [ -n "$seen" ]; then
    printf '%s\n' "$seen"
    return 0
  fi
  await_line "$2"
}

# start_app <home> [command...]: the program on that home with a fresh session password, until it has
# built its tray; the command (such as `env TAVRIC_VELID=0`) runs it. Failures name `app_what`, when set.
start_app() {
  local home="$1"
  shift
  rm -f "$work/lines" "$work/control"
  mkfifo "$work/lines" "$work/control"
  printf 'pw-%s\n' "$RANDOM$RANDOM" >"$work/password"
  chmod 600 "$work/password"
  HOME="$home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_DEPLOYMENT=container \
    TAVRIC_SESSION_PASSWORD_FILE="$work/password" TAVRIC_SHELL_CONTROL="$work/control" \
    setsid "$@" "$app" >"$work/lines" 2>&1 &
  app_pid=$!
  exec 4<"$work/lines"
  # Read-write, so the open does not wait for the program to open its end: a
  # program that ends before it does would leave the test waiting here for good
  # rather than failing at the line below.
  exec 5<>"$work/control"
  await_line 'tavric_app: tray built' >/dev/null || fail "${app_what:+$app_what: }no tray was built"
}

# stop_app [who]: the tray's quit, then the program's exit, which must be 0 (failures name `who`,
# "the tray's quit" unless told).
stop_app() {
  echo 'click quit' >&5
  cat <&4 >>"$work/out"
  exec 4<&- 5>&-
  wait "$app_pid"
  local code=$? who="the tray's quit"
  [ $# -ge 1 ] && who="$1"
  app_pid=""
  [ "$code" -eq 0 ] || fail "$who ended with $code, not 0"
}

# watch_tray: the standalone StatusNotifierItem tray (which also runs the watcher) with the watcher's
# signals read as they come on fd 6.
watch_tray() {
  mkfifo "$work/signals"
  gdbus monitor --session --dest org.kde.StatusNotifierWatcher >"$work/signals" 2>/dev/null &
  pids+=($!)
  exec 6<"$work/signals"
  start_standalone_tray
}

# start_standalone_tray: the standalone tray and its watcher, once the watcher answers; sets tray_pid.
start_standalone_tray() {
  # The standalone watcher takes its name before it exports its object: an item that registers in between is
  # refused, and nothing tells it to try again (the name does not change hands). Programs start once the
  # watcher answers. Now and then a busy machine leaves a watcher that holds its name and never answers: that
  # tray is ended and another started, three times at most.
  local attempt deadline
  for attempt in 1 2 3; do
    gtk-sni-tray-standalone --watcher --top --size 44 --color "#d8d8d8" >>"$work/tray.log" 2>&1 &
    tray_pid=$!
    pids+=($!)
    gdbus wait --session --timeout 60 org.kde.StatusNotifierWatcher || fail "the standalone tray started no watcher"
    deadline=$((SECONDS + 20))
    until watcher_items >/dev/null; do
      [ "$SECONDS" -lt "$deadline" ] || break
      sleep 0.2
    done
    watcher_items >/dev/null && return 0
    echo "note: the standalone tray's watcher took its name but did not answer in 20 s (attempt $attempt); started again"
    kill "$tray_pid" 2>/dev/null
    wait "$tray_pid" 2>/dev/null
    # The next tray must not find the name still held by the one just ended.
    deadline=$((SECONDS + 10))
    while gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true; do
      [ "$SECONDS" -lt "$deadline" ] || break
      sleep 0.2
    done
  done
  fail "the standalone tray's watcher took its name but never answered"
}

# watcher_items: the watcher's RegisteredStatusNotifierItems as it answers them; fails while it does not answer.
watcher_items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null
}

# await_tray_item: waits for the program's item to register with the watcher; sets item_bus, item_path.
# The signal is the usual way; the watcher's own list is read too, once a second, since the monitor behind fd 6 may
# have subscribed only after an item registered (its start is not awaited). An item of the bus named by the last
# call is passed over: that program may still be leaving.
await_tray_item() {
  local line registered="" rc listed restarted="" deadline=$((SECONDS + 60))
  while [ -z "$registered" ] && [ "$SECONDS" -lt "$deadline" ]; do
    # The standalone tray itself can die on a busy machine (an unanswered call of its own, "user error" in its log);
    # the items re-register with a watcher that comes back, so it is started again, once per wait.
    if [ -n "${tray_pid:-}" ] && ! kill -0 "$tray_pid" 2>/dev/null && [ -z "$restarted" ]; then
      echo "note: the standalone tray exited on its own ($(tail -n 2 "$work/tray.log" 2>/dev/null | tr '\n' ' ')); started again"
      restarted=1
      start_standalone_tray
    fi
    rc=0
    IFS= read -r -t 1 -u 6 line || rc=$?
    if [ "$rc" -eq 0 ]; then
      [[ "$line" == *StatusNotifierItemRegistered* ]] && registered="$(sed -E "s/.*\('([^'/]+).*/\1/" <<<"$line")"
      continue
    fi
    [ "$rc" -gt 128 ] || sleep 1 # the monitor has gone: the list alone
    listed="$(watcher_items | grep -oE "'[^'/]+" | tr -d "'" || true)"
    while IFS= read -r line; do
      [ -n "$line" ] && [ "$line" != "${item_bus:-}" ] && { registered="$line"; break; }
    done <<<"$listed"
  done
  if [ -z "$registered" ]; then
    # Which of the two it was: a watcher that went away, or an item that never asked.
    watcher_items >/dev/null || fail "${app_what:+$app_what: }the tray's watcher stopped answering ($(tail -n 5 \
      "$work/tray.log" 2>/dev/null | tr '\n' ' '))"
    fail "${app_what:+$app_what: }the tray's item never registered with the watcher"
  fi
  # The watcher names the item's bus name only ("(':1.7',)"); its object is found by introspection.
  item_bus="$registered"
  item_path="$(gdbus introspect --session --dest "$item_bus" --object-path / --recurse |
    awk '/^ *node \// {node=$2} /interface org.kde.StatusNotifierItem/ {print node; exit}')"
  [ -n "$item_path" ] || fail "${app_what:+$app_what: }$item_bus has no StatusNotifierItem object"
}

# call <dest> <path> <method> <args...>: a D-Bus call's answer.
call() {
  local dest="$1" path="$2" method="$3"
  shift 3
  gdbus call --session --dest "$dest" --object-path "$path" --method "$method" "$@"
}

# item_prop <name>: a property of the program's tray item.
item_prop() { call "$item_bus" "$item_path" org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }

# shot <name>: the screen as a PNG in TAVRIC_TEST_SCREENSHOTS, when it names a folder (without the pointer,
# which would sit over what the picture is for).
shot() {
  [ -n "${TAVRIC_TEST_SCREENSHOTS:-}" ] && command -v ffmpeg >/dev/null || return 0
  mkdir -p "$TAVRIC_TEST_SCREENSHOTS"
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -i "$DISPLAY" -frames:v 1 "$TAVRIC_TEST_SCREENSHOTS/$1.png" ||
    fail "no screenshot $1"
}

# await_paint: waits (through eval lines on descriptor 5) until the host window has drawn two frames after
# this call, so a screenshot shows what its page holds now rather than a frame from before.
await_paint() {
  echo 'eval host window.__tavricPainted = false, requestAnimationFrame(() => requestAnimationFrame(() => (window.__tavricPainted = true))), "armed"' >&5
  eval_answer >/dev/null || fail "eval: no answer"
  page_reads 'String(window.__tavricPainted)' '\"true\"'
}

# eval_answer: reads (from descriptor 4) the program's log up to the answer to an eval line, or its refusal
# (before the window exists), which it prints.
eval_answer() {
  local line
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" == *"shell control eval answer"* || "$line" == *"shell control line refused"* ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  return 1
}

# page_reads <expression> <wanted>: evaluates (writing eval lines to descriptor 5) the expression in the host window until it answers <wanted>
# (a JSON text); each read is one round trip, and the reads after the first are 50 ms apart: back to back they keep the
# window's main loop busy answering them, which on a loaded machine can hold up the very change they wait for.
page_reads() {
  local deadline=$((SECONDS + 60)) got=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    echo "eval host $1" >&5
    got="$(eval_answer)" || fail "eval: no answer"
    [[ "$got" == *"ok=true body=\"$2\""* ]] && return 0
    sleep 0.05
  done
  fail "the host window answers $got to $1, not $2"
}
