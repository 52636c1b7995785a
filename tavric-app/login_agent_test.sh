#!/usr/bin/env bash
# "Start at Login" as the real program sets it up, on the headless shell, with
# launchctl and the login-items statuses taken from a folder of the test's own
# (TAVRIC_TEST_TOOL_ROOT). The stand-in launchctl keeps "loaded" in a file and
# writes every call it gets to a log.
#  - The first start with no agent writes the property list for this program
#    with "--supervised", loads it with "-w", says "first run: enabled
#    always-on supervisor (Start at Login default-on)" and leaves the marker
#    ".supervise-defaulted" holding "1"; the page then reads "enabled", and
#    the tray's quit boots the job out.
#  - The next start finds the marker and enables nothing; a property list
#    that names another executable is rewritten for this one, and the job,
#    not loaded, is loaded again without "-w".
#   login_agent_test.sh <tavric-app>
set -uo pipefail
app="$1"
source "$(dirname "$0")/test_lib.sh"
needs_tools python3
begin_work

tools="$work/tools"
mkdir -p "$tools/bin"
cat >"$tools/bin/launchctl" <<'SH'
#!/bin/sh
root="$(dirname "$0")/.."
printf '%s\n' "$*" >>"$root/launchctl.log"
case "$1" in
  print) [ -e "$root/loaded" ] && exit 0; echo "Could not find service" >&2; exit 113 ;;
  load) : >"$root/loaded" ;;
  bootout) rm -f "$root/loaded" ;;
esac
exit 0
SH
chmod 755 "$tools/bin/launchctl"

home="$work/home"
fresh_home "$home"
plist="$home/Library/LaunchAgents/com.ilvex.tavric-desktop.plist"
marker="$(state_of "$home")/.supervise-defaulted"
target="gui/$(id -u)/com.ilvex.tavric-desktop"
# The login items allow the agent once its property list is there.
printf '{"%s": 1}' "$plist" >"$tools/login-items.json"

# answer <command> <json>: the program's answer line to a page call.
answer() {
  echo "invoke host $1 $2" >&5
  await_line "shell control answer command=\"$1\"" || fail "$1: no answer"
}
run() { start_app "$home" env -u DISPLAY -u WAYLAND_DISPLAY TAVRIC_HOST_CONTROL_MODE=none TAVRIC_TEST_TOOL_ROOT="$tools"; }

run
grep -qF 'first run: enabled always-on supervisor (Start at Login default-on)' "$work/out" ||
  fail "the first start did not enable the login agent"
[ -f "$plist" ] || fail "no property list at $plist"
grep -qF "<array><string>$(readlink -f "$app")</string><string>--supervised</string></array>" "$plist" ||
  fail "the property list does not run this program with --supervised: $(cat "$plist")"
[ "$(cat "$marker" 2>/dev/null)" = 1 ] || fail "the first-run marker does not hold 1"
grep -qxF "load -w $plist" "$tools/launchctl.log" || fail "the agent was not loaded with -w: $(cat "$tools/launchctl.log")"
[[ "$(answer host_ui_start_at_login '{}')" == *'ok=true body="\"enabled\""'* ]] || fail "the page does not read enabled"
stop_app
tail -n 1 "$tools/launchctl.log" | grep -qxF "bootout $target" || fail "the quit did not boot the job out: $(cat "$tools/launchctl.log")"
echo "ok: the first start enables Start at Login, the quit boots the job out"

# A property list left by another copy of the program.
sed -i "s|<array><string>[^<]*</string><string>--supervised|<array><string>/Applications/Old.app/Contents/MacOS/tavric-app</string><string>--supervised|" "$plist"
: >"$tools/launchctl.log"
: >"$work/out"
run
grep -qF 'first run:' "$work/out" && fail "the second start ran the first-run default again"
grep -qF "<array><string>$(readlink -f "$app")</string>" "$plist" || fail "the stale property list was not rewritten: $(cat "$plist")"
grep -qxF "load $plist" "$tools/launchctl.log" || fail "the agent was not loaded again without -w: $(cat "$tools/launchctl.log")"
grep -qF 'Could not load the Tavric Desktop LaunchAgent' "$work/out" && fail "the repair warned"
stop_app
echo "ok: the next start keeps the marker, rewrites a stale property list and loads the job again"
