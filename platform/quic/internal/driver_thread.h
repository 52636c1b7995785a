// The driver on a thread of its own: the transport's loop (one epoll wait
// on the socket, a wake-up eventfd and the next deadline) running this
// listener's passes.
//
//   auto wait = transport::DriverWait::open(core.sock.fd, core.wake_fd);
//   core.wake_fd = wait->wake_fd();            // handles now write to it
//   run_driver(core, *wait);                   // until stopped or quit
#pragma once

#include "platform/quic/internal/state.h"
#include "platform/quic/transport/driver_wait.h"

namespace platform::quic::internal {

using transport::DriverWait;

// Runs passes until the listener has stopped and its last connection is
// gone, or until Core::driver_quit, waiting between them. Needs the
// runtime entered on this thread (request handlers are spawned onto it).
void run_driver(Core& core, DriverWait& wait);

}  // namespace platform::quic::internal
