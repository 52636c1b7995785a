#!/usr/bin/env bash
# What the wire shows of a dial: a capture of two endpoints on loopback
# (tests/p2p/echo_test.sh with one small stream), read by tshark. The
# client Initial must be QUIC v1 and carry the ALPN, and its ClientHello
# offer only raw public keys (certificate type 2) for both certificates.
# Skipped (exit 77) where dumpcap cannot capture on lo.
#
#   bash tests/p2p/capture_test.sh <p2p_echo>
set -euo pipefail
bin="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
cap=""
cleanup() {
  [ -n "$cap" ] && kill "$cap" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
command -v dumpcap >/dev/null && command -v tshark >/dev/null || { echo "skip: no dumpcap/tshark"; exit 77; }

dumpcap -i lo -f udp -a duration:900 -a filesize:4000000 -w "$work/cap.pcapng" >"$work/dumpcap.log" 2>&1 &
cap=$!
# The capture has caught up once a probe datagram sent now shows in the
# file: the kernel hands packets to dumpcap in order, so everything before
# the probe is in by then. Each probe is its own text (other programs may
# send on lo meanwhile, so the file growing proves nothing).
caught_up() {
  local probe="tavric-capture-probe-$$-$RANDOM$RANDOM"
  for _ in $(seq 1 400); do
    kill -0 "$cap" 2>/dev/null || return 1
    echo "$probe" >/dev/udp/127.0.0.1/9 2>/dev/null || true
    read -r -t 0.05 <> <(:) || true
    grep -qaF "$probe" "$work/cap.pcapng" 2>/dev/null && return 0
  done
  return 1
}
caught_up || { echo "skip: dumpcap cannot capture here: $(cat "$work/dumpcap.log")"; exit 77; }

bash "$here/echo_test.sh" "$bin" 1 1000 >/dev/null
caught_up || { echo "FAIL: the capture stopped"; exit 1; }
kill -INT "$cap"
wait "$cap" 2>/dev/null || true
cap=""

# Other programs may dial QUIC on lo meanwhile (HTTP/3 and other peer-to-peer
# tests run beside this one, some with raw public keys too): only Initials
# that name the echo's ALPN are ours. One of ours without it finds none.
ours='tls.handshake.extensions_alpn_str == "tavric/echo/1"'
fields="$(tshark -r "$work/cap.pcapng" -Y "quic.long.packet_type == 0 && tls.handshake.type == 1 && $ours" -T fields \
  -e quic.version -e tls.handshake.extensions_alpn_str -e tls.handshake.cert_type.type 2>/dev/null)"
[ -n "$fields" ] || { echo "FAIL: no client Initial with a ClientHello in the capture"; exit 1; }
while IFS=$'\t' read -r version alpn types; do
  [ "$version" = "0x00000001" ] || { echo "FAIL: QUIC version $version"; exit 1; }
  [ "$alpn" = "tavric/echo/1" ] || { echo "FAIL: ALPN '$alpn'"; exit 1; }
  [ "$types" = "0x02,0x02" ] || { echo "FAIL: certificate types '$types' (want raw public key, both)"; exit 1; }
done <<<"$fields"
echo "ok: $(wc -l <<<"$fields") client Initial(s): QUIC v1, ALPN tavric/echo/1, certificate type 2 both ways"
