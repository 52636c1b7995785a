// `ExposeNode`: the names a node exposes over relay tunnels, each with its
// acceptor (approver and handler), installed on every attached connection,
// and the set of exposed names for watchers (the lease advertiser). Names
// accumulate; exposing a name again replaces its acceptor. The reserved name
// "__velid_route_control__" is served but never enters the exposed set.
//
//   ExposeNode node;
//   node.expose_http("signaling", roster_approver, offer_handler);
//   node.attach(conn);                      // conn's tunnel streams reach the acceptors
//   auto names = node.watch_exposed();      // {"signaling"}, marked seen
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/runtime/watch.h"
#include "velid-expose/gate.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/tunnel/registries.h"

namespace velid_expose::node {

inline constexpr std::string_view kRouteControl = "__velid_route_control__";

using Exposed = std::set<std::string>;

class ExposeNode {
 public:
  ExposeNode();

  void expose_http(const std::string& name, gate::NameApprover approver, gate::ServiceHandler handler);
  // Adds the name; watchers wake only when it is new.
  void note_exposed(const std::string& name);
  platform::runtime::watch::Receiver<Exposed> watch_exposed() const { return exposed_->subscribe(); }
  void attach(velid_transport_core::CoreConnection& conn) const;
  const std::shared_ptr<velid_transport_core::tunnel::LocalTargetRegistry>& targets() const { return targets_; }

 private:
  std::shared_ptr<velid_transport_core::tunnel::LocalTargetRegistry> targets_;
  std::shared_ptr<platform::runtime::watch::Sender<Exposed>> exposed_;
};

}  // namespace velid_expose::node
