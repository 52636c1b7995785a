#!/usr/bin/env bash
# The installer's run from the outside: what reaches standard error, the exit
# status, the files written to a fresh HOME, and that no log is started;
# "--configure-install" counts only as the first argument.
set -u
app="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" TAVRIC_LOG_FILE="$dir/log.txt"
mkdir -p "$HOME"
printf '{"edge_url": 1}' >"$dir/bad.json"
printf '{}' >"$dir/ok.json"
printf '{"root_public_key": "%s"}' "$(printf 'A%.0s' $(seq 64))" >"$dir/root.json"
fail() { echo "FAIL: $*"; exit 1; }
state="$HOME/Library/Application Support/com.ilvex.tavric-desktop"

# "{}" on a fresh HOME: a node key and a standalone root, no edge address.
"$app" --configure-install "$dir/ok.json" >"$dir/out" 2>"$dir/err" || fail "{}: exit $? ($(cat "$dir/err"))"
[ -s "$dir/out" ] || [ -s "$dir/err" ] && fail "{}: printed something"
[ -f "$state/node.key" ] || fail "{}: no node.key"
grep -q '^{"secret_key":"[0-9a-f]\{64\}"}$' "$state/velid-root.json" || fail "{}: root $(cat "$state/velid-root.json")"
[ -e "$state/edge-url" ] && fail "{}: an edge-url was written"
for f in node.key velid-root.json; do
  [ "$(stat -c %a "$state/$f")" = 600 ] || fail "{}: $f is not 0600"
done
[ -e "$TAVRIC_LOG_FILE" ] && fail "{}: a log was started"
echo "ok: empty settings applied"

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
other root refused|--configure-install "$dir/root.json"|1|^$|^Could not configure Tavric Desktop: the supplied Velid root differs from the saved root$
second position ignored|--build-info --configure-install "$dir/bad.json"|0|^tavric-app [0-9]|^$
CASES
