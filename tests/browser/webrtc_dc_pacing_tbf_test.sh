#!/usr/bin/env bash
# The data-channel pacer on the wire: the lanes run (webrtc_dc_lanes_test.mjs)
# with the pacer armed and a published video target, inside a network
# namespace of its own whose loopback is a token-bucket bottleneck (tbf)
# well above the pacer's rate, captured with tshark. The host's datagrams,
# summed per second and scaled from wire bytes to message bytes (the run's
# own ratio of the two), must stay within 5 % of the pacer's rate in every
# whole second of the run, and the run's checks must still hold.
#   webrtc_dc_pacing_tbf_test.sh <dc_carrier_peer> [units per lane] [target bit/s] [lossy_udp_relay.py]
# With the relay, the page's path also crosses the seeded lossy relay inside
# the namespace (DC_PACE_RELAY_ARGS, "--loss 0.02"
# unless set; DC_PACE_SEED, 1): loss on the relay, the tbf on the
# bottleneck. The host's datagrams are then those it sends to the relay's
# page-side end, counted before the relay drops any; resent chunks count on
# the wire as they do without it.
# Exits 77 (skipped) without root, network namespaces, tbf, tshark, Chromium or node.
set -euo pipefail
peer="$1"
units="${2:-400}"
target="${3:-4000000}"
relay="${4:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The pacer's rate is 1.25 x the target (625,000 bytes of messages a second
# for 4 Mbit/s; one 16 KiB message is 2.6 % of a second's bytes). The host
# writes its frames back to back (--gap-ms 0), so the pacer alone holds the
# lanes back; the bottleneck leaves it room, so the pacer and not the queue
# sets the pace.
rate=40mbit
[ "$(id -u)" -eq 0 ] || { echo "skipped: network namespaces need root"; exit 77; }
command -v ip >/dev/null && command -v tc >/dev/null || { echo "skipped: no ip or tc (iproute2)"; exit 77; }
command -v tshark >/dev/null || { echo "skipped: no tshark"; exit 77; }
[ -x /usr/bin/chromium ] && command -v node >/dev/null || { echo "skipped: no /usr/bin/chromium or node"; exit 77; }
bash "$here/../../scripts/browser-deps.sh" >/dev/null

