#!/usr/bin/env bash
# The menu-bar item as a desktop panel shows it: under Xvfb and a session bus
# of its own, the standalone StatusNotifierItem tray (gtk-sni-tray-standalone,
# which also runs the watcher) shows the program's GTK tray. Read over D-Bus
# as the panel reads it, the menu has 11 entries (12 with TAVRIC_DEBUG=1, 11
# with "01"), the title is the tooltip and the icon has a name. "Copy access
# link" puts the LAN address on the X clipboard (xclip -o) and, once access is
# paused, is not offered. "Access…" on the open host window makes no second
# window and turns it to the "access" page, 885 × 630 as xwininfo reads it;
# "eval" reads its page's title but finds no bridge in its own world; the
# page's status reads "Access paused" with "Resume access" while paused. A
# right click on the icon opens the menu. Screenshots of the screen (the
# panel, its open menu, the host window on Access and, paused, on the
# Overview) are kept where TAVRIC_TEST_SCREENSHOTS names a folder.
#   tray_sni_test.sh <tavric-app> <with_display.sh>
set -uo pipefail
app="$1"
with_display="$2"
source "$(dirname "$0")/test_lib.sh"
needs_tools gtk-sni-tray-standalone gdbus xclip xwininfo xdotool Xvfb xvfb-run dbus-run-session
on_display "$@"
begin_work
watch_tray

# start <TAVRIC_DEBUG value or "unset">: the program serving, its tray registered; sets item_bus, item_path.
start() {
  fresh_home "$work/home"
  local debug=(env -u TAVRIC_DEBUG)
  [ "$1" != unset ] && debug=(env TAVRIC_DEBUG="$1")
  app_what="TAVRIC_DEBUG=$1"
  start_app "$work/home" "${debug[@]}"
  await_tray_item
}

# entries: the menu's top-level entries the panel shows (hidden ones left out).
entries() {
  local menu layout
  menu="$(item_prop Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")"
  layout="$(call "$item_bus" "$menu" com.canonical.dbusmenu.GetLayout -- 0 -1 "@as []" 2>&1)" || fail "GetLayout on $item_bus $menu failed: $layout"
  local all hidden
  all="$(grep -o '<(' <<<"$layout" | wc -l)"
  hidden="$(grep -o "'visible': <false>" <<<"$layout" | wc -l)"
  echo $((all - hidden))
}

for debug in unset 01 1; do
  start "$debug"
  want=11
  [ "$debug" = 1 ] && want=12
  got="$(entries)"
  [ "$got" -eq "$want" ] || fail "TAVRIC_DEBUG=$debug: $got entries, not $want"
  echo "ok: TAVRIC_DEBUG=$debug: $got entries"
  [ "$debug" = 1 ] || stop_app
done

# The title is the tooltip; the icon is named.
await_line 'tavric_app: tray title title="Remote access is on"' >/dev/null || fail "no title for the serving host"
title="$(item_prop Title)"
[[ "$title" == *"'Remote access is on'"* ]] || fail "the item's title is $title"
icon="$(item_prop IconName)"
[[ "$icon" =~ \<\'[^\']+\'\> ]] || fail "the item has no icon name: $icon"
shot tray

# The menu as the panel opens it on a right click of the icon (the panel's first, at its left end):
# the panel maps it as a window of its own under the bar, which the Escape key closes.
menu_windows() {
  local id shown=0
  for id in $(xwininfo -root -children | grep '"gtk-sni-tray-standalone": ("gtk-sni-tray-standalone".*+0+44 ' | awk '{print $1}'); do
    xwininfo -id "$id" | grep -q 'Map State: IsViewable' && shown=$((shown + 1))
  done
  echo "$shown"
}
[ "$(menu_windows)" -eq 0 ] || fail "a menu is open before the click"
xdotool mousemove 22 22 click 3
for _ in $(seq 1 100); do [ "$(menu_windows)" -eq 1 ] && break; sleep 0.1; done
[ "$(menu_windows)" -eq 1 ] || fail "a right click on the icon opened no menu: $(xwininfo -root -children)"
shot tray-menu
xdotool key Escape
for _ in $(seq 1 100); do [ "$(menu_windows)" -eq 0 ] && break; sleep 0.1; done
[ "$(menu_windows)" -eq 0 ] || fail "Escape left the menu open"
xdotool mousemove 640 400
echo "ok: the panel opens the menu on a right click"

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
  # Nor does the page offer it: the route is on, but not ready.
  echo 'invoke host host_ui_snapshot {}' >&5
  paused="$(await_line 'shell control answer command="host_ui_snapshot"')" || fail "host_ui_snapshot: no answer"
  [[ "$paused" == *'\"lan\":{\"enabled\":true,\"ready\":false,\"url\":null'* ]] ||
    fail "paused, the snapshot's LAN route is not on without an address: $paused"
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
# The page has drawn the Access page before it is shot.
page_reads 'document.querySelector("#content .page")?.dataset.page' '\"access\"'
await_paint
shot host-window-access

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
await_paint
shot host-window-paused
echo 'invoke host host_ui_set_access {"on":true}' >&5
await_line 'shell control answer command="host_ui_set_access"' >/dev/null || fail "host_ui_set_access: no answer"
pill_reads "Ready to connect" "Pause access"
echo "ok: the host window says \"Access paused\" while access is paused"
stop_app
echo "ok: the tray as a panel reads it"
