// Feeds a reactor's events to the server's serving loop without a node:
// tests build the dispatcher and the reactor themselves.
//
//   auto [handle, feeder] = reactor::create_reactor(Handle::current(), 256);
//   spawn(testing::serve_calls(std::move(handle.events), dispatcher)).detach();
//   feeder.feed(CoreConnection(conn));
#pragma once

#include <utility>

#include "platform/runtime/task.h"
#include "velid/rpc/server/server.h"

namespace velid::rpc::testing {

inline platform::runtime::Task<void> serve_calls(velid_transport_core::reactor::EventReceiver events,
                                                 server::Dispatcher d) {
  return server::serving_loop(std::move(d), std::move(events), nullptr);
}

}  // namespace velid::rpc::testing
