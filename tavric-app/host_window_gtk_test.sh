#!/usr/bin/env bash
# The host window in the real program: the GTK shell and WebKitGTK under Xvfb
# and a session bus of its own, with remote access turned off by the launch
# configuration (TAVRIC_VELID=0). The Access page shows the edge route's
# switch disabled with the launch-configuration sentence and the LAN route's
# switch usable; the LAN route's QR dialog, as the screen shows it, reads
# back as the LAN link through zbarimg. The LAN switch turns the route off and
# on with no dialog (no viewer to warn). Passkey intervals of 0, 65536 and
# 2.5 are refused and the host keeps its own; an account ID of spaces is
# refused and " 42 " at Google lists as "Always allowed". In the settings editor a width of 641
# is refused and 642 saved, with every other field of the settings file as it
# was (read with python3's json). With no power-assertion tool on this system,
# switching Prevent sleep on is toasted and leaves it Off in the host and in the
# settings file. Screenshots of every page in both
# identities and schemes are kept where TAVRIC_TEST_SCREENSHOTS names a folder.
# Then, for an organisation-managed installation, the Get help page and its
# Diagnostics dialog, and the update window's demonstration prompt
# (TAVRIC_UPDATE_URL=preview) with the offered version, answered "later"; a second launch bringing the
# window forward on "overview", and a supervised one ending the instance with 0.
#   host_window_gtk_test.sh <tavric-app> <with_display.sh>
set -uo pipefail
app="$1"
with_display="$2"
source "$(dirname "$0")/test_lib.sh"
needs_tools Xvfb xvfb-run dbus-run-session ffmpeg
on_display "$@"
begin_work

# window_shot <name>: the host window's corner of the screen as <name>.png in the scratch folder, and in
# TAVRIC_TEST_SCREENSHOTS when it names a folder.
window_shot() {
  local file="$work/$1.png"
  await_paint
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size 885x630 -i "$DISPLAY+0,0" -frames:v 1 "$file" || fail "no screenshot $1"
  if [ -n "${TAVRIC_TEST_SCREENSHOTS:-}" ]; then
    mkdir -p "$TAVRIC_TEST_SCREENSHOTS"
    cp "$file" "$TAVRIC_TEST_SCREENSHOTS/"
  fi
}

fresh_home "$work/home"
# What the settings editor reads: the file as the program writes it once started.
start_app "$work/home" env TAVRIC_VELID=0
echo 'invoke host get_settings {}' >&5
got="$(await_line 'shell control answer command="get_settings"')" || fail "get_settings: no answer"
python3 -c 'import json,re,sys; body=re.search(r"body=(\".*\")$", sys.argv[1]).group(1); json.dump(json.loads(json.loads(body)), open(sys.argv[2], "w"))' "$got" "$work/settings-before.json" ||
  fail "get_settings answered $got"
echo 'click access' >&5
await_line 'shell control line="click access"' >/dev/null || fail "the Access click was not taken"

# The edge route is locked by the launch configuration; the LAN route is not.
page_reads 'String(document.querySelector("button[data-route=edge]")?.disabled) + " " + String(document.querySelector("button[data-route=lan]")?.disabled)' '\"true false\"'
page_reads 'document.querySelector("[data-row=edge] .row-detail").textContent.endsWith(" This route was turned off in the host’s launch configuration.")' 'true'
page_reads 'document.querySelector("[data-row=lan] .row-detail").textContent.includes("launch configuration")' 'false'
echo "ok: TAVRIC_VELID=0 disables the edge switch and says why"

# The LAN route's QR code, read off the screen.
page_reads 'String(Boolean(document.querySelector("[data-row=lan] .route-link code")))' '\"true\"'
lan="$(echo 'eval host document.querySelector("[data-row=lan] .route-link code").textContent' >&5
  await_line 'shell control eval answer' | grep -oE 'https://[^\\"]+' | head -n 1)"
