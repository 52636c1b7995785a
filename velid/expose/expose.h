// `Expose`: what an application holds to offer local HTTP handlers to peers
// over relay tunnels, without a listening socket. Connections accepted on
// the exposure ALPN are handed to `handle`; their tunnel streams reach the
// exposed names' acceptors. No RPC is served on that ALPN: the reactor the
// connections feed only carries their streams.
//
//   velid::expose::Expose expose;            // needs a running runtime
//   expose.expose_http("signaling", roster, handler);
//   expose.handle(std::move(conn));          // for each connection on "tavric/signaling/1"
//
// A framework server takes it whole: `with_expose(alpn, expose)` routes the
// protocol's connections to `handle` and, at start, runs `advertise`, which
// keeps the exposed names in the identity and the registry (advertise.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/task.h"
#include "velid-expose/gate.h"
#include "velid-expose/node.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid/rpc/exposure.h"

namespace velid::expose {

inline constexpr std::size_t kReactorCapacity = 256;

class Expose final : public rpc::exposure::Exposure {
 public:
  Expose();

  void expose_http(const std::string& name, velid_expose::gate::NameApprover approver,
                   velid_expose::gate::ServiceHandler handler) {
    node_.expose_http(name, std::move(approver), std::move(handler));
  }
  platform::runtime::watch::Receiver<velid_expose::node::Exposed> watch_exposed() const {
    return node_.watch_exposed();
  }
  void handle(velid_transport_core::CoreConnection conn) const override;
  // An `advertise::ExposeAdvertiser` over the exposed names: the plan's
  // lease publisher writes their leases, under the exposure's protocol.
  platform::runtime::Task<std::unique_ptr<rpc::exposure::Advertiser>> advertise(
      std::shared_ptr<rpc::baseline::NodeIdentityHandle> identity,
      std::optional<rpc::publication::ExposeLeasePlan> plan) const override;
  const velid_expose::node::ExposeNode& node() const { return node_; }

 private:
  velid_expose::node::ExposeNode node_;
  std::optional<velid_transport_core::reactor::ReactorFeeder> feeder_;
};

// Receives the reactor's events until its channel closes: finished
// connections go to its control when it has one; calls are dropped unserved.
platform::runtime::Task<void> drain_reactor(velid_transport_core::reactor::ReactorHandle handle);

}  // namespace velid::expose
