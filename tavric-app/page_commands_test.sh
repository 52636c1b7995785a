#!/usr/bin/env bash
# The pages' commands through the running program, on the headless shell and
# under Xvfb on the GTK one, each called as the host window's page calls it
# (TAVRIC_SHELL_CONTROL's "invoke" lines): a name matched exactly, a missing
# argument refused before anything runs and the settings file left as it
# was, the argument a command lacks named first, a command that answers, no
# screen pick added or listed, an
# account approved in advance, listed and revoked, the start-at-login state
# and the diagnostics text, the snapshot after a job's status refresh (with
# the approvals' activity and the owner's e-mail from the device link in the
# state folder), and the tray's quit.
#   page_commands_test.sh <tavric-app> <with_display.sh>
set -uo pipefail
app="$1"
with_display="$2"
work="$(mktemp -d)"
pid=""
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
command -v b3sum >/dev/null || { echo "skipped: b3sum is missing (scripts/packages.txt)"; exit 0; }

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

# link_owner <home>: a node key and the owner's device link signed with it,
# as an approval that linked the device leaves them in the state folder.
link_owner=""
if /usr/bin/python3 -c 'import nacl.signing' 2>/dev/null; then
  link_owner=link_owner
else
  echo "skipped: the owner's e-mail: python3-nacl is missing (scripts/packages.txt)"
fi
link_owner() {
  local state="$1/Library/Application Support/com.ilvex.tavric-desktop"
  mkdir -p "$state"
  (umask 077 && /usr/bin/python3 - "$state" <<'EOF'
import base64, json, os, sys, nacl.signing
state = sys.argv[1]
seed = bytes(range(1, 33))
key = nacl.signing.SigningKey(seed)
with open(os.path.join(state, 'node.key'), 'w') as f:
    f.write(base64.b64encode(seed).decode())
link = {'host_public_key': key.verify_key.encode().hex(), 'issuer': 'https://accounts.example',
        'subject': 'owner-1', 'email': 'owner@example.com', 'linked_at_unix': 1700000000}
s = lambda v: json.dumps(v, ensure_ascii=False)
body = ','.join(s(link[k]) for k in ('host_public_key', 'issuer', 'subject', 'email'))
msg = b'Tavric Desktop device link v1\x00[' + body.encode() + b',%d]' % link['linked_at_unix']
link['signature'] = key.sign(msg).signature.hex()
with open(os.path.join(state, 'device-link.json'), 'w') as f:
    f.write(json.dumps(link, separators=(',', ':')))
EOF
  )
}

