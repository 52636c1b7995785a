#!/usr/bin/env bash
# ICE agents that name no address, on a machine whose only links are the ends
# of a veth pair (as in a container): a network namespace of its own holds
# loopback and one veth pair, and the agents must gather on both ends and
# connect. Usage: ice_veth_test.sh <platform_webrtc_test binary>
# Exits 77 (skipped) where a network namespace cannot be made (not root, no
# unshare or ip).
set -euo pipefail
test_bin="$1"
command -v unshare >/dev/null && command -v ip >/dev/null || { echo "skipped: no unshare or ip"; exit 77; }
unshare --net true 2>/dev/null || { echo "skipped: no network namespace can be made here"; exit 77; }
# Documentation-range addresses (RFC 2544's benchmarking block), inside the
# namespace only: nothing leaves it.
exec unshare --net bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add veth-ice0 type veth peer name veth-ice1
  ip addr add 198.18.7.1/24 dev veth-ice0
  ip addr add 198.18.7.2/24 dev veth-ice1
  ip link set veth-ice0 up
  ip link set veth-ice1 up
  TAVRIC_ICE_VETH_ADDRESSES="198.18.7.1 198.18.7.2" exec "$0" --gtest_filter="IceAgentTest.AgentsNamingNoAddressGatherOnVethLinksAndConnect"
' "$test_bin"