[ -n "$lan" ] || fail "the LAN route shows no link"
if command -v zbarimg >/dev/null; then
  page_reads '[...document.querySelectorAll("[data-row=lan] velid-button button")].find((b) => b.textContent === "Show QR code").click(), "clicked"' '\"clicked\"'
  page_reads 'String(document.querySelector("#dialog dialog")?.open && document.querySelector("#dialog img.qr")?.complete)' '\"true\"'
  # The page has the dialog and its image; the window may paint them a moment later.
  read_back=""
  for _ in $(seq 1 30); do
    window_shot access-qr
    read_back="$(zbarimg --quiet --raw "$work/access-qr.png" 2>/dev/null)" || true
    [ -n "$read_back" ] && break
    sleep 0.1
  done
  [ "$read_back" = "$lan" ] || fail "zbarimg read \"$read_back\" off the QR dialog, not $lan"
  echo "ok: the QR dialog reads back as $lan"
  page_reads 'document.querySelector("#dialog dialog").close(), "closed"' '\"closed\"'
else
  echo "skipped: zbarimg is missing, so the QR code is not read back"
fi

# A route change the host applies at once opens no dialog; the switch follows the host.
for want in Off Ready; do
  page_reads 'document.querySelector("button[data-route=lan]").click(), "clicked"' '\"clicked\"'
  page_reads 'document.getElementById("route-state-lan").textContent + " " + document.querySelector("#dialog dialog").open' "\\\"$want false\\\""
done
echo "ok: the LAN route turned off and on again through its switch, with no viewer to warn"

# click_in <scope> <label>: clicks the component button labelled <label> under <scope>.
click_in() {
  page_reads "[...document.querySelectorAll('$1 velid-button button')].find((b) => b.textContent === '$2').click(), 'clicked'" '\"clicked\"'
}
# open_dialog <scope> <label>: clicks the button that opens a dialog and waits until the dialog is on screen. The
# window shows it on its next frame: a field filled or a button clicked before then is one no user can reach, and a
# dialog that its own action has closed by then is shown on that frame all the same and stays open.
open_dialog() {
  click_in "$1" "$2"
  page_reads 'String(document.querySelector("#dialog dialog").open)' '\"true\"'
}
# type_in <input selector> <text> <event>: types into a field as its element tells it.
type_in() {
  page_reads "(() => { const i = document.querySelector('$1'); i.value = '$2'; i.dispatchEvent(new Event('$3', { bubbles: true })); return 'typed'; })()" '\"typed\"'
}
error_line='String(document.querySelector("#dialog .error-line")?.textContent)'

# The passkey interval: 0, 65536 and 2.5 are refused on the page, and the host keeps its value.
minutes="$(echo 'eval host document.querySelector("#content").textContent.match(/passkey verified within (\d+) minute/)[1]' >&5
  await_line 'shell control eval answer' | grep -oE 'body="\\"[0-9]+' | grep -oE '[0-9]+$')"
[ -n "$minutes" ] || fail "the Access page shows no passkey interval"
open_dialog '#content' 'Change interval'
for text in 0 65536 2.5; do
  type_in '#dialog velid-number-field input' "$text" input
  click_in '#dialog' 'Save'
  page_reads "$error_line" '\"Enter a whole number between 1 and 65535.\"'
done
page_reads 'document.querySelector("#dialog dialog").close(), "closed"' '\"closed\"'
echo 'invoke host host_ui_snapshot {}' >&5
got="$(await_line 'shell control answer command="host_ui_snapshot"')" || fail "host_ui_snapshot: no answer"
[[ "$got" == *"passkey_minutes\\\":$minutes"* ]] || fail "the passkey interval changed: $got"
echo "ok: passkey intervals 0, 65536 and 2.5 refused, $minutes minutes kept"

# Pre-authorizing: an ID of spaces is refused; " 42 " at Google lists as always allowed.
open_dialog '#content' 'Pre-authorize'
page_reads '[...document.querySelectorAll("#dialog [role=radio]")].find((b) => b.textContent.trim() === "Google").click(), "picked"' '\"picked\"'
account='#dialog velid-field:nth-of-type(2) input'
type_in "$account" '   ' input
click_in '#dialog' 'Pre-authorize identity'
page_reads "$error_line" '\"Enter the provider account ID.\"'
type_in "$account" ' 42 ' input
click_in '#dialog' 'Pre-authorize identity'
page_reads '[...document.querySelectorAll("#content .row-detail")].some((d) => d.textContent === "google · Always allowed")' 'true'
page_reads 'String(document.querySelector("#dialog dialog").open)' '\"false\"'
echo "ok: an ID of spaces refused; \" 42 \" at Google listed as always allowed"

