#!/usr/bin/env bash
# What the owner sees in the menu bar when the program cannot serve and when
# an organisation manages the installation, on the real program.
# - Its viewer port already held by another process: without a display the
#   program says why on standard error and ends with 1; on the GTK shell it
#   keeps running, the panel's item shows the failure's icon (state 3) and
#   the error as its title, the log says "Tavric host startup failed" with
#   the bind error, and one "Tavric Desktop can't serve" reaches the
#   notification server however many ticks follow; the host window's
#   snapshot shows "Host unavailable" once.
# - An installation prepared with an organisation root ("--configure-install"
#   with "root_public_key"): "Get help…" is the menu's third entry from the
#   first tick on (11 entries), and choosing it opens the host window on
#   "help".
# Under Xvfb and a session bus of its own, with the standalone
# StatusNotifierItem tray (gtk-sni-tray-standalone) and a notification
# recorder. A screenshot is kept where TAVRIC_TEST_SCREENSHOTS names a folder.
#   tray_status_test.sh <tavric-app> <with_display.sh> <notification_recorder>
set -uo pipefail
app="$1"
with_display="$2"
recorder="$3"
for tool in gtk-sni-tray-standalone gdbus python3 Xvfb xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/packages.txt)"; exit 0; }
done
if [ -z "${TAVRIC_SHELL_DISPLAY:-}" ]; then exec sh "$with_display" bash "$0" "$@"; fi

work="$(mktemp -d)"
pids=()
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -TERM -- "-$app_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  tail -n 60 "$work/out" >&2 2>/dev/null
  exit 1
}
state_of() { printf '%s' "$1/Library/Application Support/com.ilvex.tavric-desktop"; }

# A process that holds a TCP port on every address, as another server would;
# its port is read from its first line.
mkfifo "$work/holder"
python3 -c '
import signal, socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
signal.pause()
' >"$work/holder" &
pids+=($!)
read -r -t 60 held <"$work/holder" || fail "the port holder started no listener"
echo "holding port $held"
bind_error="Actor listener TCP bind address=[::]:$held attempt=1: Could not bind [::]:$held: Address already in use."

# Without a display the terminal is told, and the program ends.
mkdir -p "$(state_of "$work/plain")"
printf '{"page_port":%s}' "$held" >"$(state_of "$work/plain")/settings.json"
HOME="$work/plain" NO_COLOR=1 TAVRIC_LOG=info env -u DISPLAY -u WAYLAND_DISPLAY \
  timeout 120 "$app" >"$work/plain.out" 2>&1
code=$?
[ "$code" -eq 1 ] || { cat "$work/plain.out" >&2; fail "headless with the port held: exit $code, not 1"; }
grep -qxF "tavric-app: $bind_error" "$work/plain.out" || { tail -n 20 "$work/plain.out" >&2; fail "headless: the terminal was not told \"$bind_error\""; }
echo "ok: headless, the port held: \"tavric-app: $bind_error\" and exit 1"

# The panel and the notification server, read as they come.
mkfifo "$work/signals" "$work/notes"
gdbus monitor --session --dest org.kde.StatusNotifierWatcher >"$work/signals" 2>/dev/null &
pids+=($!)
exec 6<"$work/signals"
gtk-sni-tray-standalone --watcher --top --size 44 --color "#d8d8d8" >"$work/tray.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 60 org.kde.StatusNotifierWatcher || fail "the standalone tray started no watcher"
"$recorder" >"$work/notes" &
pids+=($!)
exec 7<"$work/notes"
read -r -t 60 -u 7 line && [ "$line" = ready ] || fail "the notification recorder did not start"

call() {
  local dest="$1" path="$2" method="$3"
  shift 3
  gdbus call --session --dest "$dest" --object-path "$path" --method "$method" "$@"
}
prop() { call "$item_bus" "$item_path" org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }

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
# answer <command> <json>: the program's answer line to a page call.
answer() {
  echo "invoke host $1 $2" >&5
  await_line "shell control answer command=\"$1\"" || fail "$1: no answer"
}

# start <home>: the GTK program on that home, its tray registered; sets item_bus, item_path.
start() {
  rm -f "$work/lines" "$work/control"
  mkfifo "$work/lines" "$work/control"
  printf 'pw-%s\n' "$RANDOM$RANDOM" >"$work/password"
  chmod 600 "$work/password"
  HOME="$1" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_DEPLOYMENT=container \
    TAVRIC_SESSION_PASSWORD_FILE="$work/password" TAVRIC_SHELL_CONTROL="$work/control" \
    setsid "$app" >"$work/lines" 2>&1 &
  app_pid=$!
  exec 4<"$work/lines"
  exec 5>"$work/control"
  await_line 'tavric_app: tray built' >/dev/null || fail "no tray was built"
  local registered
  while IFS= read -r -t 60 -u 6 registered; do
    [[ "$registered" == *StatusNotifierItemRegistered* ]] && break
    registered=""
  done
  [ -n "$registered" ] || fail "the tray's item never registered with the watcher"
  item_bus="$(sed -E "s/.*\('([^'/]+).*/\1/" <<<"$registered")"
  item_path="$(gdbus introspect --session --dest "$item_bus" --object-path / --recurse |
    awk '/^ *node \// {node=$2} /interface org.kde.StatusNotifierItem/ {print node; exit}')"
  [ -n "$item_path" ] || fail "$item_bus has no StatusNotifierItem object"
}

