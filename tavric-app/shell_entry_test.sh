#!/usr/bin/env bash
# The program behind its shell, from the outside: a menu-bar program (no Dock
# icon) whose tray "tavric-tray" carries the start-up menu, on the headless
# shell and, under Xvfb, on the GTK one; a host-control mode that cannot be
# used is reported and no host starts, while the tray is still built.
#   shell_entry_test.sh <tavric-app> <with_display.sh>
set -uo pipefail
app="$1"
with_display="$2"
work="$(mktemp -d)"
pid=""
# Each run is a process group of its own (the program, and under Xvfb the
# X server and the session bus), ended as a whole.
stop() {
  kill -TERM -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}
cleanup() {
  if [ -n "$pid" ]; then stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$work/out" >&2 2>/dev/null
  exit 1
}

base_menu='overview access | copy(off) send-file(off) stop-extra(off) toggle-run(off) | settings viewers'

# The updater's line once the tray is up: started on a desktop, off in a
# container (the updater's feed is a closed loopback port, so nothing is
# fetched even if a check came due).
updater_on='tavric_app: updater started first_check_s=90 every_s=86400'
updater_off='tavric_app: updater not started: the program runs in a container, updated with its image'

# run <name> <backend> <mode env> <debug env> <expected menu tail> [<TAVRIC_CONTAINER>]
run() {
  local name="$1" backend="$2" mode="$3" debug="$4" menu="$5" container="${6:-0}"
  rm -rf "$work/home" "$work/out" "$work/lines"
  mkdir -p "$work/home"
  mkfifo "$work/lines"
  local launcher=(env -u DISPLAY -u WAYLAND_DISPLAY)
  [ "$backend" = gtk ] && launcher=(sh "$with_display")
  HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_HOST_CONTROL_MODE="$mode" TAVRIC_DEBUG="$debug" \
    TAVRIC_CONTAINER="$container" TAVRIC_UPDATE_URL=https://127.0.0.1:9/latest.json \
    setsid "${launcher[@]}" "$app" >"$work/lines" 2>&1 &
  pid=$!
  exec 4<"$work/lines"
  local seen=""
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" == *"tavric_app: updater"* ]]; then seen=1; break; fi
  done
  exec 4<&-
  [ -n "$seen" ] || fail "$name: no word of the updater"
  grep -q "tavric_app: tray built" "$work/out" || fail "$name: no tray was built before the updater"
  local want="$updater_on"
  [ "$container" = 1 ] && want="$updater_off"
  grep -q -F "$want" "$work/out" || fail "$name: not \"$want\""
  grep -q "desktop shell backend=\"$backend\"" "$work/out" || fail "$name: not the $backend shell"
  grep -q "tray built tray=\"tavric-tray\" menu=\"$base_menu $menu\" dock_icon=false" "$work/out" ||
    fail "$name: the tray's menu"
  grep -q "help" <<<"$(grep 'tray built' "$work/out")" && fail "$name: \"help\" is in the menu at start"
  if [ -n "$mode" ]; then
    grep -q "error tavric_app: TAVRIC_HOST_CONTROL_MODE" "$work/out" || fail "$name: the mode error was not reported"
    grep -q "Tavric host starting" "$work/out" && fail "$name: a host started"
  fi
  stop
  echo "ok: $name"
}

# A display that cannot be opened: the application cannot be built, which
# is a fatal stop (101), not a quiet end.
mkdir -p "$work/home"
err="$(env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS DISPLAY=:31999 HOME="$work/home" NO_COLOR=1 \
  TAVRIC_HOST_CONTROL_MODE=none "$app" 2>&1 >/dev/null)"
code=$?
[ "$code" -eq 101 ] || { echo "$err" >&2; fail "no display: exit $code, not 101"; }
grep -q "tavric-app: error building Tavric Desktop: " <<<"$err" || { echo "$err" >&2; fail "no display: the message"; }
echo "ok: no display to open ends with 101"

# A deployment mode that does not resolve stops the host before it takes a
# lock or serves; without a display the program says why and ends.
rm -rf "$work/home"; mkdir -p "$work/home"
err="$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_DEPLOYMENT=kiosk TAVRIC_WEB_WT=0 \
  timeout 60 "$app" 2>&1 >/dev/null)"
