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
source "$(dirname "$0")/test_lib.sh"
needs_tools gtk-sni-tray-standalone gdbus python3 Xvfb xvfb-run dbus-run-session
on_display "$@"
begin_work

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
fresh_home "$work/plain" "{\"page_port\":$held}"
HOME="$work/plain" NO_COLOR=1 TAVRIC_LOG=info env -u DISPLAY -u WAYLAND_DISPLAY \
  timeout 120 "$app" >"$work/plain.out" 2>&1
code=$?
[ "$code" -eq 1 ] || { cat "$work/plain.out" >&2; fail "headless with the port held: exit $code, not 1"; }
grep -qxF "tavric-app: $bind_error" "$work/plain.out" || { tail -n 20 "$work/plain.out" >&2; fail "headless: the terminal was not told \"$bind_error\""; }
echo "ok: headless, the port held: \"tavric-app: $bind_error\" and exit 1"

# The panel and the notification server, read as they come.
watch_tray
mkfifo "$work/notes"
"$recorder" >"$work/notes" &
pids+=($!)
exec 7<"$work/notes"
read -r -t 60 -u 7 line && [ "$line" = ready ] || fail "the notification recorder did not start"

# answer <command> <json>: the program's answer line to a page call.
answer() {
  echo "invoke host $1 $2" >&5
  await_line "shell control answer command=\"$1\"" || fail "$1: no answer"
}

# start <home>: the GTK program on that home, its tray registered; sets item_bus, item_path.
start() {
  start_app "$1"
  await_tray_item
}

# labels: the labels of the menu's visible top-level entries, one a line
# (a separator's is empty).
labels() {
  local menu
  menu="$(item_prop Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")"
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
fresh_home "$home" "{\"page_port\":$held}"
start "$home"
failed="$(await_line 'tavric_support: Tavric host startup failed')" || fail "the log has no \"Tavric host startup failed\""
[[ "$failed" == *"error=\"$bind_error\""* ]] || fail "the start failed with: $failed"
await_line "tavric_app: tavric-host serve ended: $bind_error" >/dev/null || fail "the log has no \"tavric-host serve ended\""
await_line 'tavric_app: tray icon state=3' >/dev/null || fail "the tray's icon is not the failure's"
# Two more ticks: each job that refreshes the status answers after the next one.
for _ in 1 2; do answer host_ui_set_passkey_minutes '{"minutes":5}' >/dev/null; done
title="$(item_prop Title)"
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
stop_app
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
[ "${#menu[@]}" -eq 12 ] || fail "the menu has ${#menu[@]} entries, not 12: ${menu[*]}"
[ "${menu[2]}" = "Get help…" ] || fail "the third entry is \"${menu[2]}\", not \"Get help…\" (${menu[*]})"
shot tray-managed
echo 'click help' >&5
await_line 'shell control line="click help"' >/dev/null || fail "the help click was not taken"
page=""
for _ in 1 2; do page="$(answer host_ui_page '{}')"; done
[[ "$page" == *'body="\"help\""'* ]] || fail "after Get help: $page"
stop_app
echo "ok: an organisation-managed installation: \"Get help…\" third of 11 entries at the first tick, opening \"help\""
