#!/bin/sh
# Runs a test program with an X server (Xvfb, on a local socket only) and a
# session bus of its own. Where they are not installed the program runs as it
# is, and its display tests skip saying so.
if [ -z "$TAVRIC_SHELL_DISPLAY" ] && command -v Xvfb >/dev/null && command -v xvfb-run >/dev/null &&
  command -v dbus-run-session >/dev/null; then
  export TAVRIC_SHELL_DISPLAY=1
  # No accessibility bus on this private session: without this GTK waits for
  # one, and on a loaded machine gives up and leaks what it had set up.
  export NO_AT_BRIDGE=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
fi
exec "$@"
