#include "velid/expose/expose.h"

#include "platform/runtime/runtime.h"

namespace velid::expose {

namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;

Expose::Expose() {
  auto [handle, feeder] = reactor::create_reactor(rt::Handle::current(), kReactorCapacity);
  feeder_.emplace(std::move(feeder));
  rt::spawn(drain_reactor(std::move(handle))).detach();
}

void Expose::handle(velid_transport_core::CoreConnection conn) const {
  node_.attach(conn);
  feeder_->feed(std::move(conn));
}

rt::Task<void> drain_reactor(reactor::ReactorHandle handle) {
  for (;;) {
    auto receiving = handle.events.recv();
    auto event = co_await std::move(receiving);
    if (!event) co_return;
    if (const auto* closed = std::get_if<reactor::ConnectionClosed>(&*event)) {
      if (handle.control) handle.control->reaped(closed->conn_id);
    }
    // An incoming call is dropped here; the reactor answers the abandoned call.
  }
}

}  // namespace velid::expose
