#!/usr/bin/env bash
# The composed host behind a lossy link for minutes: tavric-app runs in a network namespace of its own, joined to
# this one by a veth pair whose two ends drop packets with tc netem (2 % each way unless told, and 2 ms of delay;
# where the kernel has no netem, an nftables rule in the namespace drops them, without the delay),
# and headless Chromium watches its "webrtc" page through that link (tests/browser/netem_soak_test.mjs). Every
# datagram of the association and every byte of the page's HTTPS crosses the lossy pair.
#
# Needs root (namespaces, veth, tc) and netem or nftables (nft); skipped (exit 77) without them. The namespace, its veth pair
# and the addresses are named by --name and --net, so runs beside each other do not meet; all go when the run ends,
# however it ends.
#
#   sudo bash tests/browser/netem_soak.sh <tavric-app> [--name N] [--net 10.213.44] [--loss 2%] [--delay 2ms]
#                                          [--soak-ms 300000]
# ctest runs it as tavric_app.browser_netem_soak, with TAVRIC_LONG_TESTS=1 only (a five-minute run, not in the
# default pass): TAVRIC_LONG_TESTS=1 ctest --preset ci -R browser_netem_soak
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="${1:?usage: netem_soak.sh <tavric-app> [--name N] [--net A.B.C] [--loss P%] [--delay D] [--soak-ms MS]}"
shift
# By default named after this run, so runs beside each other do not meet.
name="sk$$"
net="10.213.$(($$ % 200 + 20))"
loss=2%
delay=2ms
soak_ms=300000
while [ $# -gt 0 ]; do
  case "$1" in
    --name) name="$2"; shift 2 ;;
    --net) net="$2"; shift 2 ;;
    --loss) loss="$2"; shift 2 ;;
    --delay) delay="$2"; shift 2 ;;
    --soak-ms) soak_ms="$2"; shift 2 ;;
    *) echo "netem_soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
if ! [[ "$name" =~ ^[A-Za-z0-9_-]{1,10}$ ]]; then
  echo "netem_soak: --name must be 1 to 10 letters, digits, '-' or '_' (it names the veth ends too)" >&2
  exit 2
fi
if ! [[ "$net" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]; then
  echo "netem_soak: --net must be the first three parts of an IPv4 /24 (10.213.44)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v tc >/dev/null; then
  echo "skipped: the soak needs root, ip and tc"
  exit 77
fi

ns="$name"
outer="${name}-v"
inner="${name}-h"
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$outer" 2>/dev/null || true
}
trap cleanup EXIT
if ip netns list | grep -qw "$ns"; then
  echo "netem_soak: the namespace $ns is already there; pick another --name" >&2
  trap - EXIT
  exit 2
fi

ip netns add "$ns"
ip link add "$outer" type veth peer name "$inner"
ip link set "$inner" netns "$ns"
ip addr add "$net.1/24" dev "$outer"
ip link set "$outer" up
ip -n "$ns" addr add "$net.2/24" dev "$inner"
ip -n "$ns" link set "$inner" up
ip -n "$ns" link set lo up
# Both directions lose packets: the host's pictures and the page's receipts and repair asks alike. A kernel built
# without netem (no sch_netem) drops them instead with an nftables rule in the namespace, on its veth end only:
# each packet in or out with the same chance, no delay added.
per_mille=$(awk -v l="${loss%\%}" 'BEGIN { printf "%d", l * 10 + 0.5 }')
how=
if tc qdisc add dev "$outer" root netem loss "$loss" delay "$delay" 2>/dev/null; then
  tc -n "$ns" qdisc add dev "$inner" root netem loss "$loss" delay "$delay"
  how="tc netem loss $loss delay $delay"
elif command -v nft >/dev/null && ip netns exec "$ns" nft -f - <<EOF
table inet soak {
  chain in { type filter hook input priority 0; iifname "$inner" numgen random mod 1000 < $per_mille counter drop; }
  chain out { type filter hook output priority 0; oifname "$inner" numgen random mod 1000 < $per_mille counter drop; }
}
EOF
then
  how="nftables drop of $per_mille in 1,000 packets (this kernel has no netem)"
else
  echo "skipped: neither tc netem nor nftables can drop packets here"
  exit 77
fi
echo "netem_soak: $ns: $net.1 ($outer) <-> $net.2 ($inner, in $ns), $how, each way"

rc=0
node "$here/netem_soak_test.mjs" "$app" --netns "$ns" --host-address "$net.2" --soak-ms "$soak_ms" || rc=$?
echo "netem_soak: what the link dropped:"
if [[ "$how" == tc* ]]; then
  tc -s qdisc show dev "$outer" | sed 's/^/  viewer side: /'
  tc -s -n "$ns" qdisc show dev "$inner" | sed 's/^/  host side: /'
else
  ip netns exec "$ns" nft list table inet soak | grep counter | sed 's/^/  /'
fi
ip -s -n "$ns" link show "$inner" | sed 's/^/  /'
exit "$rc"
