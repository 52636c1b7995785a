#!/usr/bin/env bash
# The lossy Chromium run (webrtc_sctp_loss_test.mjs) inside a network
# namespace of its own whose loopback is a token-bucket bottleneck (tbf) with
# a short tail-drop queue (8 KiB: about seven datagrams), on top of the
# relay's seeded loss: the queue must overflow (tc counts the drops), and the
# run's checks still hold: the ordered channel loses nothing and never
# stalls, lifetime messages are given up, T3 and fast retransmits happen.
#   webrtc_sctp_tbf_test.sh <webrtc_test_peer> <lossy_udp_relay.py> [messages]
# Exits 77 (skipped) without root, network namespaces or tbf, Chromium or node.
set -euo pipefail
peer="$1"
relay="$2"
count="${3:-300}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Each datagram crosses loopback twice (to the relay and on) each way, so
# 8 Mbit/s is well under what the run would otherwise use.
rate=8mbit
[ "$(id -u)" -eq 0 ] || { echo "skipped: network namespaces need root"; exit 77; }
command -v ip >/dev/null && command -v tc >/dev/null || { echo "skipped: no ip or tc (iproute2)"; exit 77; }
[ -x /usr/bin/chromium ] && command -v node >/dev/null || { echo "skipped: no /usr/bin/chromium or node"; exit 77; }
bash "$here/../../scripts/browser-deps.sh" >/dev/null

ns="tavric-sctp-tbf-$$"
ip netns add "$ns" 2>/dev/null || { echo "skipped: cannot create a network namespace"; exit 77; }
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up
if ! ip netns exec "$ns" tc qdisc add dev lo root tbf rate "$rate" burst 8kb limit 8kb 2>/dev/null; then
  echo "skipped: this kernel has no tbf"; exit 77
fi
# Less random loss than the plain run, so the congestion window grows into
# the bottleneck instead of staying under it.
ip netns exec "$ns" node "$here/webrtc_sctp_loss_test.mjs" "$peer" "$relay" --messages "$count" --seed 11 \
  --relay-args "--loss 0.01 --duplicate 0.01 --delay 2 --jitter 4 --outage 6000:1500"
stats=$(ip netns exec "$ns" tc -s qdisc show dev lo)
echo "$stats"
dropped=$(sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' <<<"$stats" | head -1)
if [ "${dropped:-0}" -gt 0 ]; then
  echo "ok: the $rate bottleneck overflowed ($dropped datagrams dropped)"
else
  echo "FAIL: the bottleneck never overflowed"; exit 1
fi
echo "all checks passed"
