#!/bin/sh
# Runs a test program with an X server (Xvfb, on a local socket only) and a
# session bus of its own. Where they are not installed the program runs as it
# is, and its display tests skip saying so.
if [ -z "$TAVRIC_SHELL_DISPLAY" ] && command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null; then
  export TAVRIC_SHELL_DISPLAY=1
  # No accessibility bus on this private session: without this GTK waits for
  # one, and on a loaded machine gives up and leaks what it had set up.
  export NO_AT_BRIDGE=1
  dir=$(mktemp -d)
  xvfb=""
  trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
  trap 'exit 143' TERM INT HUP
  # Xvfb takes a free display number itself and writes it once it serves. Two
  # servers starting at once can take one number between them, and the later
  # one then exits before it serves: a start that ends so is made again.
  attempt=0
  while :; do
    attempt=$((attempt + 1))
    : >"$dir/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
    xvfb=$!
    while [ ! -s "$dir/display" ] && kill -0 "$xvfb" 2>/dev/null; do sleep 0.05; done
    if [ -s "$dir/display" ] && kill -0 "$xvfb" 2>/dev/null; then break; fi
    wait "$xvfb" 2>/dev/null
    xvfb=""
    if [ "$attempt" -ge 5 ]; then
      echo "with_display: Xvfb exited before it served, $attempt times; it said:" >&2
      tail -n 5 "$dir/xvfb.log" >&2
      exit 1
    fi
    sleep "0.$((attempt * 2))"
  done
  DISPLAY=":$(tr -d '\n' <"$dir/display")" dbus-run-session -- "$@"
  exit $?
fi
exec "$@"
