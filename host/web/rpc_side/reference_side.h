// The reference host's RPC side over the one start core: it starts the side
// once, the first time access from anywhere is on, and serves it until the
// side ends on its own or the host stops. Switching access from anywhere off
// later leaves the side running (remote access is stopped by its lifecycle
// instead). A failed start or serving error logs "Velid serve loop exited"
// (target `tavric_host`) and ends it; nothing starts it again.
//
//   rt::spawn(run_reference_side({.wait_for_edge = [&](bool on) { return controls.wait_for_edge(on); },
//                                 .start = start}, runtime_stop));
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "host/web/rpc_side/start_core.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace tavric_host::rpc_side {

struct ReferenceSidePorts {
  // Completes once access from anywhere is in the wanted state.
  std::function<platform::runtime::Task<void>(bool wanted)> wait_for_edge;
  std::function<platform::runtime::Task<std::expected<StartedSide, std::string>>()> start;
};

// Ends when the side has ended or failed, or when `stop` is cancelled; never with an error.
platform::runtime::Task<void> run_reference_side(ReferenceSidePorts ports, platform::runtime::CancellationToken stop);

}  // namespace tavric_host::rpc_side