stop() {
  echo 'click quit' >&5
  cat <&4 >>"$work/out"
  exec 4<&- 5>&-
  wait "$app_pid"
  local code=$?
  app_pid=""
  [ "$code" -eq 0 ] || fail "the tray's quit ended with $code, not 0"
}

shot() {
  [ -n "${TAVRIC_TEST_SCREENSHOTS:-}" ] && command -v ffmpeg >/dev/null || return 0
  mkdir -p "$TAVRIC_TEST_SCREENSHOTS"
  ffmpeg -loglevel error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$TAVRIC_TEST_SCREENSHOTS/$1.png" || fail "no screenshot $1"
}

# labels: the labels of the menu's visible top-level entries, one a line
# (a separator's is empty).
labels() {
  local menu
  menu="$(prop Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")"
  call "$item_bus" "$menu" com.canonical.dbusmenu.GetLayout -- 0 1 "@as []" | python3 -c '
import re, sys
text = sys.stdin.read()
# Each child is "<(id, {props}, @av [])>"; its props are read up to its child list.
for props in re.findall(r"<\(\d+, \{(.*?)\}, (?:@av )?\[", text):
    if re.search(r"'"'"'visible'"'"': <false>", props):
        continue
    label = re.search(r"'"'"'label'"'"': <'"'"'((?:[^'"'"'\\]|\\.)*)'"'"'>", props)
    print(label.group(1) if label else "")
'
}

# The port held, on the GTK shell.
home="$work/held"
mkdir -p "$(state_of "$home")"
printf '{"page_port":%s}' "$held" >"$(state_of "$home")/settings.json"
start "$home"
failed="$(await_line 'tavric_support: Tavric host startup failed')" || fail "the log has no \"Tavric host startup failed\""
[[ "$failed" == *"error=\"$bind_error\""* ]] || fail "the start failed with: $failed"
await_line "tavric_app: tavric-host serve ended: $bind_error" >/dev/null || fail "the log has no \"tavric-host serve ended\""
await_line 'tavric_app: tray icon state=3' >/dev/null || fail "the tray's icon is not the failure's"
# Two more ticks: each job that refreshes the status answers after the next one.
for _ in 1 2; do answer host_ui_set_passkey_minutes '{"minutes":5}' >/dev/null; done
title="$(prop Title)"
[[ "$title" == *"'Server error: $bind_error'"* ]] || fail "the item's title is $title"
[ "$(grep -c 'tavric_app: notification title="Tavric Desktop can.t serve"' "$work/out")" -eq 1 ] ||
  fail "not one \"Tavric Desktop can't serve\" notification"
read -r -t 60 -u 7 note || fail "the notification server was shown nothing"
[ "$note" = "notify summary=\"Tavric Desktop can't serve\" body=\"Server error: $bind_error\"" ] ||
  fail "the notification server was shown: $note"
snapshot="$(answer host_ui_snapshot '{}')"
for want in '\"error\":true' '\"running\":false' "\\\"text\\\":\\\"Server error: Actor listener TCP bind"; do
  [[ "$snapshot" == *"$want"* ]] || fail "host_ui_snapshot: $want is missing from $snapshot"
done
[ "$(grep -o 'Host unavailable' <<<"$snapshot" | wc -l)" -eq 1 ] || fail "the failure was logged other than once: $snapshot"
shot tray-port-held
stop
echo "ok: the port held: icon state 3, \"Server error: $bind_error\" as the title, one \"Tavric Desktop can't serve\""

# An organisation-managed installation.
home="$work/managed"
mkdir -p "$home"
printf '{"root_public_key":"%s"}' "$(printf 'ab%.0s' $(seq 32))" >"$work/install.json"
HOME="$home" NO_COLOR=1 "$app" --configure-install "$work/install.json" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; fail "--configure-install failed"; }
printf '{"page_port":0}' >"$(state_of "$home")/settings.json"
start "$home"
# The first tick sets the menu before the tray: its title line comes after the help item.
await_line 'tavric_app: tray title' >/dev/null || fail "no first tick"
mapfile -t menu < <(labels)
[ "${#menu[@]}" -eq 11 ] || fail "the menu has ${#menu[@]} entries, not 11: ${menu[*]}"
[ "${menu[2]}" = "Get help…" ] || fail "the third entry is \"${menu[2]}\", not \"Get help…\" (${menu[*]})"
shot tray-managed
echo 'click help' >&5
await_line 'shell control line="click help"' >/dev/null || fail "the help click was not taken"
page=""
for _ in 1 2; do page="$(answer host_ui_page '{}')"; done
[[ "$page" == *'body="\"help\""'* ]] || fail "after Get help: $page"
stop
echo "ok: an organisation-managed installation: \"Get help…\" third of 11 entries at the first tick, opening \"help\""
