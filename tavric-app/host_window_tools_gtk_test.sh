#!/usr/bin/env bash
# The host window in the real program (the GTK shell and WebKitGTK under Xvfb
# and a session bus of its own) with the system tools, the login-items
# statuses and the screen-recording permission taken from a folder of the
# test's own (TAVRIC_TEST_TOOL_ROOT). Its caffeinate is a script that says on a pipe what
# it was run with, then holds until the process it watches ends.
#  - Prevent sleep saved On starts caffeinate with the program's start, watching
#    the program; switching it Off ends that run and saves Off; On starts
#    another.
#  - With the settings file unreadable, switching Off is toasted, the switch
#    stays On, and a new run holds the machine awake again.
#  - Quitting the program ends the run that holds it.
#  - A launch agent the login items hold for approval: turning Start at login
#    on is toasted with "Allow Tavric Desktop in macOS Login Items first.",
#    the agent file is left as it was and the row reads "Approval needed in
#    macOS Login Items."; once approved, the row reads On.
#  - The approved users' expiry texts from the host's access list: 59 s left
#    reads "Expires in 59s" (or a few seconds less), 89 s "Expires in 1 min",
#    3 h "Expires in 3h", 315,360,031 s "Always allowed", a past one "Expired".
#  - Screen recording withheld (`screen-recording-denied` in the tool root):
#    the window opens by itself and the Overview reads "Setup required".
#  - Before the host's first tick (TAVRIC_BENCH_NO_TRAY_REFRESH=1 leaves the
#    refresh that brings it unstarted): "Starting Tavric", quiet, with
#    "Resume access" disabled.
#   host_window_tools_gtk_test.sh <tavric-app> <with_display.sh>
set -uo pipefail
app="$1"
with_display="$2"
source "$(dirname "$0")/test_lib.sh"
needs_tools Xvfb xvfb-run dbus-run-session tail
on_display "$@"
begin_work

# The tool root: caffeinate is the script below, the shell is the system's, and every other tool is missing
# as it is on this system. Each run of caffeinate writes "<pid> <arguments>" to the runs pipe, which the test
# holds open (read and write, so a run never waits for a reader).
tools="$work/tools"
mkdir -p "$tools/usr/bin" "$tools/bin"
ln -s /bin/sh "$tools/bin/sh"
mkfifo "$tools/caffeinate-runs"
exec 7<>"$tools/caffeinate-runs"
cat >"$tools/usr/bin/caffeinate" <<'SH'
#!/bin/sh
printf '%s %s\n' "$$" "$*" >"$(dirname "$0")/../../caffeinate-runs"
watched=1
while [ $# -gt 0 ]; do
  [ "$1" = -w ] && watched="$2"
  shift
done
exec tail --pid="$watched" -f /dev/null
SH
chmod 755 "$tools/usr/bin/caffeinate"

# next_run: the pid of caffeinate's next run, whose arguments must be the program's hold on itself.
next_run() {
  local pid args
  read -r -t 60 -u 7 pid args || fail "caffeinate was not started"
  [ "$args" = "-i -s -w $app_pid" ] || fail "caffeinate was run with \"$args\", not \"-i -s -w $app_pid\""
  printf '%s' "$pid"
}
# running <pid>: whether that run of caffeinate is still there (it is reaped when it ends).
running() { kill -0 "$1" 2>/dev/null; }
stored_sleep() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("prevent_sleep"))' "$settings"; }

home="$work/home"
fresh_home "$home" '{"page_port":0,"prevent_sleep":true}'
settings="$(state_of "$home")/settings.json"
start_app "$home" env TAVRIC_TEST_TOOL_ROOT="$tools"
first="$(next_run)" || exit 1
running "$first" || fail "caffeinate's first run ended by itself"
echo "ok: Prevent sleep saved On starts caffeinate watching the program ($first)"