# The settings editor: an odd width is refused on the page; an even one is saved, and the
# fields the editor does not show are written back as they were.
settings="$work/home/Library/Application Support/com.ilvex.tavric-desktop/settings.json"
page_reads 'document.querySelector("#navigation [data-page=settings]").click(), document.querySelector("#content .page").dataset.page' '\"settings\"'
edit='[...document.querySelectorAll("#content velid-button button")].find((b) => b.textContent === "Edit settings")'
page_reads "String($edit?.disabled)" '\"false\"'
page_reads "$edit.click(), String(document.querySelector('#dialog dialog').open)" '\"true\"'
width='document.querySelector("#dialog velid-number-field[data-field=video_width] input")'
save='[...document.querySelectorAll("#dialog velid-button button")].find((b) => b.textContent === "Save")'
page_reads "($width.value = '641', $width.dispatchEvent(new Event('change', { bubbles: true })), $save.click(), document.querySelector('#dialog .error-line').textContent)" '\"Check the highlighted fields before saving.\"'
page_reads "($width.value = '642', $width.dispatchEvent(new Event('change', { bubbles: true })), $save.click(), String(document.querySelector('#dialog dialog').open))" '\"false\"'
for _ in $(seq 1 100); do
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if s.get("video_width") == 642 else 1)' "$settings" 2>/dev/null && break
  echo 'invoke host host_ui_page {}' >&5
  await_line 'shell control answer command="host_ui_page"' >/dev/null || fail "host_ui_page: no answer"
done
python3 - "$settings" "$work/settings-before.json" <<'PY' || fail "the saved settings: $(cat "$settings")"
import json, sys
saved = json.load(open(sys.argv[1]))
before = json.load(open(sys.argv[2]))
assert saved["video_width"] == 642, saved
others = [field for field in before if field != "video_width"]
assert len(others) >= 6, before
for field in others:
    assert saved.get(field) == before[field], (field, saved.get(field), before[field])
print(f"ok: width 641 refused, 642 saved, the other {len(others)} settings as they were")
PY

# Prevent sleep: with no power-assertion tool on this system the host cannot
# hold the machine awake, so switching it on is toasted with the host's text,
# the switch keeps the host's Off and the settings file keeps its choice.
sleep_row='[data-row=prevent-sleep] velid-choice'
stored_sleep="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("prevent_sleep"))' "$settings")"
page_reads "document.querySelector('$sleep_row [aria-checked=true]')?.textContent.trim()" '\"Off\"'
page_reads "[...document.querySelectorAll('$sleep_row [role=radio]')].find((b) => b.textContent.trim() === 'On').click(), 'clicked'" '\"clicked\"'
page_reads "String(document.getElementById('toast').textContent.trim().length > 0)" '\"true\"'
page_reads "document.querySelector('$sleep_row [aria-checked=true]')?.textContent.trim()" '\"Off\"'
echo 'invoke host host_ui_snapshot {}' >&5
got="$(await_line 'shell control answer command="host_ui_snapshot"')" || fail "host_ui_snapshot: no answer"
[[ "$got" == *'prevent_sleep\":false'* ]] || fail "the host reports sleep prevented: $got"
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("prevent_sleep"))' "$settings")" = "$stored_sleep" ] ||
  fail "the failed change wrote prevent_sleep: $(cat "$settings")"
echo "ok: prevent sleep refused with no power-assertion tool, toasted, Off kept and the settings file unchanged"

# The toast goes by itself; the pages are drawn once it has, so it hides none of them.
page_reads "String(document.getElementById('toast').hidden)" '\"true\"'

# Every page, in both identities and both schemes.
for identity in lamplight harbour; do
  for scheme in dark light; do
    for page in overview access activity settings; do
      page_reads "document.querySelector('#navigation [data-page=$page]').click(), document.querySelector('#content .page').dataset.page" "\\\"$page\\\""
      window_shot "$page-$identity-$scheme"
    done
    page_reads 'document.getElementById("lamp").querySelector("button").click(), document.documentElement.dataset.scheme' "\\\"$([ "$scheme" = dark ] && echo light || echo dark)\\\""
  done
  page_reads 'document.getElementById("theme").querySelector("button").click(), String(document.documentElement.dataset.identity)' "\\\"$([ "$identity" = lamplight ] && echo harbour || echo undefined)\\\""
