// The registration cycle's ports over the framework node: the bootstrap GET
// over HTTPS, the dial of the edge's "TavricDesktop" service on "velid/1"
// and the join of the edge's roster document, whose events become
// `RosterEvent`s and whose reloads publish into the admitted set.
//
//   auto ports = std::make_shared<NodeEdgePorts>(node, NodePortsOptions{.edge_ready = routes_edge_ready});
//   co_await registration::run(ports, set, stamp, settings);
//
// The bootstrap GET follows no redirect, takes HTTPS only, reads at most
// 65,536 bytes and fails on any status outside 200-299 ("node.json fetch: endpoint
// returned 302 Found"); the whole GET is bounded by 15 s.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/web/registration/cycle.h"
#include "host/web/registration/roster.h"

namespace velid::node {
class Node;
}

namespace tavric_host::registration {

struct NodePortsOptions {
  // PEM roots the bootstrap GET trusts; none: the system's.
  std::optional<std::string> ca_file;
  // Hears whether the admitted set is non-empty after every reload.
  EdgeReady edge_ready;
  // Where the edge node is, whatever key the bootstrap names: a test's edge on
  // loopback, which has no discovery and keeps its address when it restarts
  // with a new key. Empty: the node finds the edge by its id.
  std::vector<std::string> edge_addresses;
};

class NodeEdgePorts final : public EdgePorts {
 public:
  NodeEdgePorts(std::shared_ptr<const velid::node::Node> node, NodePortsOptions options);

  CycleResult<BootstrapReply> get(std::string url) override;
  CycleResult<std::unique_ptr<EdgeDesk>> dial(std::string edge_id) override;
  CycleResult<std::unique_ptr<RosterFeed>> join(std::array<std::uint8_t, 32> ns_id, std::string edge_id) override;

 private:
  // Tells the node the edge's fixed addresses under `edge_id`, where there are any.
  void reach(const std::string& edge_id) const;

  std::shared_ptr<const velid::node::Node> node_;
  NodePortsOptions options_;
};

}  // namespace tavric_host::registration
