#!/usr/bin/env bash
# Captures the lossy Chromium run (webrtc_sctp_loss_test.mjs) on loopback and
# has tshark, a dissector nobody here wrote, decrypt it with the key log the
# host's DTLS session writes on request and read the SCTP inside, checking
# every CRC32c: the setup (INIT, INIT-ACK, COOKIE-ECHO, COOKIE-ACK), DATA,
# SACK with gap blocks, FORWARD-TSN, RE-CONFIG (our stream reset request and
# our response to Chromium's) and the SHUTDOWN exchange must all be there,
# nothing malformed, every checksum correct, and no datagram of ours over
# 1,200 bytes of UDP payload. With "channels" it captures the data-channel
# loss run instead (webrtc_datachannel_loss_test.mjs: DCEP channels of the
# host's peer connection, closed by either side): the same checks, and DCEP
# (PPID 50) both ways.
#   webrtc_sctp_wire_test.sh <webrtc_test_peer> <lossy_udp_relay.py> [messages] [sctp|channels]
# Exits 77 (skipped) without tshark (with Lua), Chromium or node, or where
# loopback cannot be captured.
set -euo pipefail
peer="$1"
relay="$2"
count="${3:-300}"
mode="${4:-sctp}"
case "$mode" in
  sctp) run="webrtc_sctp_loss_test.mjs" ;;
  channels) run="webrtc_datachannel_loss_test.mjs" ;;
  *) echo "usage: $0 <webrtc_test_peer> <lossy_udp_relay.py> [messages] [sctp|channels]"; exit 2 ;;
esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
command -v tshark >/dev/null || { echo "skipped: no tshark"; exit 77; }
tshark -v 2>/dev/null | grep -q "with Lua" || { echo "skipped: tshark without Lua"; exit 77; }
[ -x /usr/bin/chromium ] && command -v node >/dev/null || { echo "skipped: no /usr/bin/chromium or node"; exit 77; }
# As root the run and its capture get a network namespace of their own, so
# the capture holds this run's datagrams alone, whatever runs beside it;
# elsewhere they share the machine's loopback (the checks pick the run's
# datagrams out by the relay's ports).
if [ -z "${TAVRIC_WIRE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  ns="tavric-sctp-wire-$$"
  if ip netns add "$ns" 2>/dev/null; then
    trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
    ip -n "$ns" link set lo up
    rc=0
    ip netns exec "$ns" env TAVRIC_WIRE_NETNS="$ns" bash "${BASH_SOURCE[0]}" "$@" || rc=$?
    exit "$rc"
  fi
fi

scratch=$(mktemp -d)
cap_pid=""
cleanup() {
  [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
pcap="$scratch/run.pcapng"
keys="$scratch/dtls.keys"
log="$scratch/capture.log"
: >"$log"

# A large capture buffer: the run is about 20,000 datagrams a second.
tshark -i lo -f udp -B 64 -a duration:900 -a filesize:4000000 -w "$pcap" 2>"$log" &
cap_pid=$!
# Gate on tshark's own word that it captures (no sleeping); a capture that
# cannot start (no permission, no loopback) ends tshark, which ends the wait:
# a skip, not a failure.
if ! timeout 60 grep -m1 -q "Capturing on" <(tail -F --pid="$cap_pid" "$log" 2>/dev/null); then
  echo "skipped: loopback capture did not start:"; cat "$log"; exit 77
fi
bash "$here/../../scripts/browser-deps.sh" >/dev/null
node "$here/$run" "$peer" "$relay" --messages "$count" --seed 5 \
  --keylog "$keys" --relay-log "$scratch/relay.json" | tee "$scratch/run.txt"
# The capture lags the run on a loaded machine, and what it has not read
# when it is stopped is lost (the run's last chunks: its shutdown). It has
# caught up once a probe datagram sent now shows in the file: packets reach
# it in order, so everything before the probe is in by then.
probe="tavric-capture-probe-$$-$RANDOM$RANDOM"
for _ in $(seq 1 600); do
  kill -0 "$cap_pid" 2>/dev/null || break
  echo "$probe" >/dev/udp/127.0.0.1/9 2>/dev/null || true
  read -r -t 0.05 <> <(:) || true
  grep -qaF "$probe" "$pcap" && break
done
# tshark may say it captures before its capture child finds it may not
# (no permission): a capture that ended on its own is a skip too.
if ! kill -INT "$cap_pid" 2>/dev/null; then
  cap_pid=""
  echo "skipped: the loopback capture ended early:"; cat "$log"; exit 77
fi
wait "$cap_pid" || true
cap_pid=""
grep -q '^CLIENT_RANDOM [0-9a-f]\{64\} [0-9a-f]\{96\}$' "$keys" || { echo "FAILED: no key-log line"; exit 1; }

# The relay's ends: the host writes to B, Chromium to A.
read -r a_port b_port < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["a"].rsplit(":", 1)[1], r["b"].rsplit(":", 1)[1])' "$scratch/relay.json")
export SCTP_DTLS_PORTS="$a_port $b_port"
# The capture holds every UDP datagram on the machine's loopback while the run
# lasts, other tests' too. A plain pass (no Lua, no decryption) keeps the
# relay's two ends, the only datagrams the passes below read.
if tshark -r "$pcap" -Y "udp.port == $a_port || udp.port == $b_port" -w "$scratch/ours.pcapng" 2>/dev/null; then
  pcap="$scratch/ours.pcapng"
fi
dissect() {
  tshark -X lua_script:"$here/testdata/sctp_over_dtls.lua" -r "$pcap" -o tls.keylog_file:"$keys" \
    -o sctp.checksum:crc-32c -Y "(udp.port == $a_port || udp.port == $b_port) && ($1)" -T fields "${@:2}" 2>/dev/null
}
failures=0
# One pass lists what the checks below need, a datagram a line:
# direction (us / chromium), UDP length, then the chunk types, gap block
# counts, parameter types and DATA PPIDs of its SCTP packet, comma separated,
# and its SCTP port (empty for a datagram that holds no SCTP).
dissect "udp" -E separator=/t -E occurrence=a -E aggregator=, -e udp.dstport -e udp.length \
  -e sctp.chunk_type -e sctp.sack_number_of_gap_blocks -e sctp.parameter_type -e sctp.data_payload_proto_id \
  -e sctp.srcport |
  awk -v ours="$b_port" 'BEGIN { FS = OFS = "\t" } { $1 = ($1 == ours ? "us" : "chromium"); print }' \
    >"$scratch/datagrams.tsv"
awk -F '\t' '$7 != ""' "$scratch/datagrams.tsv" >"$scratch/chunks.tsv"
echo "tshark decoded $(wc -l <"$scratch/chunks.tsv") SCTP packets"
# expect <what> <who: us|chromium|any> <awk condition on c (chunk types), g (gap blocks), p (parameters),
# d (PPIDs)>
expect() {
  if awk -v who="$2" 'BEGIN { FS = "\t" }
    function has(list, x,   n, i, a) { n = split(list, a, ","); for (i = 1; i <= n; i++) if (a[i] == x) return 1; return 0 }
    function gaps(list,   n, i, a) { n = split(list, a, ","); for (i = 1; i <= n; i++) if (a[i] + 0 > 0) return 1; return 0 }
    (who == "any" || $1 == who) { c = $3; g = $4; p = $5; d = $6; if ('"$3"') { found = 1; exit } }
    END { exit found ? 0 : 1 }' "$scratch/chunks.tsv"; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; failures=$((failures + 1))
  fi
}
none() {  # none <what> <filter>: no datagram matches
  local hits
  hits=$(dissect "$2" -e frame.number | head -5 | tr '\n' ' ')
  if [ -z "$hits" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1 (frames $hits)"; failures=$((failures + 1))
  fi
}

[ -s "$scratch/chunks.tsv" ] || { echo "FAILED: nothing was decrypted to SCTP"; exit 1; }
expect "INIT from us" us 'has(c, 1)'
expect "INIT from Chromium" chromium 'has(c, 1)'
expect "INIT-ACK" any 'has(c, 2)'
expect "COOKIE-ECHO" any 'has(c, 10)'
expect "COOKIE-ACK" any 'has(c, 11)'
expect "DATA from us" us 'has(c, 0)'
expect "SACK with gap blocks from us" us 'gaps(g)'
expect "SACK with gap blocks from Chromium" chromium 'gaps(g)'
# The host sends FORWARD-TSN only past chunks it abandoned; when the loss
# happened to spare every expiring message, it had none to skip.
if grep -q '"abandoned_chunks":0[,}]' "$scratch/run.txt"; then
  echo "note: the host abandoned no chunk, so it had no FORWARD-TSN to send"
else
  expect "FORWARD-TSN from us" us 'has(c, 192)'
fi
expect "FORWARD-TSN from Chromium" chromium 'has(c, 192)'
expect "RE-CONFIG from us: our outgoing stream reset" us 'has(c, 130) && has(p, "0x000d")'
expect "RE-CONFIG from us: the response to Chromium's" us 'has(c, 130) && has(p, "0x0010")'
expect "RE-CONFIG from Chromium" chromium 'has(c, 130)'
if [ "$mode" = channels ]; then
  expect "DCEP from us" us 'has(d, 50)'
  expect "DCEP from Chromium" chromium 'has(d, 50)'
fi
expect "SHUTDOWN from us" us 'has(c, 7)'
expect "SHUTDOWN-ACK" any 'has(c, 8)'
expect "SHUTDOWN-COMPLETE from us" us 'has(c, 14)'
# The three below in one pass; only where it finds something does each run
# alone, to say which failed. DTLS application data that did not come out
# as SCTP: not decrypted, or not SCTP.
crc="sctp && sctp.checksum.status != 1"
malformed="_ws.malformed || _ws.expert.severity == error"
not_sctp="dtls.record.content_type == 23 && !sctp"
if [ -z "$(dissect "($crc) || ($malformed) || ($not_sctp)" -e frame.number | head -1)" ]; then
  echo "ok: every CRC32c correct"
  echo "ok: nothing malformed"
  echo "ok: all application data is SCTP"
else
  none "every CRC32c correct" "$crc"
  none "nothing malformed" "$malformed"
  none "all application data is SCTP" "$not_sctp"
fi
largest=$(awk -F '\t' '$1 == "us" && $2 + 0 > m { m = $2 + 0 } END { print m + 0 }' "$scratch/datagrams.tsv")
if [ "$largest" -le $((1200 + 8)) ]; then
  echo "ok: our largest datagram is $((largest - 8)) bytes"
else
  echo "FAIL: a datagram of ours is $((largest - 8)) bytes"; failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
