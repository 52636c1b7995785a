#!/usr/bin/env bash
# A frame of another origin inside the program's host window, under Xvfb on
# the GTK shell: a sandboxed frame loading a page of a loopback HTTP server
# (the host window's own policy lets no inline script run, so the frame's
# script comes from that other origin) is put into the open window's page
# from the outside control's script world, and calls the program's
# "permissions" and the clipboard plug-in's "write_text" through the bridge
# it finds in its own world. Both are refused with the program's
# "Command … not allowed by ACL" and nothing is written to the clipboard.
#   host_window_frames_test.sh <tavric-app> <with_display.sh>
set -uo pipefail
app="$1"
with_display="$2"
source "$(dirname "$0")/test_lib.sh"
needs_tools Xvfb xvfb-run dbus-run-session
on_display "$@"
begin_work

# eval_host <script>: the answer line of a script run in the control's world of the host window, or the
# refusal's line when the window is not there yet ("No window is labelled host.").
eval_host() {
  echo "eval host $1" >&5
  local line
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    case "$line" in
      *'shell control eval answer'* | *'shell control line refused'*)
        printf '%s\n' "$line"
        return 0
        ;;
    esac
  done
  fail "eval: no answer"
}

fresh_home "$work/home"
start_app "$work/home"

echo 'click overview' >&5
# The window opens a moment after the click, and its page may still be loading: each read is one round trip,
# none waits but a refused one.
for _ in $(seq 1 200); do
  got="$(eval_host 'location.protocol !== "about:" && document.readyState === "complete" && document.title')"
  if [[ "$got" == *'line refused'* ]]; then
    sleep 0.05
    continue
  fi
  [[ "$got" == *'body="false"'* ]] || break
done
[[ "$got" == *'ok=true body="\"Tavric Desktop\""'* ]] || fail "the host window's page: $got"

# The frame reports each answer to the window, where this world collects them.
text="frame-wrote-$RANDOM$RANDOM"
mkdir -p "$work/site"
cat >"$work/site/frame.html" <<HTML
<!doctype html><script>
const t = window.__TAVRIC__;
for (const c of ['permissions', 'plugin:clipboard-manager|write_text'])
  (t ? t.invoke(c, { text: '$text' }) : Promise.reject('no bridge'))
    .then(() => parent.postMessage(c + ' answered', '*'), (e) => parent.postMessage(String(e), '*'));
</script>
HTML
python3 -u -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()' "$work/site" >"$work/port" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(head -n1 "$work/port")"
[ -n "$port" ] || fail "the frame's server did not start"
got="$(eval_host "(() => { window.__frameAnswers = []; addEventListener('message', (e) => window.__frameAnswers.push(String(e.data))); const f = document.createElement('iframe'); f.setAttribute('sandbox', 'allow-scripts'); f.src = 'http://127.0.0.1:$port/frame.html'; document.body.appendChild(f); return true; })()")"
[[ "$got" == *'ok=true body="true"'* ]] || fail "the frame was not put in: $got"
for _ in $(seq 1 200); do
  got="$(eval_host 'window.__frameAnswers.length >= 2 && JSON.stringify(window.__frameAnswers.sort())')"
  [[ "$got" == *'body="false"'* ]] || break
done
want='[\\\"Command permissions not allowed by ACL\\\",\\\"Command plugin:clipboard-manager|write_text not allowed by ACL\\\"]'
[[ "$got" == *"ok=true body=\"\\\"$want\\\"\""* ]] || fail "the frame's calls were answered: $got"
if command -v xclip >/dev/null; then
  clip="$(timeout 10 xclip -o -selection clipboard 2>/dev/null)"
  [ "$clip" != "$text" ] || fail "the frame wrote the clipboard"
fi
echo "ok: a frame of another origin in the host window is refused \"permissions\" and \"write_text\""

stop_app
echo "ok: the host window's frames"
