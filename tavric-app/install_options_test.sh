#!/usr/bin/env bash
# The installer's run from the outside: what reaches standard error, the exit
# status, and that no log is started; "--configure-install" counts only as
# the first argument.
set -u
app="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" TAVRIC_LOG_FILE="$dir/log.txt"
mkdir -p "$HOME"
printf '{"edge_url": 1}' >"$dir/bad.json"
printf '{}' >"$dir/ok.json"
fail() { echo "FAIL: $*"; exit 1; }

# name|args|status|stdout pattern|stderr pattern
while IFS='|' read -r name args want_status out_re err_re; do
  [ -z "$name" ] && continue
  eval "set -- $args"
  out=$("$app" "$@" 2>"$dir/err"); status=$?
  err=$(cat "$dir/err")
  [ "$status" = "$want_status" ] || fail "$name: exit $status, want $want_status (stderr: $err)"
  [[ "$out" =~ $out_re ]] || fail "$name: stdout '$out'"
  [[ "$err" =~ $err_re ]] || fail "$name: stderr '$err'"
  [ -e "$TAVRIC_LOG_FILE" ] && fail "$name: a log was started"
  echo "ok: $name"
done <<CASES
bad file|--configure-install "$dir/bad.json"|1|^$|^Could not configure Tavric Desktop: read installation settings JSON: invalid type: integer .1., expected a string at line 1 column [0-9]+$
missing file|--configure-install "$dir/none.json"|1|^$|^Could not configure Tavric Desktop: read $dir/none.json: No such file or directory$
no file|--configure-install|1|^$|^Could not configure Tavric Desktop: usage: --configure-install <file>$
first wins over build-info|--configure-install "$dir/ok.json" --build-info|1|^$|^Could not configure Tavric Desktop: usage: --configure-install <file>$
well-formed file refused|--configure-install "$dir/ok.json"|1|^$|does not apply them yet
second position ignored|--build-info --configure-install "$dir/bad.json"|0|^tavric-app [0-9]|^$
CASES
