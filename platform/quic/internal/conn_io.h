// One pass of the driver over the connections: packets read from the socket
// go into their connection (a new one for a client Initial), timers fire,
// and each connection writes what its streams and datagrams have queued, as
// far as congestion control and the socket allow. All with Core::mu held,
// but for the system calls that move the driver's own buffers.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/quic/internal/state.h"
#include "platform/quic/transport/driver_wait.h"

namespace platform::quic::internal {

using transport::PassOutcome;

// One whole pass, taking Core::mu for it: what waits for the socket goes
// first, then packets in, timers and writes. Changes the handles make after
// it began ask for the next pass. A listener has one driver at a time, the
// owner of `buffers`.
PassOutcome run_pass(Core& core, DriverBuffers& buffers);

// Reads and processes what the socket holds. `lock` holds Core::mu.
void read_packets(Core& core, DriverBuffers& buffers, std::unique_lock<std::mutex>& lock);

// Timers, writes and cleanup of ended connections. Returns the next
// deadline; `socket_full` says a write found the socket full, and
// `packets_sent` grows by the packets written. `lock` holds Core::mu.
std::optional<ngtcp2_tstamp> run_timers_and_writes(Core& core, DriverBuffers& buffers,
                                                   std::unique_lock<std::mutex>& lock, bool& socket_full,
                                                   std::uint64_t& packets_sent);

}  // namespace platform::quic::internal
