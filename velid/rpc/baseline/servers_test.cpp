/*
 * Checks the servers' metadata, the sharing of serialisers and the role gate, and compares
 * LiveTopology's answers with hand-made data. The swarm is faked at two levels: FixedSwarm hands a
 * crafted view straight to LiveTopology, while TwoPositions supplies encoded records from which
 * the transport core derives the view itself. Tests that need a node run a coroutine on a
 * current-thread runtime and shut their loopback nodes down before it ends.
 */
#include "velid/rpc/baseline/servers.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/crypto/blake3.h"
#include "platform/crypto/hex.h"
#include "platform/runtime/runtime.h"
#include "platform/serial/message.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/topology/records/records.h"
#include "velid-transport-core/topology_swarm/swarm.h"
#include "velid/rpc/server/dispatcher.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::baseline {
namespace {

namespace rt = platform::runtime;
using velid_transport_core::topology::cluster::CoreClusterView;

// Returns the same pointer on every call. The test keeps a mutable pointer to that view, so its
// edits between calls show up in the next answer without a new swarm.
class FixedSwarm final : public CoreTopoSwarm {
 public:
  explicit FixedSwarm(std::shared_ptr<const SharedView> v) : view_(std::move(v)) {}
  rt::Task<std::expected<std::shared_ptr<const SharedView>, std::string>> view() override { co_return view_; }

 private:
  std::shared_ptr<const SharedView> view_;
};

class NoTopology final : public Topology {
 public:
  Answer<PeerList> peers() const override { co_return PeerList{}; }
  Answer<PeerList> peer(PeerQuery /*query*/) const override { co_return PeerList{}; }
  Answer<ClusterList> clusters() const override { co_return ClusterList{}; }
  Answer<SeparatedVerdict> separated(SeparatedQuery /*query*/) const override { co_return SeparatedVerdict{}; }
};

rt::Task<std::int32_t> verdict_of(const LiveTopology& topo, std::string x, std::string y) {
  SeparatedQuery q;
  q.node_a = std::move(x);
  q.node_b = std::move(y);
  auto v = co_await topo.separated(std::move(q));
  // -100 lies outside the verdicts 0, 1 and 2, so a failed read cannot pass for one of them.
  co_return v ? v->verdict : -100;
}

// A topology document holding the fresh positions of two nodes, or one
// that cannot be listed.
class TwoPositions final : public velid_transport_core::topology::shared::TopoSource {
 public:
  using Bytes = velid_transport_core::topology::shared::Bytes;
  explicit TwoPositions(bool broken) : broken_(broken) {}
  rt::Task<velid_transport_core::Result<std::vector<velid_transport_core::CoreDocEntry>>> list(
      Bytes /*prefix*/) const override {
    if (broken_) co_return std::unexpected(velid_transport_core::Error("document closed"));
    std::vector<velid_transport_core::CoreDocEntry> out;
    for (const char c : {'a', 'b'}) {
      const std::string id(64, c);
      const std::string key = "topo/v1/" + id + "/position";
      const Bytes value = content(id);
      // Hash and size are taken from content(), so the entry describes exactly the bytes fetch()
      // later returns for it.
      out.push_back({id, Bytes(key.begin(), key.end()),
                     platform::crypto::hex_encode(platform::crypto::blake3(platform::crypto::ByteView(value))),
                     value.size(), 1});
    }
    co_return out;
  }
  // Finds a value by hashing both candidates anew. A hash that did not come from list() adds no
  // entry, so the result lines up with the request as long as the hashes are from the listing.
  rt::Task<velid_transport_core::Result<std::vector<std::optional<Bytes>>>> fetch(
      std::vector<platform::blobs::Hash> hashes) const override {
    std::vector<std::optional<Bytes>> out;
    for (const auto& h : hashes) {
      for (const char c : {'a', 'b'}) {
        const Bytes value = content(std::string(64, c));
        if (platform::crypto::blake3(platform::crypto::ByteView(value)) == h) out.emplace_back(value);
      }
    }
    co_return out;
  }

 private:
  // Must give the same bytes each time for the same id, since list() and fetch() hash them
  // independently. Hence a fixed timestamp in place of the current time.
  static Bytes content(const std::string& id) {
    velid_transport_core::topology::records::NetworkPosition p;
    p.node_id = *platform::crypto::hex_decode(id);
    p.updated_unix_ms = 1'000'000'000'000'000;  // far ahead: fresh, within any skew below
    return *platform::serial::encode(velid_transport_core::topology::records::xser(), p);
  }
  bool broken_;
};

std::shared_ptr<velid_transport_core::topology::shared::CoreTopoSwarm> swarm_of(bool broken) {
  velid_transport_core::topology::shared::CoreTopoSwarmConfig config;
  config.cluster.position_ttl = std::chrono::hours(1);
  config.position_max_age = std::chrono::hours(1);
  // The largest possible skew is needed for the far-future timestamps of content() to count as
  // fresh.
  config.clock_skew = std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max());
  return std::make_shared<velid_transport_core::topology::shared::CoreTopoSwarm>(
      std::make_shared<TwoPositions>(broken), std::string(64, '0'), velid_transport_core::topology::cluster::Seed{},
      config);
}

