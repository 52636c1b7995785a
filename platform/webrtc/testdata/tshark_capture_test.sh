#!/usr/bin/env bash
# Captures the aiortc interop run on loopback and has tshark, a dissector
# nobody here wrote, read it back: the STUN checks and the DTLS handshake
# must be well-formed on the wire, the server's flights must fit the MTU, the
# negotiated suite must be one `record_size` knows, and the SRTP profile must
# be agreed. Usage: tshark_capture_test.sh <platform_webrtc_test binary>
# Exits 77 (skipped) where tshark is missing, loopback cannot be captured, or
# the capture keeps missing the handshake.
set -euo pipefail
test_bin="$1"
command -v tshark >/dev/null || { echo "skipped: no tshark"; exit 77; }

scratch=$(mktemp -d)
cap_pid=""
cleanup() {
  [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

all_fields() { tshark -r "$pcap" -Y "$1" -T fields "${@:2}" 2>/dev/null; }
fail() { echo "FAILED: $*"; tshark -r "$pcap" -Y "stun || dtls" 2>/dev/null | head -40; exit 1; }

# tshark says "Capturing on" before its capture child takes datagrams, and
# what the child has not written when stopped is lost. A probe datagram to
# the discard port, sent until it shows in the file, shows that the capture
# takes datagrams (before the run) and that it has caught up (after it).
probe_seen() {
  local tag="tavric-capture-probe-$$-$1-$SECONDS" i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$cap_pid" 2>/dev/null || return 1
    printf '%s' "$tag" >/dev/udp/127.0.0.1/9 2>/dev/null || true
    grep -aqF "$tag" "$pcap" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# One captured run. A run whose handshake or records the capture still
# missed is tried again (at most three times).
capture_run() {
  pcap="$scratch/run$1.pcapng"
  log="$scratch/capture$1.log"
  : >"$log"
  tshark -i lo -f udp -a duration:900 -a filesize:4000000 -w "$pcap" 2>"$log" &
  cap_pid=$!
  # Gate on tshark's own word that it captures (no sleeping); a capture that
  # cannot start ends tshark, and the bounded wait then says so.
  if ! timeout 60 grep -m1 -q "Capturing on" <(tail -F "$log" 2>/dev/null); then
    echo "skipped: loopback capture did not start:"; cat "$log"; exit 77
  fi
  probe_seen "start$1" || { echo "skipped: the loopback capture took no datagram:"; cat "$log"; exit 77; }
  # Our side is the DTLS server here, so the server flight on the wire is ours.
  "$test_bin" --gtest_filter='*AiortcInteropTest*WeAreServer*'
  probe_seen "end$1" || echo "the loopback capture ended before it caught up"
  kill -INT "$cap_pid"
  wait "$cap_pid" || true
  cap_pid=""
}

# Our agent's port (the ServerHello's source); every check below keeps to it,
# since other loopback traffic may share the capture.
port=""
for attempt in 1 2 3; do
  capture_run "$attempt"
  port=$(all_fields 'dtls.handshake.type == 2' -e udp.srcport | head -1)
  # The capture may also stop before the run's last records reach it.
  if [ -n "$port" ] &&
    [ -n "$(all_fields "udp.port == $port && dtls.record.content_type == 23" -e frame.number)" ]; then
    break
  fi
  port=""
  echo "capture $attempt missed part of the run; capturing again"
done
# A capture that keeps missing the run says nothing about our records.
[ -n "$port" ] || { echo "skipped: the loopback capture missed part of the run three times"; exit 77; }
fields() { all_fields "udp.port == $port && ($1)" "${@:2}"; }

[ -n "$(fields 'stun.type == 0x0001' -e frame.number)" ] || fail "no STUN binding request"
[ -n "$(fields 'stun.type == 0x0101' -e frame.number)" ] || fail "no STUN binding success response"
[ -n "$(fields 'dtls.handshake.type == 1' -e frame.number)" ] || fail "no DTLS ClientHello"
[ -n "$(fields 'dtls.record.content_type == 23' -e frame.number)" ] || fail "no DTLS application data"
[ -z "$(fields '(stun || dtls) && (_ws.malformed || _ws.expert.severity == error)' -e frame.number)" ] ||
  fail "tshark finds malformed STUN or DTLS"

suite=$(fields 'dtls.handshake.type == 2' -e dtls.handshake.ciphersuite | head -1)
case "$suite" in
  0xc02b | 0xc02c | 0xcca9) ;;
  *) fail "unexpected cipher suite '$suite'" ;;
esac
profile=$(fields 'dtls.handshake.type == 2' -e dtls.use_srtp.protection_profile | head -1)
[ "$profile" = "0x0001" ] || fail "the ServerHello agreed SRTP profile '$profile', not AES128_CM_HMAC_SHA1_80"

# Every datagram of our handshake flights and records fits the 1200-byte MTU.
largest=$(fields "dtls && udp.srcport == $port" -e udp.length | sort -n | tail -1)
[ "$largest" -le $((1200 + 8)) ] || fail "a DTLS datagram of ours is $largest bytes of UDP"

echo "tshark: STUN and DTLS well-formed; suite $suite, SRTP profile $profile, largest datagram $largest"