echo 'click access' >&5
await_line 'shell control line="click access"' >/dev/null || fail "the Access click was not taken"
page_reads 'document.querySelector("#navigation [data-page=settings]").click(), document.querySelector("#content .page").dataset.page' '\"settings\"'
sleep_row='[data-row=prevent-sleep] velid-choice'
sleep_shows() { page_reads "document.querySelector('$sleep_row [aria-checked=true]')?.textContent.trim()" "\\\"$1\\\""; }
pick_sleep() {
  page_reads "[...document.querySelectorAll('$sleep_row [role=radio]')].find((b) => b.textContent.trim() === '$1').click(), 'clicked'" '\"clicked\"'
}
sleep_shows On

pick_sleep Off
sleep_shows Off
running "$first" && fail "switching Prevent sleep Off left caffeinate $first running"
[ "$(stored_sleep)" = False ] || fail "switching Off did not save it: $(cat "$settings")"
echo "ok: switching Prevent sleep Off ends caffeinate and saves Off"

pick_sleep On
second="$(next_run)" || exit 1
sleep_shows On
running "$second" || fail "caffeinate's second run ended by itself"
[ "$(stored_sleep)" = True ] || fail "switching On did not save it: $(cat "$settings")"
echo "ok: switching Prevent sleep On starts caffeinate again ($second) and saves On"

# The settings file cannot be read or replaced while it is a folder with something in it.
mv "$settings" "$work/settings.json.kept"
mkdir "$settings"
touch "$settings/in-the-way"
pick_sleep Off
back="$(next_run)" || exit 1
page_reads "String(document.getElementById('toast').textContent.includes('Could not read') && document.getElementById('toast').textContent.includes('settings.json'))" '\"true\"'
sleep_shows On
running "$second" && fail "the failed change left the old caffeinate $second running"
running "$back" || fail "the caffeinate brought back ($back) ended by itself"
echo 'invoke host host_ui_snapshot {}' >&5
got="$(await_line 'shell control answer command="host_ui_snapshot"')" || fail "host_ui_snapshot: no answer"
[[ "$got" == *'prevent_sleep\":true'* ]] || fail "after the failed change the host reports: $got"
rm -rf "$settings"
mv "$work/settings.json.kept" "$settings"
echo "ok: with the settings unreadable, switching Off is toasted, stays On and caffeinate comes back ($back)"

# Start at login, held for approval in the login items.
agent="$home/Library/LaunchAgents/com.ilvex.tavric-desktop.plist"
login_row='[data-row=start-at-login]'
page_reads "document.querySelector('$login_row velid-choice [aria-checked=true]')?.textContent.trim()" '\"Off\"'
mkdir -p "$(dirname "$agent")"
printf 'old' >"$agent"
python3 -c 'import json,sys; json.dump({sys.argv[1]: 2}, open(sys.argv[2], "w"))' "$agent" "$tools/login-items.json"
page_reads "[...document.querySelectorAll('$login_row [role=radio]')].find((b) => b.textContent.trim() === 'On').click(), 'clicked'" '\"clicked\"'
page_reads "document.getElementById('toast').textContent.trim()" '\"Allow Tavric Desktop in macOS Login Items first.\"'
page_reads "document.querySelector('$login_row [role=status]')?.textContent" '\"Approval needed in macOS Login Items.\"'
page_reads "String([...document.querySelectorAll('$login_row velid-button button')].some((b) => b.textContent === 'Open Login Items'))" '\"true\"'
[ "$(cat "$agent")" = old ] || fail "the refused change rewrote the agent: $(cat "$agent")"
echo "ok: a launch agent held for approval: the change is toasted, the row asks for approval, the agent is kept"
python3 -c 'import json,sys; json.dump({sys.argv[1]: 1}, open(sys.argv[2], "w"))' "$agent" "$tools/login-items.json"
page_reads 'document.querySelector("#navigation [data-page=overview]").click(), document.querySelector("#content .page").dataset.page' '\"overview\"'
page_reads 'document.querySelector("#navigation [data-page=settings]").click(), document.querySelector("#content .page").dataset.page' '\"settings\"'
page_reads "document.querySelector('$login_row velid-choice [aria-checked=true]')?.textContent.trim()" '\"On\"'
echo "ok: once approved, Start at login reads On"

