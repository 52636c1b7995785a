#!/usr/bin/env bash
# The composed host as a person starts it: tavric-app with no option serves
# one port over TCP and UDP, "/" over HTTP/2 carries its security headers, a
# second host on the same profile is refused, and SIGINT drains it in order
# with the exit kind "halted", leaving no process behind; with its dump switch
# on, SIGUSR1 logs the actor's state.
#   serve_test.sh <tavric-app>
set -euo pipefail
app="$1"
work="$(mktemp -d)"
export HOME="$work/home"
mkdir -p "$HOME"
# The desktop settings name the viewer port (8080 by default); 0 lets the
# system pick a free one, so runs beside other hosts never collide.
settings_dir="$HOME/Library/Application Support/com.ilvex.tavric-desktop"
mkdir -p "$settings_dir"
printf '{"page_port": 0}' >"$settings_dir/settings.json"
unset TAVRIC_WEB_WT TAVRIC_HOST_CONTROL_MODE
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- host output" >&2
  cat "$work/out" >&2 || true
  cat "$work/err" >&2 || true
  exit 1
}

mkfifo "$work/lines"
# The connect trace is switched on with a snapshot file, to be read after the stop, and the operator's dump switch
# is on: SIGUSR1 logs the actor's state.
TAVRIC_WT_CONNECT_TRACE=1 TAVRIC_WT_CONNECT_TRACE_FILE="$work/wt-trace.json" TAVRIC_ACTOR_LOCAL_DUMP=1 "$app" \
  >"$work/lines" 2>"$work/err" &
