#!/usr/bin/env bash
# The pages' commands through the running program, on the headless shell,
# each called as the host window's page calls it (TAVRIC_SHELL_CONTROL's
# "invoke" lines): a name matched exactly, a missing argument refused before
# anything runs and the settings file left as it was, the argument a command
# lacks named first, and a command that answers.
#   page_commands_test.sh <tavric-app>
set -uo pipefail
app="$1"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$work/out" >&2 2>/dev/null
  exit 1
}
command -v b3sum >/dev/null || { echo "skipped: b3sum is missing (scripts/packages.txt)"; exit 0; }

mkdir -p "$work/home"
mkfifo "$work/lines" "$work/tray"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_HOST_CONTROL_MODE=none \
  TAVRIC_SHELL_CONTROL="$work/tray" setsid "$app" >"$work/lines" 2>&1 &
pid=$!
exec 4<"$work/lines"
exec 5>"$work/tray"

# await <command>: reads the log up to the answer of <command>, which it prints.
await() {
  local line
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" == *"shell control answer command=\"$1\""* ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  return 1
}
answer_is() {
  local got
  got="$(await "$1")" || fail "$1: no answer"
  [[ "$got" == *"$2"* ]] || fail "$1: answered $got, not $2"
}

echo 'invoke host Permissions {}' >&5
answer_is Permissions 'ok=false body="Command Permissions not found"'
echo 'invoke host host_ui_set_notify_connections {"on":false}' >&5
answer_is host_ui_set_notify_connections 'ok=true body="null"'
settings="$(find "$work/home" -name settings.json | head -n 1)"
[ -n "$settings" ] || fail "no settings file was written"
before="$(b3sum "$settings")"
echo 'invoke host save_settings {}' >&5
answer_is save_settings 'ok=false body="invalid args `new` for command `save_settings`: command save_settings missing required key new"'
[ "$(b3sum "$settings")" = "$before" ] || fail "save_settings without \"new\" changed the settings file"
echo 'invoke host name_screen_pick {}' >&5
answer_is name_screen_pick 'ok=false body="invalid args `id` for command `name_screen_pick`'
echo 'invoke host host_ui_page {}' >&5
answer_is host_ui_page 'ok=true body="\"overview\""'
echo "ok: the page commands answer through the running program"