# The approved users' expiry texts, from the host's access list as the wall clock reads it: written just before
# the Access page lists them, so the 59 s entry still reads in the fifties.
python3 - "$(state_of "$home")/acl.json" <<'PY' || fail "no access list written"
import json, sys, time
now = int(time.time())
left = {"expired": -1, "s59": 59, "s89": 89, "h3": 3 * 3600 + 100, "always": 315_360_001 + 30}
json.dump([{"email": f"{name}@example.com", "provider": "google", "subject": name, "auth_expiry_unix": now + secs,
            "granted_unix": now - 10, "mode_ceiling": "View", "audio_receive_allowed": False, "schema_version": 1}
           for name, secs in left.items()], open(sys.argv[1], "w"))
PY
page_reads 'document.querySelector("#navigation [data-page=access]").click(), document.querySelector("#content .page").dataset.page' '\"access\"'
page_reads '[...document.querySelectorAll("#content .row-detail")].map((d) => d.textContent.replace(/in 5\ds$/, "in 5_s")).filter((t) => t.startsWith("google · ")).sort().join("|") === ["Always allowed", "Expired", "Expires in 1 min", "Expires in 3h", "Expires in 5_s"].map((t) => "google · " + t).join("|")' 'true'
echo "ok: approved users read \"Expires in 5_s\" (59 s), \"Expires in 1 min\" (89 s), \"Expires in 3h\", \"Always allowed\" (315,360,031 s) and \"Expired\""

stop_app "the program's quit"
# The run holding the machine awake ends with the program: waited for, not polled.
timeout 30 tail --pid="$back" -f /dev/null || fail "caffeinate $back outlived the program"
echo "ok: quitting the program ends caffeinate"

# pill_reads <text> <tone> <access button disabled>: the Overview's status pill and its access button.
pill_reads() {
  page_reads 'document.querySelector("#navigation [data-page=overview]").click(), document.getElementById("status-pill").textContent + " " + document.getElementById("status-pill").dataset.tone + " " + document.querySelector("#toggle-access button").disabled' "\\\"$1 $2 $3\\\""
}

# Screen recording withheld: the program opens its window at the Overview by itself, which asks for setup.
fresh_home "$home"
touch "$tools/screen-recording-denied"
app_what="screen recording withheld" start_app "$home" env TAVRIC_TEST_TOOL_ROOT="$tools"
pill_reads "Setup required" warning false
stop_app "the program's quit with screen recording withheld"
rm "$tools/screen-recording-denied"
echo "ok: with screen recording withheld the window opens by itself and reads \"Setup required\""

# Before the host's first tick (the tray's refresh, which brings it, left unstarted): "Starting Tavric",
# quiet, and no access button to press yet.
fresh_home "$home"
app_what="no tick yet" start_app "$home" env TAVRIC_TEST_TOOL_ROOT="$tools" TAVRIC_BENCH_NO_TRAY_REFRESH=1
echo 'invoke host host_ui_snapshot {}' >&5
got="$(await_line 'shell control answer command="host_ui_snapshot"')" || fail "host_ui_snapshot: no answer"
[[ "$got" == *'status\":null'* ]] || fail "the host reports a tick before its first: $got"
echo 'click access' >&5
await_line 'shell control line="click access"' >/dev/null || fail "the Access click was not taken"
pill_reads "Starting Tavric" quiet true
page_reads 'document.querySelector("#toggle-access").textContent.trim()' '\"Resume access\"'
stop_app "the program's quit before its first tick"
echo "ok: before the first tick the Overview reads \"Starting Tavric\", quiet, with Resume access disabled"
echo "ok: the host window's tools in the real program"
