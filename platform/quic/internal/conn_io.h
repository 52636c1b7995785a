// One pass of the driver over the connections: packets read from the socket
// go into their connection (a new one for a client Initial), timers fire,
// and each connection writes what its streams and datagrams have queued, as
// far as congestion control and the socket allow. All with Core::mu held.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <optional>

#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

// Reads and processes what the socket holds.
void read_packets(Core& core);

// Timers, writes and cleanup of ended connections. Returns the next
// deadline; `socket_full` says a write found the socket full.
std::optional<ngtcp2_tstamp> run_timers_and_writes(Core& core, bool& socket_full);

}  // namespace platform::quic::internal