// An empty identity and empty properties suffice, as the tests using this never ask for a
// description.
std::shared_ptr<const NodeInfo> no_info() {
  return std::make_shared<LiveNodeInfo>(NodeIdentityHandle(NodeIdentity{}), std::make_shared<LiveProperties>());
}

TEST(RequireGuard, SlotsOfTheBuiltIns) {
  // With no requirement given, the guard falls back to the role velid.internal, which the next
  // lines pin down.
  RequireGuard<NodeInfoServer> info(NodeInfoServer(no_info()), std::nullopt);
  const auto req = info.service_requires();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->roles, std::vector<std::string>{"velid.internal"});
  EXPECT_EQ(req->kind, velid_transport_core::contract::CapabilityKind::Role);
  EXPECT_EQ(info.name(), "velid.ops.NodeInfo");
  EXPECT_EQ(info.version(), 1);
  EXPECT_EQ(info.methods(), std::vector<std::string>{"describe"});
  EXPECT_EQ(info.contract_artifacts(), nullptr);
  EXPECT_FALSE(info.p2p_only());
  for (const char* m : {"describe", "Describe", "nothing"}) {
    EXPECT_FALSE(info.method_requires(m) || info.max_frame_size(m) || info.response_buffer_bytes(m) ||
                 info.method_timeout(m))
        << m;
  }
  // The runtime's gate with the guard's requirement.
  velid_transport_core::envelope::StreamHeader h{.service = "velid.ops.NodeInfo", .method = "describe", .version = 1};
  // No value means admitted. The role is second in the list and follows a space, so the check
  // covers both splitting and trimming.
  EXPECT_FALSE(server::gate3(info, h, {{"velid.role", "a, velid.internal"}}).has_value());
  for (const auth::Attributes& without : {auth::Attributes{}, auth::Attributes{{"velid.role", "a"}}}) {
    auto refused = server::gate3(info, h, without);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, 7);
    EXPECT_EQ(refused->message, "capability check failed for 'velid.ops.NodeInfo.describe'");
  }

  RequireGuard<TopologyServer> topo(TopologyServer(std::make_shared<NoTopology>()), auth::require_role("ops"));
  EXPECT_EQ(topo.methods(), (std::vector<std::string>{"peers", "peer", "clusters", "separated"}));
  EXPECT_EQ(topo.service_requires()->roles, std::vector<std::string>{"ops"});  // the explicit one
  EXPECT_EQ(topo.name(), "velid.net.Topology");
}

TEST(BuiltinServers, SerialiserListsAreSharedPerKind) {
  NodeInfoServer first(no_info()), second(no_info());
  ASSERT_EQ(first.serialisers().size(), 2U);
  // Servers copy the list but not what its pointers refer to, so equal addresses prove that the
  // instances are shared.
  EXPECT_EQ(first.serialisers()[1].get(), second.serialisers()[1].get());
  EXPECT_NE(first.serialisers()[1]->find(typeid(NodeIdentity)), nullptr);
  const SerialiserList& topo = topology_serialisers();
  ASSERT_EQ(topo.size(), 6U);
  EXPECT_NE(topo[1]->find(typeid(PeerList)), nullptr);
  // PeerList alone was passed to the list builder; finding PeerView shows that its nested type
  // came with it.
  EXPECT_NE(topo[1]->find(typeid(PeerView)), nullptr);
  EXPECT_NE(topo[2]->find(typeid(PeerQuery)), nullptr);
  EXPECT_NE(topo[3]->find(typeid(ClusterView)), nullptr);
  EXPECT_NE(topo[4]->find(typeid(SeparatedQuery)), nullptr);
  EXPECT_NE(topo[5]->find(typeid(SeparatedVerdict)), nullptr);
  EXPECT_EQ(topo[2]->find(typeid(SeparatedQuery)), nullptr);  // one type (with its own) per instance
}