# run <backend>
run() {
  local backend="$1"
  rm -rf "$work/home" "$work/out" "$work/lines" "$work/tray"
  mkdir -p "$work/home"
  [ -n "$link_owner" ] && link_owner "$work/home"
  mkfifo "$work/lines" "$work/tray"
  local launcher=(env -u DISPLAY -u WAYLAND_DISPLAY)
  [ "$backend" = gtk ] && launcher=(sh "$with_display")
  HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_HOST_CONTROL_MODE=none TAVRIC_SHELL_CONTROL="$work/tray" \
    setsid "${launcher[@]}" "$app" >"$work/lines" 2>&1 &
  pid=$!
  exec 4<"$work/lines"
  exec 5>"$work/tray"
  # Lines are acted on once the shell runs.
  local line seen=""
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" == *"tavric_app: tray built"* ]]; then seen=1; break; fi
  done
  [ -n "$seen" ] || fail "$backend: no tray was built"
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
  # Picking a window to share is not offered here: no pick is added and none is listed.
  echo 'invoke host add_screen_pick {"ignored":1}' >&5
  answer_is add_screen_pick 'ok=true body="null"'
  echo 'invoke host screen_picks {}' >&5
  answer_is screen_picks 'ok=true body="[]"'
  echo 'invoke host host_ui_page {}' >&5
  answer_is host_ui_page 'ok=true body="\"overview\""'
  # An account approved in advance, listed, refused without an ID and
  # revoked (remote access is off and no grant store was ever set up here).
  echo 'invoke host preauthorize_identity {"email":"ann@example.org","provider":"google","subject":" 42 "}' >&5
  answer_is preauthorize_identity 'ok=true body="null"'
  echo 'invoke host list_paired {}' >&5
  answer_is list_paired 'ok=true body="[{\"email\":\"ann@example.org\",\"provider\":\"google\",\"subject\":\"42\",\"status\":\"Always allowed\"}]"'
  echo 'invoke host preauthorize_identity {"email":"","provider":"google","subject":"   "}' >&5
  answer_is preauthorize_identity 'ok=false body="Provider and subject are both required."'
  echo 'invoke host revoke_paired {"provider":"google","subject":"42"}' >&5
  answer_is revoke_paired 'ok=true body="null"'
  echo 'invoke host list_paired {}' >&5
  answer_is list_paired 'ok=true body="[]"'
  echo 'invoke host get_cert_fp {}' >&5
  answer_is get_cert_fp 'ok=true body="null"'
  echo 'invoke host host_ui_start_at_login {}' >&5
  answer_is host_ui_start_at_login 'ok=true body="\"disabled\""'
  echo 'invoke host host_ui_diagnostics {}' >&5
  answer_is host_ui_diagnostics 'ok=true body="\"{\\n  \\\"'
  # A job that refreshes the status answers after the next tick is out; that
  # tick shows the host that could not start (no control mode here), logged once.
  echo 'invoke host host_ui_stop_extra {}' >&5
  answer_is host_ui_stop_extra 'ok=true body="null"'
  echo 'invoke host host_ui_snapshot {}' >&5
  local snapshot
  snapshot="$(await host_ui_snapshot)" || fail "host_ui_snapshot: no answer"
  for want in 'ok=true' '\"error\":true' '\"running\":false' '\"sessions\":0' \
    '\"title\":\"Host unavailable\",\"detail\":\"TAVRIC_HOST_CONTROL_MODE must be' \
    '\"title\":\"Extra screens stopped\",\"detail\":\"0 stopped\"' '\"service\":false' \
    '\"title\":\"Account preauthorized\",\"detail\":\"ann@example.org\"' \
    '\"title\":\"Account approval removed\",\"detail\":\"google\"' \
    ${link_owner:+'\"linked_owner_email\":\"owner@example.com\"'}; do
    [[ "$snapshot" == *"$want"* ]] || fail "host_ui_snapshot: $want is missing from $snapshot"
  done
  [ "$(grep -o 'Host unavailable' <<<"$snapshot" | wc -l)" -eq 1 ] || fail "the failure was logged more than once"
  # The diagnostics report carries that same tick.
  echo 'invoke host host_ui_diagnostics {}' >&5
  local report
  report="$(await host_ui_diagnostics)" || fail "host_ui_diagnostics: no answer"
  for want in '\\\"host_error\\\": true' '\\\"host_running\\\": false' '\\\"viewers\\\": 0' \
    '\\\"windows_service\\\": false'; do
    [[ "$report" == *"$want"* ]] || fail "host_ui_diagnostics: $want is missing from $report"
  done
  # The tray shows the host that cannot serve, and says so once.
  grep -q 'tavric_app: tray icon state=3' "$work/out" || fail "$backend: the tray's icon is not the failure's"
  [ "$(grep -c 'tavric_app: notification title="Tavric Desktop can.t serve"' "$work/out")" -eq 1 ] ||
    fail "$backend: not one \"Tavric Desktop can't serve\" notification"
  grep -q "desktop shell backend=\"$backend\"" "$work/out" || fail "$backend: not the $backend shell"
  echo 'click quit' >&5
  cat <&4 >>"$work/out"
  exec 4<&- 5>&-
  wait "$pid"
  local code=$?
  pid=""
  [ "$code" -eq 0 ] || fail "$backend: the tray's quit ended with $code, not 0"
  echo "ok: $backend: the page commands answer through the running program, the snapshot shows the failed host once, and the tray quits it"
}

run headless
if command -v Xvfb >/dev/null && command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
  run gtk
else
  echo "skipped: the GTK shell needs xvfb, xauth and dbus (scripts/packages.txt)"
fi