code=$?
[ "$code" -eq 1 ] || { echo "$err" >&2; fail "bad deployment: exit $code, not 1"; }
grep -q 'tavric-app: TAVRIC_DEPLOYMENT="kiosk" is not a deployment mode: use "desktop" or "container"' <<<"$err" ||
  { echo "$err" >&2; fail "bad deployment: the reason"; }
[ -z "$(find "$work/home" -name serving.lock)" ] || fail "bad deployment: a serving lock was taken"
echo "ok: a deployment that does not resolve serves nothing"

# The two-chain self-test switch runs the self-test instead of any shell or
# host, and its result is the exit status; "--build-info" still comes first.
# The capture phase runs both chains on the scripted display; the recovery
# isolation needs the viewer's link-feedback module, which this tree does not
# ship, so the run fails on its first premise. Given a module that keeps the
# marker contract, both chains' reports apply and each chain's decoded frame
# is its own viewer's. The run still fails on the gate, saying so: the
# recovery phase's 600 kbit/s target only halves the coded size (game mode);
# a chain's allocation is its ladder's target, which no session publishes
# here, so the sessions are built at the 8 Mbit/s base, above the 6 Mbit/s
# low-latency bound, and only low-latency sessions carry long-term references.
# Three seconds a run: on a loaded 2-core machine a chain's first picture has come only after a whole 1-second run.
rm -rf "$work/home"; mkdir -p "$work/home"
out="$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_TWOCHAIN_PROBE=+3 \
  TAVRIC_VIEWER_FEEDBACK_SCRIPT="$work/none.js" timeout 400 "$app" 2>&1)"
code=$?
[ "$code" -eq 1 ] || { echo "$out" >&2; fail "self-test: exit $code, not 1"; }
for want in '^two-chain probe: 3s, chain A = stream 0 (primary), chain B = stream 1$' \
  '^WARN: no second display or window available — chain B reuses display 1$' \
  '^sources: A = display 1, B = display 1 (SAME as A — weak test)$' \
  '^  chain A: aus=[1-9][0-9]* .* fid_regressions=0  dims=Some((640, 352))$' \
  '^  chain B: aus=[1-9][0-9]* .* fid_regressions=0  dims=Some((640, 352))$' \
  '^recovery isolation: shaped loss on chain 0, chain 1 healthy$' \
  '^  viewer producer unavailable — no JS runtime could run it (' \
  '^FAIL: premise: the shipped viewer producer + production reader must apply reports for both chains (A=0, B=0'; do
  grep -q -e "$want" <<<"$out" || { echo "$out" >&2; fail "self-test: no line $want"; }
done
grep -q 'Tavric tray started' <<<"$out" || { echo "$out" >&2; fail "self-test switch: no start event"; }
grep -q -e '^PASS' -e 'tray built' -e 'Tavric host starting' <<<"$out" && { echo "$out" >&2; fail "self-test: passed, or a shell or host started"; }
[ "$(sed -n '/^recovery isolation:/q;p' <<<"$out" | grep -c '^FAIL')" -eq 0 ] || { echo "$out" >&2; fail "self-test: the capture phase failed"; }
module="$(dirname "$0")/../host/chains/twochain_probe/testdata/link_feedback.js"
if command -v node >/dev/null; then
  out="$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_TWOCHAIN_PROBE=3 \
    TAVRIC_VIEWER_FEEDBACK_SCRIPT="$module" timeout 400 "$app" 2>&1)"
  code=$?
  [ "$code" -eq 0 ] || { echo "$out" >&2; fail "self-test with a viewer module: exit $code, not 0"; }
  for want in '^  reports applied: A=160 B=160 (refused 0)' '^  chain 0 dfid=Some(10) ' '^  chain 1 dfid=Some(5159) ' \
    'scaled rebuild considered .* target_ll=true ' '^PASS: two real capture chains ran independently'; do
    grep -q -e "$want" <<<"$out" || { echo "$out" >&2; fail "self-test with a viewer module: no line $want"; }
  done
  grep -q -e '^FAIL' <<<"$out" &&
    { echo "$out" >&2; fail "self-test with a viewer module: a premise the module meets failed"; }
