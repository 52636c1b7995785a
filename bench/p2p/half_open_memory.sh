#!/usr/bin/env bash
# The listener's resident memory under 10,000 half-open handshakes
# (tests/p2p/half_open_test.sh with its memory goal): read after each round
# of 1,000, it must stay under 128 MiB and stop growing once the endpoint's
# cap on handshakes in progress is reached. Run by hand on a release build
# (the sanitizers' allocators hold freed memory back):
#
#   cmake --preset release && cmake --build --preset release --target p2p_echo
#   bash bench/p2p/half_open_memory.sh [build-dir, default build/release] [handshakes, default 10000]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
count="${2:-10000}"
ours="$build/platform/p2p/p2p_echo"
[ -x "$ours" ] || { echo "build p2p_echo first ($ours)"; exit 1; }
bash "$root/tests/p2p/half_open_test.sh" "$ours" "$count" 128
