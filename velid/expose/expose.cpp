/*
 * Joins accepted connections to the exposed names. The constructor starts a reactor and a detached
 * task that drains its events; `handle` gives each connection to the node and then to the reactor.
 * `advertise` wraps the node's exposed set and an optional lease plan into a running advertiser.
 */
#include "velid/expose/expose.h"

#include "platform/runtime/runtime.h"
#include "velid/expose/advertise.h"

namespace velid::expose {

namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;

Expose::Expose() {
  auto [handle, feeder] = reactor::create_reactor(rt::Handle::current(), kReactorCapacity);
  feeder_.emplace(std::move(feeder));
  rt::spawn(drain_reactor(std::move(handle))).detach();
}

void Expose::handle(velid_transport_core::CoreConnection conn) const {
  // Must come first: `feed` is given the connection by move.
  node_.attach(conn);
  feeder_->feed(std::move(conn));
}

rt::Task<std::unique_ptr<rpc::exposure::Advertiser>> Expose::advertise(
    std::shared_ptr<rpc::baseline::NodeIdentityHandle> identity,
    std::optional<rpc::publication::ExposeLeasePlan> plan) const {
  // Without a plan the leases stay empty, and the advertiser keeps only the identity up to date.
  advertise::State state{.identity = std::move(identity), .leases = std::nullopt};
  if (plan) {
    auto sink = std::make_shared<advertise::PublisherSink>(std::move(plan->node), std::move(plan->leases),
                                                           std::move(plan->registry), std::move(plan->reference));
    state.leases.emplace(advertise::Leases{.current = {}, .sink = std::move(sink), .alpn = std::move(plan->alpn)});
  }
  auto shared = std::make_shared<rt::Mutex<advertise::State>>(std::move(state));
  auto starting = advertise::ExposeAdvertiser::start(std::move(shared), node_.watch_exposed());
  co_return co_await std::move(starting);
}

rt::Task<void> drain_reactor(reactor::ReactorHandle handle) {
  for (;;) {
    auto receiving = handle.events.recv();
    auto event = co_await std::move(receiving);
    // A closed channel is what ends this loop; the task is detached, so nothing joins it.
    if (!event) co_return;
    if (const auto* closed = std::get_if<reactor::ConnectionClosed>(&*event)) {
      if (handle.control) handle.control->reaped(closed->conn_id);
    }
    // An incoming call is dropped here; the reactor answers the abandoned call.
  }
}

}  // namespace velid::expose