else
  echo "skipped: the self-test with a viewer module needs node"
fi
# Letters run the default ten seconds: the run's first line says so, and the
# run is stopped there.
rm -f "$work/lines" "$work/out"
mkfifo "$work/lines"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=warn TAVRIC_TWOCHAIN_PROBE=abc \
  setsid "$app" >"$work/lines" 2>&1 &
pid=$!
exec 4<"$work/lines"
seen=""
while IFS= read -r -t 60 -u 4 line; do
  printf '%s\n' "$line" >>"$work/out"
  if [[ "$line" == "two-chain probe: "* ]]; then seen="$line"; break; fi
done
stop
exec 4<&-
[[ "$seen" == "two-chain probe: 10s, "* ]] || fail "self-test switch: the run length"
out="$(TAVRIC_TWOCHAIN_PROBE=3 "$app" --build-info 2>&1)" || fail "self-test switch with --build-info: exit $?"
grep -q '^tavric-app ' <<<"$out" && ! grep -q 'two-chain' <<<"$out" || fail "self-test switch with --build-info: $out"
echo "ok: the self-test switch runs the self-test alone; --build-info comes first"

# The tray's quit with no viewer, driven from outside (TAVRIC_SHELL_CONTROL):
# nothing to confirm; the login agent's stop (none on this system, said so),
# the shell's end, then the host drained as the tray's, and exit status 0.
rm -rf "$work/home" "$work/out" "$work/lines" "$work/tray"
mkdir -p "$work/home"
mkfifo "$work/lines" "$work/tray"
echo "pw-$$" >"$work/session-password"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_DEPLOYMENT=container \
  TAVRIC_SESSION_PASSWORD_FILE="$work/session-password" TAVRIC_WEB_WT=0 TAVRIC_SHELL_CONTROL="$work/tray" \
  setsid "$app" >"$work/lines" 2>&1 &
pid=$!
exec 4<"$work/lines"
seen=""
while IFS= read -r -t 60 -u 4 line; do
  printf '%s\n' "$line" >>"$work/out"
  if [ "$line" = "Press Ctrl-C to stop." ]; then seen=1; break; fi
done
[ -n "$seen" ] || fail "quit: the host did not serve"
echo "click quit" >"$work/tray"
cat <&4 >>"$work/out"
exec 4<&-
wait "$pid"
code=$?
pid=""
[ "$code" -eq 0 ] || fail "quit: exit $code, not 0"
grep -q "quit asks the owner" "$work/out" && fail "quit: asked with no viewer connected"
prev=0
for step in "tavric_app: shell control line=\"click quit\"" \
  "tavric_app: no login agent to stop: launchctl is not on this system" "tavric_app: quitting sessions=0" \
  "tavric_app: the shell has ended: waiting for the host to drain" \
  "host actor drained after its tray exited status=\"Halted(ShutdownHalt)\"" \
  "Tavric Desktop stopped (exit kind halted)."; do
  at="$(grep -n -F -m1 "$step" "$work/out" | cut -d: -f1)"
  [ -n "$at" ] && [ "$at" -gt "$prev" ] || fail "quit: \"$step\" missing or out of order"
  prev="$at"
done
grep -q -F "tavric_app: updater not started: a container deployment is updated with its image" "$work/out" ||
  fail "quit: the updater ran in the container deployment"
# The host says once that its viewers sign in with the session password, and the password itself is never logged.
[ "$(grep -c -F "tavric_host::deployment: deployment: container mode; viewers sign in with the session password" \
  "$work/out")" = 1 ] || fail "quit: the container mode was not said once"
grep -q -F "pw-$$" "$work/out" && fail "quit: the session password reached the log"
echo "ok: the tray's quit with no viewer drains the host and exits with 0"

run "headless, mode none" headless none "" "quit"
run "headless, mode Actor, debug" headless Actor 1 "test-consent quit"
run "headless, debug true" headless none true "quit"
run "headless, in a container" headless none "" "quit" 1
if command -v Xvfb >/dev/null && command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
  run "gtk, mode none" gtk none "" "quit"
  run "gtk, debug" gtk none 1 "test-consent quit"
else
  echo "skipped: the GTK shell needs xvfb, xauth and dbus (scripts/packages.txt)"
fi
