#!/usr/bin/env bash
# The menu-bar item as a desktop panel shows it: under Xvfb and a session bus
# of its own, the standalone StatusNotifierItem tray (gtk-sni-tray-standalone,
# which also runs the watcher) shows the program's GTK tray. Read over D-Bus
# as the panel reads it, the menu has 10 entries (11 with TAVRIC_DEBUG=1, 10
# with "01"), the title is the tooltip and the icon has a name. "Copy access
# link" puts the LAN address on the X clipboard (xclip -o) and, once access is
# paused, is not offered. "Access…" on the open host window makes no second
# window and turns it to the "access" page, 885 × 630 as xwininfo reads it;
# "eval" reads its page's title but finds no bridge in its own world; the
# page's status reads "Access paused" with "Resume access" while paused. A
# screenshot of the screen is kept where TAVRIC_TEST_SCREENSHOTS names a folder.
#   tray_sni_test.sh <tavric-app> <with_display.sh>
set -uo pipefail
app="$1"
with_display="$2"
for tool in gtk-sni-tray-standalone gdbus xclip xwininfo xdotool Xvfb xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/packages.txt)"; exit 0; }
done
if [ -z "${TAVRIC_SHELL_DISPLAY:-}" ]; then exec sh "$with_display" bash "$0" "$@"; fi

work="$(mktemp -d)"
pids=()
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -TERM -- "-$app_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  tail -n 60 "$work/out" >&2 2>/dev/null
  exit 1
}

# The watcher's signals, read as they come: an item registering is awaited there.
mkfifo "$work/signals"
gdbus monitor --session --dest org.kde.StatusNotifierWatcher >"$work/signals" 2>/dev/null &
pids+=($!)
exec 6<"$work/signals"
gtk-sni-tray-standalone --watcher --top --size 44 --color "#d8d8d8" >"$work/tray.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 60 org.kde.StatusNotifierWatcher || fail "the standalone tray started no watcher"

# call <dest> <path> <method> <args...>: a D-Bus call's answer.
call() {
  local dest="$1" path="$2" method="$3"
  shift 3
  gdbus call --session --dest "$dest" --object-path "$path" --method "$method" "$@"
}
# prop <dest> <path> <name>: an item property.
prop() { call "$1" "$2" org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$3"; }

# await_line <pattern>: reads the program's log up to a line with <pattern>, which it prints.
await_line() {
  local line
  while IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" == *"$1"* ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  return 1
}

# start <TAVRIC_DEBUG value or "unset">: the program serving, its tray registered; sets item_bus, item_path.
start() {
  rm -rf "$work/home" "$work/lines" "$work/control"
  mkdir -p "$work/home/Library/Application Support/com.ilvex.tavric-desktop"
  printf '{"page_port":0}' >"$work/home/Library/Application Support/com.ilvex.tavric-desktop/settings.json"
  printf 'pw-%s\n' "$RANDOM$RANDOM" >"$work/password"
  chmod 600 "$work/password"
  mkfifo "$work/lines" "$work/control"
  local debug=(env -u TAVRIC_DEBUG)
  [ "$1" != unset ] && debug=(env TAVRIC_DEBUG="$1")
  HOME="$work/home" NO_COLOR=1 TAVRIC_LOG=info TAVRIC_DEPLOYMENT=container \
    TAVRIC_SESSION_PASSWORD_FILE="$work/password" TAVRIC_SHELL_CONTROL="$work/control" \
    setsid "${debug[@]}" "$app" >"$work/lines" 2>&1 &
  app_pid=$!
  exec 4<"$work/lines"
  exec 5>"$work/control"
  await_line 'tavric_app: tray built' >/dev/null || fail "TAVRIC_DEBUG=$1: no tray was built"
  local registered
  while IFS= read -r -t 60 -u 6 registered; do
    [[ "$registered" == *StatusNotifierItemRegistered* ]] && break
    registered=""
  done
  [ -n "$registered" ] || fail "TAVRIC_DEBUG=$1: the tray's item never registered with the watcher"
  # The watcher names the item's bus name only ("(':1.7',)"); its object is found by introspection.
  item_bus="$(sed -E "s/.*\('([^'/]+).*/\1/" <<<"$registered")"
  item_path="$(gdbus introspect --session --dest "$item_bus" --object-path / --recurse |
    awk '/^ *node \// {node=$2} /interface org.kde.StatusNotifierItem/ {print node; exit}')"
  [ -n "$item_path" ] || fail "TAVRIC_DEBUG=$1: $item_bus has no StatusNotifierItem object"
}