done
echo "ok: every page drawn in both identities and both schemes"

stop_app "the program's quit"

# window_reads <window> <expression> <wanted>: page_reads for another window of the program.
window_reads() {
  local deadline=$((SECONDS + 60)) got=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    echo "eval $1 $2" >&5
    got="$(eval_answer)" || fail "eval: no answer"
    [[ "$got" == *"ok=true body=\"$3\""* ]] && return 0
    sleep 0.05
  done
  fail "the $1 window answers $got to $2, not $3"
}

# An organisation-managed installation: the Get help page and its Diagnostics dialog; the update window's
# demonstration prompt, answered "later".
managed="$work/managed"
fresh_home "$managed"
printf '{"root_public_key":"%s"}' "$(printf 'ab%.0s' $(seq 32))" >"$work/install.json"
HOME="$managed" NO_COLOR=1 "$app" --configure-install "$work/install.json" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; fail "--configure-install failed"; }
start_app "$managed" env TAVRIC_VELID=0 TAVRIC_UPDATE_URL=preview
echo 'click overview' >&5
await_line 'shell control line="click overview"' >/dev/null || fail "the Overview click was not taken"
page_reads "document.querySelector('#navigation [data-page=help]')?.click(), document.querySelector('#content .page')?.dataset.page" '\"help\"'
page_reads '[...document.querySelectorAll("#content h2")].map((h) => h.textContent.trim()).join("|")' '\"Check remote access|Troubleshoot this computer\"'
window_shot help
page_reads "[...document.querySelectorAll('#content velid-button button')].find((b) => b.textContent.trim() === 'Diagnostics').click(), String(document.querySelector('#dialog dialog')?.open)" '\"true\"'
page_reads '[...document.querySelectorAll("#dialog dt")].map((t) => t.textContent.trim() + "=" + t.nextElementSibling?.textContent.trim()).slice(0, 2).join(" ")' '\"Version=0.2.4732 Host=Unregistered\"'
window_shot diagnostics
echo "ok: an organisation-managed installation shows Get help and its Diagnostics dialog"
echo 'invoke host host_ui_check_updates {}' >&5
await_line 'shell control answer command="host_ui_check_updates"' >/dev/null || fail "host_ui_check_updates: no answer"
window_reads update 'document.querySelector("h1")?.textContent.trim() + " / " + String(document.body.textContent.includes("Tavric Desktop 0.2.9999 · Installed version 0.2.4732"))' '\"Update available / true\"'
window_reads update '[...document.querySelectorAll("[data-choice]")].map((b) => b.dataset.choice).join(" ")' '\"skip later install\"'
shot update-window
mark="$(out_mark)"
window_reads update 'document.querySelector("[data-choice=later]").click(), "clicked"' '\"clicked\"'
await_line_since "$mark" 'update window preview: answered choice="Later"' >/dev/null ||
  fail "the preview prompt was not answered \"later\""
echo "ok: the update window shows the offered version and answers \"later\""

# A second launch hands over and ends with 0: a plain one brings the host window forward on "overview"; one
# with "--supervised" ends this instance, which was not started supervised, with 0.
# The tray's "Access…" switches the open window to its page ("host-ui-page"), as the page's own rail does.
page_reads "document.querySelector('#navigation [data-page=settings]').click(), document.querySelector('#content .page').dataset.page" '\"settings\"'
echo 'click access' >&5
page_reads "document.querySelector('#content .page').dataset.page" '\"access\"'
HOME="$managed" NO_COLOR=1 timeout 60 "$app" >"$work/second.out" 2>&1 || { cat "$work/second.out" >&2; fail "a second launch did not hand over with 0"; }
page_reads "document.querySelector('#content .page').dataset.page" '\"overview\"'
HOME="$managed" NO_COLOR=1 timeout 60 "$app" --supervised >"$work/second.out" 2>&1 ||
  { cat "$work/second.out" >&2; fail "a supervised second launch did not hand over with 0"; }
cat <&4 >>"$work/out"
exec 4<&- 5>&-
wait "$app_pid"
code=$?
app_pid=""
[ "$code" -eq 0 ] || fail "the instance a supervised launch replaces ended with $code, not 0"
echo "ok: a second launch brings the window forward on \"overview\"; a supervised one ends the unsupervised instance with 0"
echo "ok: the host window in the real program"
