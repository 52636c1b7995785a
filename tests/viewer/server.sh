# Sourced by the viewer end-to-end tests: starts viewer_test_server with a
# scratch HOME and its log captured, and stops it on exit.
#   start_server <viewer_test_server>    sets $port, $cert_sha256, $work, $log
set -euo pipefail

work="$(mktemp -d)"
export HOME="$work/home"
mkdir -p "$HOME/Library/Logs"
log="$work/server.log"
export TAVRIC_LOG=trace TAVRIC_WT_CONNECT_TRACE=1
# A password nobody could guess twice, kept out of every file but this shell.
TAVRIC_TEST_PASSWORD="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
export TAVRIC_TEST_PASSWORD
server_pid=""

start_server() {
  rm -f "$work/stdin" "$work/stdout"
  mkfifo "$work/stdin" "$work/stdout"
  "$1" <"$work/stdin" >"$work/stdout" 2>>"$log" &
  server_pid=$!
  exec 3>"$work/stdin" 4<"$work/stdout"
  local line
  read -r -t 30 line <&4
  port="$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$line")"
  cert_sha256="$(sed -e 's/.*"certSha256":"\([0-9a-f]*\)".*/\1/' <<<"$line")"
}

stop_server() {
  if [ -n "$server_pid" ]; then
    exec 3>&- 4<&-
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

trap 'stop_server; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