stop() {
  echo 'click quit' >&5
  cat <&4 >>"$work/out"
  exec 4<&- 5>&-
  wait "$app_pid"
  local code=$?
  app_pid=""
  [ "$code" -eq 0 ] || fail "the tray's quit ended with $code, not 0"
}

# shot <name>: the screen as a PNG in TAVRIC_TEST_SCREENSHOTS, when it names a folder.
shot() {
  [ -n "${TAVRIC_TEST_SCREENSHOTS:-}" ] && command -v ffmpeg >/dev/null || return 0
  mkdir -p "$TAVRIC_TEST_SCREENSHOTS"
  ffmpeg -loglevel error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$TAVRIC_TEST_SCREENSHOTS/$1.png" || fail "no screenshot $1"
}

# entries: the menu's top-level entries the panel shows (hidden ones left out).
entries() {
  local menu layout
  menu="$(prop "$item_bus" "$item_path" Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")"
  layout="$(call "$item_bus" "$menu" com.canonical.dbusmenu.GetLayout -- 0 -1 "@as []" 2>&1)" || fail "GetLayout on $item_bus $menu failed: $layout"
  local all hidden
  all="$(grep -o '<(' <<<"$layout" | wc -l)"
  hidden="$(grep -o "'visible': <false>" <<<"$layout" | wc -l)"
  echo $((all - hidden))
}

for debug in unset 01 1; do
  start "$debug"
  want=10
  [ "$debug" = 1 ] && want=11
  got="$(entries)"
  [ "$got" -eq "$want" ] || fail "TAVRIC_DEBUG=$debug: $got entries, not $want"
  echo "ok: TAVRIC_DEBUG=$debug: $got entries"
  [ "$debug" = 1 ] || stop
done

