// The built-in Topology service's operations: the measured paths to the
// peers the node's monitor tracks, the clusters of the shared topology view
// and whether two nodes lie in separated clusters. The view comes from the
// node's topology swarm, which caches it for a second.
//
//   LiveTopology topo(core_node, swarm);   // swarm: none when topology is off
//   PeerList all = (co_await topo.peers()).value();
//   SeparatedVerdict v = (co_await topo.separated({a, b})).value();   // 0, 1 or 2
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/task.h"
#include "platform/serial/baseline/topology.h"
#include "velid-transport-core/node/node.h"
#include "velid-transport-core/topology/cluster/cluster.h"
#include "velid/error/error.h"

namespace velid::rpc::baseline {

using platform::serial::baseline::ClusterList;
using platform::serial::baseline::ClusterView;
using platform::serial::baseline::PeerList;
using platform::serial::baseline::PeerQuery;
using platform::serial::baseline::PeerView;
using platform::serial::baseline::SeparatedQuery;
using platform::serial::baseline::SeparatedVerdict;
using velid_transport_core::topology::cluster::SharedView;

template <typename T>
using Answer = platform::runtime::Task<std::expected<T, error::Error>>;

// A handle on the shared topology records given to the service in place of
// the node's own swarm: the view derived from them, shared and immutable, or
// the text of why it cannot be read.
class CoreTopoSwarm {
 public:
  using View = std::expected<std::shared_ptr<const SharedView>, std::string>;
  virtual ~CoreTopoSwarm() = default;
  virtual platform::runtime::Task<View> view() = 0;
};

class Topology {
 public:
  virtual ~Topology() = default;
  virtual Answer<PeerList> peers() const = 0;
  virtual Answer<PeerList> peer(PeerQuery query) const = 0;
  virtual Answer<ClusterList> clusters() const = 0;
  virtual Answer<SeparatedVerdict> separated(SeparatedQuery query) const = 0;
};

// The core's view of one peer as the payload carries it.
PeerView to_peer_view(const velid_transport_core::topology::CorePeerView& core);

class LiveTopology final : public Topology {
 public:
  LiveTopology(velid_transport_core::CoreNode node, std::shared_ptr<CoreTopoSwarm> swarm)
      : node_(std::move(node)), swarm_(std::move(swarm)) {}
  Answer<PeerList> peers() const override;
  Answer<PeerList> peer(PeerQuery query) const override;
  // The swarm given, else the one attached to the node. Without either: no
  // clusters, verdict 0. A view that cannot be read fails as `Transport`.
  Answer<ClusterList> clusters() const override;
  Answer<SeparatedVerdict> separated(SeparatedQuery query) const override;

 private:
  using SwarmView = CoreTopoSwarm::View;
  // None when no swarm is given or attached.
  platform::runtime::Task<std::optional<SwarmView>> shared_view() const;

  velid_transport_core::CoreNode node_;
  std::shared_ptr<CoreTopoSwarm> swarm_;
};

}  // namespace velid::rpc::baseline
