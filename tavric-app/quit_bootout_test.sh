#!/usr/bin/env bash
# The tray's quit when the login agent will not stop: with a launchctl that
# knows the job but fails to boot it out (a stand-in laid over /usr/bin in a
# mount namespace of the test's own, so nothing outside it sees one), "Quit"
# shows "Couldn't stop the login agent. " and launchctl's own words, and the
# program keeps running: it answers a page command and still serves, then
# ends with 0 when stopped from the terminal.
#   quit_bootout_test.sh <tavric-app>
set -uo pipefail
app="$1"

if [ -z "${TAVRIC_BOOTOUT_NAMESPACE:-}" ]; then
  # A private mount namespace needs root; elsewhere the test cannot lay the stand-in.
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: needs root and unshare to lay a stand-in launchctl"
    exit 0
  fi
  TAVRIC_BOOTOUT_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  umount /usr/bin 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  tail -n 60 "$work/out" >&2 2>/dev/null
  exit 1
}

# launchctl as a Mac whose agent is loaded but refuses to go answers it.
mkdir -p "$work/upper" "$work/overlay-work"
cat >"$work/upper/launchctl" <<'EOF'
#!/bin/sh
case "$1" in
  bootout)
    echo "Boot-out failed: 5: Input/output error" >&2
    exit 5
    ;;
esac
exit 0
EOF
chmod 755 "$work/upper/launchctl"
if ! mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$work/upper,workdir=$work/overlay-work" /usr/bin 2>/dev/null ||
  [ ! -x /bin/launchctl ]; then
  echo "skipped: no overlay over /usr/bin here, so no stand-in /bin/launchctl"
  exit 0
fi

home="$work/home"
settings_dir="$home/Library/Application Support/com.ilvex.tavric-desktop"
mkdir -p "$settings_dir"
printf '{"page_port":0}' >"$settings_dir/settings.json"
# Start at Login was settled on an earlier run: this one leaves the agent alone.
printf '1' >"$settings_dir/.supervise-defaulted"
printf 'pw-%s\n' "$RANDOM$RANDOM" >"$work/password"
chmod 600 "$work/password"
mkfifo "$work/lines" "$work/control"
HOME="$home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_DEPLOYMENT=container TAVRIC_SESSION_PASSWORD_FILE="$work/password" \
  TAVRIC_SHELL_CONTROL="$work/control" setsid env -u DISPLAY -u WAYLAND_DISPLAY "$app" >"$work/lines" 2>&1 &
pid=$!
exec 4<"$work/lines"
exec 5>"$work/control"

# await <text>: reads the program's log up to a line holding <text>, which it prints.
await() {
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

await 'tavric_app: tray built' >/dev/null || fail "no tray was built"
await 'Press Ctrl-C to stop.' >/dev/null || fail "the program never served"
port="$(grep -oE 'https://localhost:[0-9]+/' "$work/out" | tail -n 1 | grep -oE '[0-9]+/$' | tr -d /)"

echo 'click quit' >&5
shown="$(await 'tavric_app: information dialog')" || fail "the failed quit showed no dialog"
want="message=\"Couldn't stop the login agent. launchctl bootout failed: Boot-out failed: 5: Input/output error\""
[[ "$shown" == *"$want"* ]] || fail "the dialog said: $shown"
grep -q 'tavric_app: quitting' "$work/out" && fail "the program went on to quit"

# Still running: the shell answers, the host serves its page.
echo 'invoke host host_ui_page {}' >&5
await 'shell control answer command="host_ui_page"' >/dev/null || fail "the shell stopped answering after the failed quit"
kill -0 "$pid" 2>/dev/null || fail "the program ended after the failed quit"
[ -n "$port" ] && { curl -ksf -o /dev/null "https://localhost:$port/" || fail "the host stopped serving its page"; }

kill -INT -- "-$pid"
cat <&4 >>"$work/out"
wait "$pid"
code=$?
pid=""
[ "$code" -eq 0 ] || fail "stopped from the terminal, the program ended with $code, not 0"
echo "ok: a quit whose login agent would not stop says so and the program keeps running"