# The title is the tooltip; the icon is named.
await_line 'tavric_app: tray title title="Remote access is on"' >/dev/null || fail "no title for the serving host"
title="$(prop "$item_bus" "$item_path" Title)"
[[ "$title" == *"'Remote access is on'"* ]] || fail "the item's title is $title"
icon="$(prop "$item_bus" "$item_path" IconName)"
[[ "$icon" =~ \<\'[^\']+\'\> ]] || fail "the item has no icon name: $icon"
shot tray

# Copy access link: the LAN address, once the LAN route is on and a tick shows it.
lan_ip="$(ip -4 route get 1.1.1.1 2>/dev/null | grep -oE 'src [0-9.]+' | cut -d' ' -f2)"
echo 'invoke host host_ui_set_route {"route":"lan","on":true,"confirmed":false}' >&5
answer="$(await_line 'shell control answer command="host_ui_set_route"')" || fail "host_ui_set_route: no answer"
[[ "$answer" == *'ok=true'*'applied'* ]] || fail "host_ui_set_route: $answer"
# By now the program has said where it serves.
port="$(grep -oE 'https://localhost:[0-9]+/' "$work/out" | tail -n 1 | grep -oE '[0-9]+/$' | tr -d /)"
[ -n "$port" ] || fail "the program named no port"
if [ -z "$lan_ip" ]; then
  echo "skipped: copy: this machine has no route, so no LAN address"
else
  lan="https://$lan_ip:$port/"
  echo 'click copy' >&5
  await_line 'shell control line="click copy"' >/dev/null || fail "the copy click was not taken"
  # The copy runs on a worker and writes the clipboard on the loop: read it once it holds the link.
  copied=""
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    echo 'invoke host host_ui_page {}' >&5
    await_line 'shell control answer command="host_ui_page"' >/dev/null || fail "host_ui_page: no answer"
    copied="$(timeout 10 xclip -o -selection clipboard 2>/dev/null)"
    [ "$copied" = "$lan" ] && break
  done
  [ "$copied" = "$lan" ] || fail "the clipboard holds \"$copied\", not $lan"
  echo "ok: copy access link: $copied"
  # Paused, the link is not offered.
  echo 'invoke host host_ui_set_access {"on":false}' >&5
  await_line 'shell control answer command="host_ui_set_access"' >/dev/null || fail "host_ui_set_access: no answer"
  echo 'click copy' >&5
  refused="$(await_line 'shell control line refused')" || fail "a copy while paused was taken"
  [[ "$refused" == *'click copy'* ]] || fail "refused another line: $refused"
  echo 'invoke host host_ui_set_access {"on":true}' >&5
  await_line 'shell control answer command="host_ui_set_access"' >/dev/null || fail "host_ui_set_access: no answer"
fi

# The host window: "Access…" on the open window makes no second one.
# page_after: the page once what a click posted has run (the second call is
# posted after the first's answer, so after the click's own work).
page_after() {
  local i answer
  for i in 1 2; do
    echo 'invoke host host_ui_page {}' >&5
    answer="$(await_line 'shell control answer command="host_ui_page"')" || fail "host_ui_page: no answer"
  done
  printf '%s\n' "$answer"
}
windows() { xdotool search --onlyvisible --name '^Tavric Desktop$' 2>/dev/null; }
echo 'click overview' >&5
page_after >/dev/null
first="$(timeout 30 xdotool search --sync --onlyvisible --name '^Tavric Desktop$' 2>/dev/null)"
[ -n "$first" ] && [ "$(wc -l <<<"$first")" -eq 1 ] || fail "after Open: windows \"$first\""
echo 'click access' >&5
page="$(page_after)"
[[ "$page" == *'body="\"access\""'* ]] || fail "after Access: $page"
[ "$(windows)" = "$first" ] || fail "Access made another window: $(windows)"
size="$(xwininfo -id "$first" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
[ "$size" = 885x630 ] || fail "the host window is $size, not 885x630"
echo "ok: one host window, on \"access\", $size"
# eval reads the page, from a world where the bridge does not exist.
# The page may still be loading: each read is one round trip, none waits.
for _ in $(seq 1 200); do
  echo 'eval host location.protocol !== "about:" && document.readyState === "complete" && document.title' >&5
  got="$(await_line 'shell control eval answer')" || fail "eval: no answer"
  [[ "$got" == *'body="false"'* ]] || break
done
[[ "$got" == *'window="host" ok=true body="\"Tavric Desktop\""'* ]] || fail "eval document.title: $got"
echo 'eval host typeof window.__TAVRIC__' >&5
got="$(await_line 'shell control eval answer')" || fail "eval: no answer"
[[ "$got" == *'ok=true body="\"undefined\""'* ]] || fail "eval reached the bridge: $got"
echo 'eval nowhere document.title' >&5
got="$(await_line 'shell control line refused')" || fail "eval of a missing window was taken"
[[ "$got" == *'No window is labelled nowhere.'* ]] || fail "eval nowhere: $got"
echo "ok: eval reads the page and cannot reach the bridge"
shot host-window

# The host window names the host's state and offers the opposite of it: ready
# while serving, "Access paused" with "Resume access" once the owner paused.
# pill_reads <pill> <button>: the page shows them, as read after one of its refreshes
# (on the Overview, which the rail's first entry turns the window to).
pill_reads() {
  local deadline=$((SECONDS + 60)) got=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    echo 'eval host document.querySelector("#navigation [data-page=overview]").click(), document.getElementById("status-pill").textContent + " / " + document.getElementById("toggle-access").textContent' >&5
    got="$(await_line 'shell control eval answer')" || fail "eval: no answer"
    [[ "$got" == *"body=\"\\\"$1 / $2\\\"\""* ]] && return 0
  done
  fail "the host window reads $got, not \"$1 / $2\""
}
pill_reads "Ready to connect" "Pause access"
echo 'invoke host host_ui_set_access {"on":false}' >&5
await_line 'shell control answer command="host_ui_set_access"' >/dev/null || fail "host_ui_set_access: no answer"
pill_reads "Access paused" "Resume access"
shot host-window-paused
echo 'invoke host host_ui_set_access {"on":true}' >&5
await_line 'shell control answer command="host_ui_set_access"' >/dev/null || fail "host_ui_set_access: no answer"
pill_reads "Ready to connect" "Pause access"
echo "ok: the host window says \"Access paused\" while access is paused"
stop
echo "ok: the tray as a panel reads it"