// Far pairs and clusters as the shared view holds them, read through the service.
TEST(LiveTopology, SeparatedVerdictsOfACraftedView) {
  // The lambda captures nothing, so the coroutine does not depend on the closure object, which is
  // a temporary.
  rt::Runtime::current_thread().block_on([]() -> rt::Task<void> {
    auto node = co_await testing::loopback_node();  // no monitoring: no peers
    const std::string a1(64, '1'), a2(64, '2'), b1(64, '3'), b2(64, '4'), lone(64, '5');
    auto view = std::make_shared<SharedView>();
    view->clusters = {CoreClusterView{{a1, a2}, a1, {a1}}, CoreClusterView{{b1, b2}, b1, {b1}},
                      CoreClusterView{{lone}, lone, {lone}}};
    // The numbers are indices into `clusters` and must follow its order.
    view->cluster_of = {{a1, 0}, {a2, 0}, {b1, 1}, {b2, 1}, {lone, 2}};
    view->separation_quorum = 3;
    LiveTopology topo(node->core(), std::make_shared<FixedSwarm>(view));
    auto verdict = [&topo](std::string x, std::string y) { return verdict_of(topo, std::move(x), std::move(y)); };
    EXPECT_EQ(co_await verdict(a1, a2), 1);
    EXPECT_EQ(co_await verdict(a1, a1), 1);
    // A node missing from the view gives 0, not an error.
    EXPECT_EQ(co_await verdict(a1, std::string(64, '9')), 0);
    EXPECT_EQ(co_await verdict(a1, b1), 0);
    view->far = {{a1, b1}, {a1, b2}};  // one short of min(3, 2 x 2)
    EXPECT_EQ(co_await verdict(a1, b1), 0);
    // The third pair meets min(3, 2 x 2) = 3, although {a2, b2} is never recorded.
    view->far.insert({a2, b1});
    EXPECT_EQ(co_await verdict(a1, b1), 2);
    EXPECT_EQ(co_await verdict(b2, a2), 2);  // swapped
    view->far.insert({a1, lone});            // min(3, 2 x 1) = 2: one pair is short
    EXPECT_EQ(co_await verdict(lone, a2), 0);
    view->far.insert({a2, lone});
    EXPECT_EQ(co_await verdict(lone, a2), 2);

    auto clusters = co_await topo.clusters();
    EXPECT_TRUE(clusters.has_value() && clusters->clusters.size() == 3U && clusters->clusters[1].bridge == b1);
    auto peers = co_await topo.peers();
    EXPECT_TRUE(peers.has_value() && peers->peers.empty());
    // Without a swarm: no clusters, verdict 0.
    LiveTopology off(node->core(), nullptr);
    auto none = co_await off.clusters();
    EXPECT_TRUE(none.has_value() && none->clusters.empty());
    // The same node compared with itself gave 1 above; 0 here shows that the missing swarm is
    // decided before the ids are looked at.
    SeparatedQuery same{a1, a1};
    EXPECT_EQ((co_await off.separated(std::move(same)))->verdict, 0);
    co_await node->shutdown();
  }());
}

TEST(LiveTopology, ServesTheViewOfTheSwarmAttachedToTheNode) {
  rt::Runtime::current_thread().block_on([]() -> rt::Task<void> {
    auto node = co_await testing::loopback_node();
    // Built before the swarm is attached, which shows that the lookup happens per call and that
    // `topo` and `node` share the attachment.
    LiveTopology topo(node->core(), nullptr);
    EXPECT_TRUE(node->core().attach_topology_swarm(swarm_of(false), {}));
    auto clusters = co_await topo.clusters();
    // A gtest ASSERT leaves with a plain `return`, which a coroutine does not allow.
    CO_ASSERT(clusters.has_value());
    EXPECT_EQ(clusters->clusters.size(), 2U);  // two nodes, nothing measured between them
    // Verdict 1 for a node with itself shows that its position was accepted into the view.
    EXPECT_EQ((co_await verdict_of(topo, std::string(64, 'a'), std::string(64, 'a'))), 1);

    auto broken = co_await testing::loopback_node();
    EXPECT_TRUE(broken->core().attach_topology_swarm(swarm_of(true), {}));
    LiveTopology failing(broken->core(), nullptr);
    auto none = co_await failing.clusters();
    EXPECT_FALSE(none.has_value());  // an error, not an empty view
    co_await node->shutdown();
    co_await broken->shutdown();
    // Has to come after the shutdown, which drops the swarm; the next line checks that no new one
    // is accepted.
    EXPECT_EQ(node->core().topology_swarm(), nullptr);
    EXPECT_FALSE(node->core().attach_topology_swarm(swarm_of(false), {}));  // closed for good
  }());
}

TEST(LiveTopology, CoreViewsAsPayloads) {
  velid_transport_core::topology::CorePeerView core;
  core.node_id = "p";
  core.level = 4;
  core.level_reason = "rtt above region threshold";
  core.samples = 1;
  core.loss_ppm = 0xFFFFFFFFU;  // beyond the signed field: its maximum
  // The optional core fields are still unset here, to check that they become 0 or an empty string.
  PeerView v = to_peer_view(core);
  EXPECT_EQ(v.level, 4);
  EXPECT_EQ(v.rtt_us, 0);  // not yet above zero
  EXPECT_EQ(v.jitter_us, 0);
  EXPECT_EQ(v.relay_url, "");
  EXPECT_EQ(v.loss_ppm, INT32_MAX);
  core.rtt_us = 1500;
  core.relay_url = "https://relay.example";
  v = to_peer_view(core);
  EXPECT_EQ(v.rtt_us, 1500);
  EXPECT_EQ(v.relay_url, "https://relay.example");
}

}  // namespace
}  // namespace velid::rpc::baseline
