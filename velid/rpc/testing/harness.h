// Feeds the reactor's calls to routing and call completion the way the
// server's serving loop does: a refusal is stamped, recorded and sent at
// once; a ready foreign call goes to foreign delivery; every other routed
// call runs call completion in a task of its own. A connection that ends
// takes its sessions and foreign calls with it.
//
//   auto [handle, feeder] = reactor::create_reactor(Handle::current(), 256);
//   spawn(testing::serve_calls(std::move(handle.events), dispatcher)).detach();
//   feeder.feed(CoreConnection(conn));
#pragma once

#include <utility>

#include "platform/runtime/task.h"
#include "velid-transport-core/reactor/call.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/observe.h"
#include "velid/rpc/server/dispatcher.h"
#include "velid/rpc/server/status_send.h"

namespace velid::rpc::testing {

inline void serve_one(const server::Dispatcher& d, velid_transport_core::reactor::IncomingCall incoming) {
  server::CallParts parts = server::CallParts::from_incoming(std::move(incoming), d.config().clock);
  observe::CallObs obs(observe::Telemetry::start_call());
  server::Route route = d.route_unstamped(parts);
  if (auto* refused = std::get_if<server::RpcStatus>(&route)) {
    server::RpcStatus status = hlc::stamped(std::move(*refused), d.config().clock.get());
    server::finish_refused(obs, parts, status);
    server::reject_now(parts.responses, status);
    return;
  }
  if (auto* ready = std::get_if<server::Ready>(&route)) {
    if (std::holds_alternative<server::ForeignTarget>(ready->routed.target)) {
      d.deliver_foreign(std::move(ready->routed), std::move(parts), std::move(obs));
      return;
    }
    platform::runtime::spawn(
        server::Dispatcher::complete_observed(d, std::move(parts), std::move(ready->routed), true, std::move(obs)))
        .detach();
    return;
  }
  auto& pending = std::get<server::Authenticate>(route);
  platform::runtime::spawn(
      server::Dispatcher::complete_observed(d, std::move(parts), std::move(pending.routed), false, std::move(obs)))
      .detach();
}

inline platform::runtime::Task<void> serve_calls(velid_transport_core::reactor::EventReceiver events,
                                                 server::Dispatcher d) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return;
    if (auto* call = std::get_if<velid_transport_core::reactor::IncomingCall>(&*ev)) {
      serve_one(d, std::move(*call));
    } else {
      auto& closed = std::get<velid_transport_core::reactor::ConnectionClosed>(*ev);
      (void)d.config().store->close_connection(closed.conn_id);
      d.config().foreign->connection_closed(closed.conn_id, closed.peer);
    }
  }
}

}  // namespace velid::rpc::testing
