// The process-wide workspace generation: every change of the stream registry
// (a stream opened, failed, stopped or removed, the primary's source
// resolved, a watched window changed) publishes it, and every session's
// reference-mode pusher (host/viewer_control/control) answers the next publication with a
// fresh workspace frame. The generation lives from its first use to process
// exit and only grows.
//
//   workspace_gen::publish();               // a stream row changed
//   auto rx = workspace_gen::watch();       // its first wait ends at the next one
#pragma once

#include <cstdint>

#include "platform/runtime/watch.h"

namespace tavric_host::workspace_gen {

// Adds 1 to the generation and wakes every pusher.
void publish();
std::uint64_t current();
// A receiver that has seen the current generation: its first wait ends at
// the next publication.
platform::runtime::watch::Receiver<std::uint64_t> watch();

}  // namespace tavric_host::workspace_gen
