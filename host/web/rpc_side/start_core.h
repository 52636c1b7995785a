// The one start core of the remote-access RPC side, for both host-control
// modes: wait until access from anywhere is on (or the host stops), start
// the side, serve until the stop, then shut it down. A failed start or a
// serving error switches remote access off for this run ("From-anywhere
// access is unavailable", the edge-ready flag cleared): the core then waits
// for access to be switched off and on again before it retries, so leaving
// the switch on never retries in a loop. With the switch locked off the
// wait never completes and nothing is started until the host stops.
//
//   co_await run_start_core({.wait_for_edge = [&](bool on) { return controls.wait_for_edge(on); },
//                            .start = start_velid_side, .edge_ready = ...}, roots_stop);
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace tavric_host::rpc_side {

// A started side: `serve` runs until an error (the stop drops it); `shutdown` ends what the start opened.
struct StartedSide {
  std::function<platform::runtime::Task<std::expected<void, std::string>>()> serve;
  std::function<platform::runtime::Task<void>()> shutdown;
};

struct StartCorePorts {
  // Completes once access from anywhere is in the wanted state.
  std::function<platform::runtime::Task<void>(bool wanted)> wait_for_edge;
  std::function<platform::runtime::Task<std::expected<StartedSide, std::string>>()> start;
  std::function<void(bool)> edge_ready;
  // Told each failed start or serving error; none: logs "From-anywhere access is unavailable".
  std::function<void(const std::string& error)> failed;
};

// Ends when `stop` is cancelled; never with an error.
platform::runtime::Task<void> run_start_core(StartCorePorts ports, platform::runtime::CancellationToken stop);

}  // namespace tavric_host::rpc_side