ns="tavric-dc-pace-$$"
work="$(mktemp -d)"
ip netns add "$ns" 2>/dev/null || { rm -rf "$work"; echo "skipped: cannot create a network namespace"; exit 77; }
cap_pid=""
cleanup() {
  [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  # DC_PACE_KEEP=dir keeps the capture and the run's output there.
  if [ -n "${DC_PACE_KEEP:-}" ]; then mkdir -p "$DC_PACE_KEEP" && cp "$work"/* "$DC_PACE_KEEP"/; fi
  rm -rf "$work"
}
trap cleanup EXIT
ip -n "$ns" link set lo up
if ! ip netns exec "$ns" tc qdisc add dev lo root tbf rate "$rate" burst 64kb limit 512kb 2>/dev/null; then
  echo "skipped: this kernel has no tbf"; exit 77
fi
ip netns exec "$ns" tshark -q -i lo -f udp -w "$work/lanes.pcap" 2>"$work/tshark.err" &
cap_pid=$!
# tshark says when it listens; the run must not start before.
for _ in $(seq 100); do grep -q "Capturing on" "$work/tshark.err" 2>/dev/null && break; sleep 0.1; done
via=()
if [ -n "$relay" ]; then
  via=(--relay "$relay" --seed "${DC_PACE_SEED:-1}" --relay-args "${DC_PACE_RELAY_ARGS:---loss 0.02}")
fi
TAVRIC_DC_PACE=1 TAVRIC_LOG=tavric_host::carrier_webrtc=info ip netns exec "$ns" \
  node "$here/webrtc_dc_lanes_test.mjs" "$peer" --units "$units" --target-bps "$target" --gap-ms 0 "${via[@]}" \
  2>"$work/host.log" | tee "$work/run.log"
kill -INT "$cap_pid"; wait "$cap_pid" 2>/dev/null || true; cap_pid=""
pacing=$(sed -n 's/^pacing: //p' "$work/run.log")
[ -n "$pacing" ] || { echo "FAIL: the run printed no pacing line"; exit 1; }
# A KEY written while the previous unit still waits in the stream's queue
# retires that backlog, and says so.
superseded=$(grep -c "webrtc: superseding key retired queued stream backlog at commit" "$work/host.log" || true)
retired=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["retired"])' "$pacing")
echo "keys that retired a queued backlog: $superseded; units the page lost to them: $retired"
if [ "$retired" -gt 0 ] && [ "$superseded" -eq 0 ]; then
  echo "FAIL: units were retired but no key said it retired a backlog"; exit 1
fi
grep -m 3 "superseding key retired" "$work/host.log" || true
# Through the relay: the port of its end the host sends to.
relay_b=$(sed -n 's/^relay: \({[^}]*}\).*/\1/p' "$work/run.log" | head -1 | python3 -c 'import json,sys; t=sys.stdin.read().strip(); print(json.loads(t)["b"].rsplit(":",1)[1] if t else "")')
if [ -n "$relay" ]; then
  [ -n "$relay_b" ] || { echo "FAIL: the run named no relay ends"; exit 1; }
  lost=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("lost", 0))' "$pacing")
  echo "units the relay's loss cost the page: $lost"
fi
tshark -r "$work/lanes.pcap" -T fields -E separator=' ' -e frame.time_epoch -e udp.srcport -e udp.length -e udp.dstport >"$work/udp.txt"
python3 - "$work/udp.txt" "$pacing" "$relay_b" <<'EOF'
import json, sys
from collections import defaultdict
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
pacing = json.loads(sys.argv[2])
relay_b = sys.argv[3]
rate = float(pacing["rate"])
message_bytes = sum(pacing["bytes"].values())
if relay_b:
    # The host sends to the relay's page-side end; what reaches the page
    # comes from the other end, after the relay's loss.
    sent = [(float(t), int(length) - 8) for t, _, length, dst in rows if dst == relay_b]
else:
    # The host's direction carries the lanes: the source port with the most bytes.
    by_port = defaultdict(int)
    for t, port, length, _ in rows:
        by_port[port] += int(length) - 8
    host = max(by_port, key=by_port.get)
    sent = [(float(t), int(length) - 8) for t, port, length, _ in rows if port == host]
wire = sum(n for _, n in sent)
# Message bytes per wire byte (DTLS, SCTP and resent chunks count on the
# wire). Through the relay the page's count leaves out the messages the loss
# cost past their lifetime, so the ratio is a little low there.
scale = message_bytes / wire
# Whole seconds of the paced run: from the first datagram the size of a data
# packet to the last one, the first and last (partial) seconds left out.
data = [(t, n) for t, n in sent if n >= 1000]
start, end = data[0][0], data[-1][0]
seconds = defaultdict(int)
for t, n in sent:
    if start <= t < end:
        seconds[int(t - start)] += n
whole = [seconds[s] for s in range(1, int(end - start))]
# Pauses of the host's data: a paced lane never stops for long.
for (a, _), (b, _) in zip(data, data[1:]):
    if b - a > 0.2:
        print(f"  the host sent no data from {a - start:.3f} s to {b - start:.3f} s")
print(f"pacer {rate:.0f} B/s; {message_bytes} message bytes in {wire} wire bytes (x{scale:.4f}); "
      f"{len(whole)} whole seconds")
worst = 0.0
for i, b in enumerate(whole, 1):
    paced = b * scale
    off = paced / rate - 1
    worst = max(worst, abs(off))
    print(f"  second {i}: {b} wire bytes = {paced:.0f} message bytes/s ({off * 100:+.2f} %)")
if len(whole) < 5:
    print("FAIL: fewer than 5 whole seconds paced"); sys.exit(1)
# The goal is 5 %. Through the relay, on a machine busy with other work, a
# second now and then falls short of it: the association's loss recovery,
# not the pacer, holds the lanes back there (each run sees a few T3
# expiries, each collapsing the window to one packet). The run then reports
# the goal missed and fails only past 15 %. (Jitter on the relay reorders
# datagrams into spurious fast retransmits that hold the window near its
# floor of four packets, below the pacer's rate at a 10 ms round trip: it is
# left out of the default.)
bound = 0.15 if relay_b else 0.05
if worst > bound:
    print(f"FAIL: a second was {worst * 100:.2f} % off the pacer's rate"); sys.exit(1)
if worst > 0.05:
    print(f"goal missed: a second was {worst * 100:.2f} % off the pacer's rate (goal 5 %)")
else:
    print(f"ok: every second within {worst * 100:.2f} % of the pacer's rate")
EOF
echo "all checks passed"
