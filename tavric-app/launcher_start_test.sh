#!/usr/bin/env bash
# The host as the platform's launcher starts it (scripts/run.sh), on its
# scripted display and on a private X desktop (--desktop): with the release
# profile's switch values, it logs nothing at warning level or above before its
# first viewer (a release switch the launcher leaves off because this build
# lacks its path is said at info); a switch the user set keeps its value and is
# reported as differing.
#   launcher_start_test.sh <tavric-app> <run.sh>
set -euo pipefail
app="$1"
run_sh="$2"
work="$(mktemp -d)"
export HOME="$work/home" NO_COLOR=1
settings_dir="$HOME/Library/Application Support/com.ilvex.tavric-desktop"
mkdir -p "$settings_dir"
printf '{"page_port": 0}' >"$settings_dir/settings.json"
# A plain start: none of the program's switches set.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^TAVRIC_' || true)
export TAVRIC_LOG_FILE="$work/file.log"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- host output" >&2
  cat "$work/out" >&2 || true
  exit 1
}

# What the launcher sets; a release switch it leaves off is one this build lacks.
"$app" --release-environment >"$work/release-env"
grep -q '^TAVRIC_MULTISTREAM=1$' "$work/release-env" || fail "the launcher would not set the release's TAVRIC_MULTISTREAM"

# Starts the host through the launcher (with the options in `run_args`) and `$@`
# in its environment, reads its output until it names the address to open,
# then stops it with Ctrl-C, as a person at the terminal would: to the whole
# process group, so a desktop's X server and terminal go with it.
run_args=()
start_until_serving() {
  : >"$work/out"
  rm -f "$work/lines"
  mkfifo "$work/lines"
  setsid env "$@" bash "$run_sh" "${run_args[@]}" --app "$app" >"$work/lines" 2>&1 &
  pid=$!
  exec 4<"$work/lines"
  local served=0
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" =~ ^Open\ https://localhost:[0-9]+/ ]]; then served=1; break; fi
  done
  [ "$served" = 1 ] || fail "the host never printed its address"
  cat <&4 >>"$work/after" &
  local drain=$!
  exec 4<&-
  kill -INT -- "-$pid"
  local status=0
  wait "$pid" || status=$?
  # The desktop's launcher ends as an interrupted shell does once the host has stopped.
  [ "$status" = 0 ] || { [ "${#run_args[@]}" -gt 0 ] && [ "$status" = 130 ]; } ||
    fail "the host ended with status $status after Ctrl-C"
  pid=""
  wait "$drain" || true
}

# Every line before the address at warning level or above, but "flag differs"
# for a release switch the launcher leaves off.
unexpected_warnings() {
  { grep -E '^[0-9TZ:.-]+ (warning|error) ' "$work/out" || true; } | while IFS= read -r line; do
    if [[ "$line" == *"release configuration: flag differs from the release"* ]]; then
      flag="$(sed -n 's/.* flag="\([A-Z0-9_]*\)".*/\1/p' <<<"$line")"
      grep -q "^$flag=" "$work/release-env" || continue
    fi
    printf '%s\n' "$line"
  done
}

start_until_serving
warnings="$(unexpected_warnings)"
[ -z "$warnings" ] || fail "a plain start warned: $warnings"
verdict="$(grep -Eo 'release configuration: (MATCHES|DIFFERS from) the release profile' "$work/out" || true)"
[ -n "$verdict" ] || fail "no release configuration verdict"
if [ "$verdict" = "release configuration: DIFFERS from the release profile" ]; then
  grep -q 'release configuration: flag differs from the release' "$work/out" ||
    fail "the start differs from the release profile, but names no switch this build lacks"
fi
# The start-up steps only a Mac has are said once, at info.
for step in "start at login is not available here" "the sleep setting is not applied here"; do
  [ "$(grep -c " info tavric_app: $step" "$work/out")" = 1 ] || fail "not said once at info: $step"
done

# A real X desktop through the launcher starts as quietly, and says which display it serves.
if command -v Xvfb >/dev/null && command -v openbox >/dev/null && command -v xterm >/dev/null; then
  run_args=(--desktop)
  start_until_serving
  warnings="$(unexpected_warnings)"
  [ -z "$warnings" ] || fail "a desktop start warned: $warnings"
  grep -Eq '^Serving the private X desktop :[0-9]+ \(1280x720' "$work/out" ||
    fail "the desktop start did not say which X display it serves, at 1280x720"
  run_args=()
else
  echo "launcher start: no Xvfb, openbox or xterm here; the desktop start is not checked"
fi

# A switch the user set wins over the release's, and is reported.
start_until_serving TAVRIC_MULTISTREAM=0
grep -q 'release configuration: flag differs from the release .*flag="TAVRIC_MULTISTREAM" actual="0" release="1"' \
  "$work/out" || fail "the user's TAVRIC_MULTISTREAM=0 was not kept and reported"
echo "launcher start: no warning but for the switches this build lacks; the user's own value wins"
