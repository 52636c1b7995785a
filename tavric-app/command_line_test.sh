#!/usr/bin/env bash
# tavric-app --help, --version and a mistyped option, as a person types them:
# the text and the exit status each gives, and that none of them starts the
# host (no log line, no serving line, no state folder written, no port bound).
# Usage: command_line_test.sh <tavric-app>
set -euo pipefail
app="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" TAVRIC_LOG_FILE="$scratch/log"
mkdir -p "$HOME"
fail() { echo "FAILED: $*"; exit 1; }

# Runs the program with a port named, and checks nothing took that port.
run() {
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  set +e
  TAVRIC_WEB_WT="$port" timeout 30 "$app" "$@" >"$scratch/out" 2>"$scratch/err"
  status=$?
  set -e
  [ "$status" -ne 124 ] || fail "tavric-app $* did not end by itself"
  if grep -qi "serving" "$scratch/out" "$scratch/err"; then fail "tavric-app $* started serving"; fi
  [ ! -s "$TAVRIC_LOG_FILE" ] || fail "tavric-app $* started logging: $(head -3 "$TAVRIC_LOG_FILE")"
  python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" ||
    fail "tavric-app $* left port $port taken"
}

run --help
[ "$status" -eq 0 ] || fail "--help exited $status"
grep -q '^usage: tavric-app' "$scratch/out" || fail "--help printed no usage: $(cat "$scratch/out")"
grep -q 'TAVRIC_X11_DISPLAY' "$scratch/out" || fail "--help names no switch"
grep -q 'docs/running.md' "$scratch/out" || fail "--help does not say where the docs are"
[ ! -s "$scratch/err" ] || fail "--help wrote to standard error: $(cat "$scratch/err")"

run --version
[ "$status" -eq 0 ] || fail "--version exited $status"
grep -Eq '^tavric-app [0-9]+\.[0-9]+\.[0-9]+ \(revision [^,]+, [A-Za-z]+\)$' "$scratch/out" ||
  fail "--version printed: $(cat "$scratch/out")"

run --nonsense
[ "$status" -eq 2 ] || fail "--nonsense exited $status, not 2"
[ "$(head -1 "$scratch/err")" = 'tavric-app: unknown option "--nonsense"' ] ||
  fail "--nonsense's first line: $(head -1 "$scratch/err")"
grep -q '^usage: tavric-app' "$scratch/err" || fail "--nonsense printed no usage"
[ ! -s "$scratch/out" ] || fail "--nonsense wrote to standard output"
[ -z "$(ls -A "$HOME")" ] || fail "the runs wrote into the home folder: $(ls -A "$HOME")"
echo "command line: ok"
