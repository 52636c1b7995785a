#include "host/web/registration/node_ports.h"

#include <utility>
#include <variant>

#include "host/web/authz_oidc/http_source.h"
#include "platform/docs/events.h"
#include "tavric-saas-rpc/desktop_client.h"
#include "velid/docs/docs.h"
#include "velid/node/node.h"

namespace tavric_host::registration {
namespace {

namespace rt = platform::runtime;
namespace rpc = tavric_saas_rpc;
using Fail = std::unexpected<std::string>;

// The edge's desktop service over the connection this desk owns.
class NodeDesk final : public EdgeDesk {
 public:
  explicit NodeDesk(rpc::TavricDesktopClient::DialedClient dialed) : dialed_(std::move(dialed)) {}

  CycleResult<rpc::FirstLaunchResp> first_launch(rpc::FirstLaunchReq req) override {
    auto calling = rpc::TavricDesktopClient::first_launch(dialed_.client(), std::move(req));
    auto reply = co_await std::move(calling);
    if (!reply) co_return Fail(reply.error().display());
    co_return std::move(*reply);
  }
  CycleResult<rpc::StartupResp> startup(rpc::StartupReq req) override {
    auto calling = rpc::TavricDesktopClient::startup(dialed_.client(), std::move(req));
    auto reply = co_await std::move(calling);
    if (!reply) co_return Fail(reply.error().display());
    co_return std::move(*reply);
  }

 private:
  rpc::TavricDesktopClient::DialedClient dialed_;
};

// What one document event means to the cycle: a neighbour leaving is
// named, everything else is a change worth a reload.
RosterEvent event_of(const platform::docs::Event& event) {
  if (const auto* down = std::get_if<platform::docs::NeighbourDown>(&event)) {
    return RosterEvent{.kind = RosterEvent::Kind::NeighborDown, .peer = down->peer.to_hex()};
  }
  return RosterEvent{};
}

// The joined roster document and its events.
class NodeFeed final : public RosterFeed {
 public:
  NodeFeed(velid::docs::Doc doc, velid::docs::DocEvents events, EdgeReady edge_ready)
      : doc_(std::move(doc)), events_(std::move(events)), edge_ready_(std::move(edge_ready)) {}

  rt::Task<RosterEvent> next() override {
    auto receiving = events_.recv();
    auto item = co_await std::move(receiving);
    if (item) co_return event_of(*item);
    // Events missed while lagging are covered by the reload that follows.
    if (item.error().is_lagged()) co_return RosterEvent{};
    co_return RosterEvent{.kind = RosterEvent::Kind::Ended};
  }
  rt::Task<void> reload(AdmittedSet set, SyncStamp stamp) override {
    auto reloading = reload_set(std::move(set), std::move(stamp), doc_, edge_ready_);
    co_await std::move(reloading);
  }

 private:
  velid::docs::Doc doc_;
  velid::docs::DocEvents events_;
  EdgeReady edge_ready_;
};

}  // namespace

NodeEdgePorts::NodeEdgePorts(std::shared_ptr<const velid::node::Node> node, NodePortsOptions options)
    : node_(std::move(node)), options_(std::move(options)) {}

CycleResult<BootstrapReply> NodeEdgePorts::get(std::string url) {
  authz_oidc::HttpJwksSource http(authz_oidc::HttpOptions{.ca_file = options_.ca_file, .bound = kCallBound});
  // Whatever the status: the document alone says which node the edge is.
  auto fetching = http.get_json_any_status(std::move(url));
  auto reply = co_await std::move(fetching);
  if (!reply) co_return Fail("node.json fetch: " + reply.error().full());
  co_return BootstrapReply{.status = reply->status, .body = std::move(reply->body)};
}

void NodeEdgePorts::reach(const std::string& edge_id) const {
  if (options_.edge_addresses.empty()) return;
  // A refusal (an id that is not a node's) leaves the dial to fail with the node's own error.
  (void)node_->add_node_addr(velid::id::NodeAddr{.node_id = edge_id, .direct_addresses = options_.edge_addresses});
}

CycleResult<std::unique_ptr<EdgeDesk>> NodeEdgePorts::dial(std::string edge_id) {
  reach(edge_id);
  auto dialling = node_->rpc_connect(std::move(edge_id));
  auto conn = co_await std::move(dialling);
  if (!conn) co_return Fail(conn.error().display());
  auto dialed = rpc::TavricDesktopClient::DialedClient::make(velid::rpc::client::RpcConnection(std::move(*conn)));
  co_return std::make_unique<NodeDesk>(std::move(dialed));
}

CycleResult<std::unique_ptr<RosterFeed>> NodeEdgePorts::join(std::array<std::uint8_t, 32> ns_id, std::string edge_id) {
  reach(edge_id);
  // The document client lives as long as the join that runs on it.
  const velid::docs::Docs docs = node_->docs();
  auto joining = docs.join_and_subscribe_namespace(velid::id::NamespaceId(ns_id), std::move(edge_id));
  auto joined = co_await std::move(joining);
  if (!joined) co_return Fail(joined.error().display());
  co_return std::make_unique<NodeFeed>(std::move(joined->first), std::move(joined->second), options_.edge_ready);
}

}  // namespace tavric_host::registration