pid=$!
exec 4<"$work/lines"
port=""
# The host tells the person where to open the viewer and how to stop it;
# read until it has.
while IFS= read -r -t 60 -u 4 line; do
  printf '%s\n' "$line" >>"$work/out"
  if [[ "$line" =~ https://localhost:([0-9]+)/ ]]; then port="${BASH_REMATCH[1]}"; fi
  if [ "$line" = "Press Ctrl-C to stop." ]; then break; fi
done
[ -n "$port" ] || fail "the host never printed its address"
# Without a display the host serves headless: the GTK shell's module, and
# GTK and WebKit with it, stay out of its memory; and it runs on small pages.
# A sanitizer build links GTK in (see tavric-app/CMakeLists.txt), so there
# only the module is looked for.
gtk_libs='libgtk-3|libwebkit2gtk|libtavric-shell-gtk'
if grep -q 'libasan' "/proc/$pid/maps"; then gtk_libs='libtavric-shell-gtk'; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if grep -Eq "$gtk_libs" "/proc/$pid/maps"; then
    fail "a host without a display mapped GTK: $(grep -Eo '[^ /]*(gtk|webkit)[^ ]*$' "/proc/$pid/maps" | sort -u | tr '\n' ' ')"
  fi
fi
grep -Eq '^THP_enabled:[[:space:]]*0' "/proc/$pid/status" || fail "the host may be given transparent huge pages"
# Keep draining what the host writes from now on; ends when the host does.
cat <&4 >>"$work/out" &
drain_pid=$!
exec 4<&-
# An account whose password is locked or empty (root on Debian and in most
# containers) is told so, not offered as the way in.
account_field=""  # "=" and the account's shadow field, when it has an entry
if [ -r /etc/shadow ]; then account_field="$(awk -F: -v u="$(id -un)" '$1 == u { print "=" $2; exit }' /etc/shadow)"; fi
if [ "$account_field" = "=" ] || [[ "$account_field" == =[\!\*]* ]]; then
  grep -q "has no usable password" "$work/out" || fail "a locked account was not told so"
  grep -q "Sign in with the login password" "$work/out" && fail "a locked account was offered as the way in"
else
  grep -q "Sign in with the login password of the Linux account" "$work/out" || fail "no sign-in guidance"
fi

# A desktop host start prepares its identity: the node key and, with no
# organisation root configured, a standalone root, both owner-only.
for f in node.key velid-root.json; do
  [ "$(stat -c %a "$settings_dir/$f" 2>/dev/null)" = 600 ] || fail "no owner-only $f in the state folder"
done
grep -q '^{"secret_key":"[0-9a-f]\{64\}"}$' "$settings_dir/velid-root.json" || fail "not a standalone root"

# One port number for TCP and UDP.
sockets="$(ss -tulpnH "sport = :$port")"
grep -q "^tcp .*tavric-app\",pid=$pid," <<<"$sockets" || fail "no TCP listener on $port: $sockets"
grep -q "^udp .*tavric-app\",pid=$pid," <<<"$sockets" || fail "no UDP socket on $port: $sockets"

# The viewer page over HTTP/2 with its security headers.
headers="$(curl --http2 -sk -D - -o /dev/null "https://localhost:$port/")"
grep -q "^HTTP/2 200" <<<"$headers" || fail "no HTTP/2 200: $headers"
for h in "content-security-policy: default-src 'self'" "x-content-type-options: nosniff" "referrer-policy: no-referrer"; do
  grep -qi "^$h" <<<"$headers" || fail "missing header $h"
done

# A second host on the same profile is refused and leaves the first serving.
set +e
"$app" >"$work/second.out" 2>"$work/second.err"
second=$?
set -e
[ "$second" -ne 0 ] || fail "a second host on the same profile started"
grep -q "Another Tavric Desktop host is already serving this profile (PID $pid, port $port)" "$work/second.err" ||
  fail "the second host did not say why, naming the first: $(cat "$work/second.err")"
curl --http2 -sk -o /dev/null "https://localhost:$port/" || fail "the first host stopped serving"

# The QUIC side of the port names its congestion control.
grep -q "Actor QUIC listener bound: congestion control in force" "$work/out" || fail "no QUIC bind event"
# SIGUSR1 logs one dump of the actor's state while it serves.
kill -USR1 "$pid"
for _ in $(seq 600); do
  grep -q "Actor local state dump document=" "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "Actor local state dump document=" "$work/out" || fail "SIGUSR1 logged no state dump"
# The document is the actor's: its decision ring's capacity, and no broken invariant.
dump="$(grep "Actor local state dump document=" "$work/out" | head -1)"
grep -q 'journal_capacity\\":4096' <<<"$dump" || fail "the dump has no decision ring: $dump"
grep -q 'violations\\":\[\]' <<<"$dump" || fail "the dump records violations: $dump"
# Rendered from a fresh capture of its state: the primary row, idle, and the pools all free.
for member in '\"sid\":0,\"generation\":0,\"owner\":null,\"phase\":\"PrimaryDetached\"' '\"session_slots_free\":64' \
  '\"halt\":null'; do
  grep -qF "$member" <<<"$dump" || fail "the state dump lacks $member: $dump"
done
kill -0 "$pid" 2>/dev/null || fail "the host did not survive its dump signal"

# SIGINT drains it in order and ends the process cleanly.
threads_serving="$(ls "/proc/$pid/task" | wc -l)"
kill -INT "$pid"
set +e
wait "$pid"
status=$?
set -e
pid=""
wait "$drain_pid" || true
[ "$status" -eq 0 ] || fail "the host ended with status $status"
grep -q "interrupt received" "$work/out" || fail "the interrupt was not seen"
grep -q 'host actor exited status="Halted(ShutdownHalt)".*exit_kind="halted"' "$work/out" ||
  fail "no halted exit event"
# A stop that was asked for is no fault: its exit event is not an error.
sed 's/\x1b\[[0-9;]*m//g' "$work/out" | grep ' info [a-z_:]*: host actor exited status="Halted(ShutdownHalt)"' >/dev/null ||
  fail "the normal stop's exit event is not at info level: $(grep 'host actor exited' "$work/out")"
grep -q "Tavric Desktop stopped (exit kind halted)." "$work/out" || fail "no exit report"
# The event order: bound, interrupted, drained.
order="$(grep -n -e "Actor listener bound" -e "interrupt received" -e "host actor exited" "$work/out" | cut -d: -f1 | tr '\n' ' ')"
read -r a b c <<<"$order"
[ "$a" -lt "$b" ] && [ "$b" -lt "$c" ] || fail "events out of order: $order"
! ss -tulpnH "sport = :$port" | grep -q tavric-app || fail "the port is still held"
# The trace marked serving's start with the certificate it served, and its end after the drain.
grep -q 'Actor WT handler trace .*stage="trace_enabled"' "$work/out" || fail "the trace did not mark serving's start"
trace="$(cat "$work/wt-trace.json")" || fail "no connect trace snapshot"
grep -q "\"serving_leaf_sha256\":\"$(cat "$settings_dir/wt-cert.sha256")\"" <<<"$trace" ||
  fail "the trace does not name the served certificate: $trace"
# That certificate is the host's own short-lived one: "velid-node/tavric-desktop", valid for "localhost" from an
# hour before it was made to 13 days after, and its stored fingerprint is the SHA-256 of its DER.
cert="$settings_dir/wt-cert.pem"
subject="$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253)"
[ "$subject" = "subject=CN=velid-node/tavric-desktop" ] || fail "the certificate's subject: $subject"
openssl x509 -in "$cert" -noout -ext subjectAltName | grep -qx ' *DNS:localhost' ||
  fail "the certificate does not name localhost alone: $(openssl x509 -in "$cert" -noout -ext subjectAltName)"
not_before="$(date -d "$(openssl x509 -in "$cert" -noout -startdate | cut -d= -f2)" +%s)"
not_after="$(date -d "$(openssl x509 -in "$cert" -noout -enddate | cut -d= -f2)" +%s)"
[ $((not_after - not_before)) -eq $((13 * 86400 + 3600)) ] ||
  fail "the certificate is valid for $((not_after - not_before)) s, not 13 days and an hour"
der_sha="$(openssl x509 -in "$cert" -outform DER | sha256sum | cut -d' ' -f1)"
[ "$der_sha" = "$(cat "$settings_dir/wt-cert.sha256")" ] || fail "wt-cert.sha256 is not the SHA-256 of the DER"
grep -q '"last_stage":"final_flush"' <<<"$trace" || fail "the trace's last snapshot is not the final flush: $trace"
# A real X display that cannot be opened is an error at start that names it.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY TAVRIC_X11_DISPLAY=:64999 timeout 60 "$app" >"$work/x11.out" 2>"$work/x11.err"
x_status=$?
set -e
[ "$x_status" -eq 1 ] || fail "a host on a missing X display ended with status $x_status"
grep -q ':64999' "$work/x11.err" || fail "the missing X display was not named: $(cat "$work/x11.err")"
echo "ok: port $port served TCP and UDP by $threads_serving threads; a second host refused; SIGUSR1 dumped the actor; SIGINT drained to halted; a missing X display refused"
