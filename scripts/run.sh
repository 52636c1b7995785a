#!/usr/bin/env bash
# Sets up, builds and runs the program. Arguments go to tavric-app; with none
# it starts the host serving its (scripted, on Linux) display and prints the
# address to open and how to sign in. Ctrl-C stops it.
#
#   --desktop                  serve a real X desktop instead: a private Xvfb
#                              (1280x720 unless TAVRIC_SCRIPTED_DISPLAY says
#                              otherwise) with a window manager and a terminal
#   --app <tavric-app>         run that build instead of setting up and
#                              building the release one (tests use it)
#   --build-only               set up and build (tavric-app and the test edge,
#                              tavric_fake_edge), then stop
#   TAVRIC_X11_DISPLAY=:0 ...  serve that existing X display
#
# This is the platform's launcher: the host starts with the release profile's
# switch values (tavric-app --release-environment), but any the environment
# already sets.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
caller="$PWD"
cd "$root"

desktop=0
build_only=0
app=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --desktop) desktop=1 ;;
    --build-only) build_only=1 ;;
    --app)
      [[ $# -ge 2 ]] || { echo "run.sh: --app needs the path of a tavric-app" >&2; exit 2; }
      app="$2"
      [[ "$app" == /* ]] || app="$caller/$app"
      shift
      ;;
    *) break ;;
  esac
  shift
done

if [[ -z "$app" ]]; then
  bash scripts/setup.sh
  cmake --preset release >/dev/null
  # The test edge too, which docs/remote-access.md runs beside the host.
  cmake --build --preset release -j "$(nproc)" --target tavric-app tavric_fake_edge
  app=build/release/tavric-app/tavric-app
fi
if [[ $build_only == 1 ]]; then
  echo "Built $app and build/release/tests/fake_edge/tavric_fake_edge."
  exit 0
fi

# The release's switch values; one the user set already wins.
release_env="$("$app" --release-environment)"
while IFS='=' read -r name value; do
  if [[ -n "$name" && ! -v "$name" ]]; then export "$name=$value"; fi
done <<<"$release_env"

if [[ $desktop == 0 ]]; then
  if [[ -n "${TAVRIC_X11_DISPLAY:-}" ]] && ! xdpyinfo -display "$TAVRIC_X11_DISPLAY" >/dev/null 2>&1; then
    echo "run.sh: cannot open the X display $TAVRIC_X11_DISPLAY (TAVRIC_X11_DISPLAY): is it running, and may" \
      "this user connect to it (xhost, XAUTHORITY)?" >&2
    exit 1
  fi
  exec "$app" "$@"
fi

size="${TAVRIC_SCRIPTED_DISPLAY:-1280x720}"
if ! [[ "$size" =~ ^[0-9]+x[0-9]+$ ]]; then
  echo "run.sh: TAVRIC_SCRIPTED_DISPLAY must be WIDTHxHEIGHT (for example 1920x1080), not '$size'" >&2
  exit 1
fi
work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Xvfb picks a free display number and writes it once it accepts connections. "-r": no auto-repeat, as on the
# Mac, whose injected keys never repeat of themselves (the browser repeats a held key; a late release would not).
mkfifo "$work/number"
Xvfb -r -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$work/number" 2>"$work/xvfb.log" &
pids+=($!)
if ! read -r -t 20 number <"$work/number"; then
  echo "run.sh: the private X server (Xvfb) did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export TAVRIC_X11_DISPLAY=":$number"
# A themed cursor is a named one, which the viewer's pointer shape follows.
export XCURSOR_THEME="${XCURSOR_THEME:-Adwaita}"
DISPLAY="$TAVRIC_X11_DISPLAY" openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
# A window mapped while the window manager is still starting can be lost (openbox leaves it unmapped, and the
# terminal never shows): start the terminal once openbox has announced itself on the root window.
for _ in $(seq 100); do
  xprop -display "$TAVRIC_X11_DISPLAY" -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
DISPLAY="$TAVRIC_X11_DISPLAY" xterm -geometry 100x30+20+20 >"$work/xterm.log" 2>&1 &
pids+=($!)
# The terminal takes the keyboard, as the window a person last used does on a desktop.
DISPLAY="$TAVRIC_X11_DISPLAY" timeout 20 xdotool search --sync --onlyvisible --class xterm windowactivate --sync \
  >/dev/null 2>&1 || echo "run.sh: the terminal did not take the keyboard; click it in the viewer" >&2
echo "Serving the private X desktop $TAVRIC_X11_DISPLAY ($size, openbox and xterm); run X programs there with" \
  "DISPLAY=$TAVRIC_X11_DISPLAY."
"$app" "$@"
