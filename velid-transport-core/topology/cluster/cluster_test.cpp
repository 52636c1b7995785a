#include "velid-transport-core/topology/cluster/cluster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/serial/message.h"

namespace velid_transport_core::topology::cluster {
namespace {

using namespace std::chrono_literals;
using records::NetworkPosition;
using records::RttEdge;

constexpr std::int64_t kNow = 1'700'000'000'000;

NodeName node(char c) { return NodeName(64, c); }

ClusterParams params() {
  ClusterParams p;
  p.separation_quorum = 1;
  p.witnesses = 2;
  p.min_hold = 30s;
  p.position_ttl = 10min;
  p.rtt_ttl = 2min;
  return p;
}

NetworkPosition position_of(const NodeName& n, std::int64_t updated = kNow) {
  NetworkPosition p;
  p.node_id = *platform::crypto::hex_decode(n);
  p.updated_unix_ms = updated;
  return p;
}

// A measurement that has held steady for a minute, or never held.
RttEdge edge(std::int32_t rtt_ms, bool held, std::int64_t measured = kNow) {
  RttEdge e;
  e.rtt_us = rtt_ms * 1000;
  e.samples = 10;
  e.held_since_unix_ms = held ? kNow - 60'000 : 0;
  e.measured_unix_ms = measured;
  return e;
}

class ClusterTest : public ::testing::Test {
 protected:
  void add(char c, std::int64_t updated = kNow) { recs_.positions[node(c)] = position_of(node(c), updated); }
  void link(char a, char b, const RttEdge& ab, const RttEdge& ba) {
    recs_.rtt[{node(a), node(b)}] = ab;
    recs_.rtt[{node(b), node(a)}] = ba;
  }
  SharedView view(const ClusterParams& p = params()) { return derive(recs_, std::nullopt, seed_, kNow, p); }

  TopoRecords recs_;
  Seed seed_{7};
};

TEST_F(ClusterTest, CloseNeighboursOfOneNodeFormOneCluster) {
  for (const char c : {'a', 'b', 'c'}) add(c);
  link('b', 'c', edge(5, true), edge(6, true));
  link('a', 'c', edge(4, true), edge(4, true));
  const SharedView v = view();
  ASSERT_EQ(v.clusters.size(), 1U);
  EXPECT_EQ(v.clusters[0].members, (std::vector{node('a'), node('b'), node('c')}));
  ASSERT_EQ(v.clusters[0].witnesses.size(), 2U);
  EXPECT_EQ(v.clusters[0].witnesses[0], v.clusters[0].bridge);
  // The bridge is the lowest score, the same on every node holding these records.
  for (const NodeName& m : v.clusters[0].members)
    EXPECT_LE(bridge_score(seed_, v.clusters[0].bridge), bridge_score(seed_, m));
  EXPECT_EQ(v.separated(node('a'), node('b')), SeparationVerdict::SameCluster);
  EXPECT_EQ(v.separated(node('a'), node('a')), SeparationVerdict::SameCluster);
  EXPECT_EQ(v.separated(node('a'), node('f')), SeparationVerdict::Unproven);
}

TEST_F(ClusterTest, EachPairIsCloseFarOrNeither) {
  struct Case {
    const char* name;
    RttEdge ab, ba;
    bool close, far;
  };
  const Case cases[] = {
      {"10 and 25 ms", edge(10, true), edge(25, true), false, false},
      {"20 ms both, not held", edge(20, false), edge(20, false), false, true},
      {"18 ms both, held", edge(18, true), edge(18, true), true, false},
      {"18 ms both, one held", edge(18, true), edge(18, false), false, true},
      {"close but held too briefly",
       [] {
         auto e = edge(5, true);
         e.held_since_unix_ms = kNow - 10'000;
         return e;
       }(),
       edge(5, true), false, false},
      {"stale forward edge, fresh reverse", edge(30, false, kNow - 180'000), edge(30, false), false, false},
      {"fresh forward edge, stale reverse", edge(5, true), edge(5, true, kNow - 180'000), false, false},
  };
  for (const Case& c : cases) {
    recs_ = {};
    add('a');
    add('b');
    link('a', 'b', c.ab, c.ba);
    const SharedView v = view();
    EXPECT_EQ(v.clusters.size(), c.close ? 1U : 2U) << c.name;
    EXPECT_EQ(v.far.contains({node('a'), node('b')}), c.far) << c.name;
    const auto verdict =
        c.close ? SeparationVerdict::SameCluster : (c.far ? SeparationVerdict::Separated : SeparationVerdict::Unproven);
    EXPECT_EQ(v.separated(node('b'), node('a')), verdict) << c.name;
  }
  recs_ = {};
  add('a');
  add('b');
  recs_.rtt[{node('a'), node('b')}] = edge(5, true);  // no reverse edge: skipped
  EXPECT_EQ(view().clusters.size(), 2U);
}

TEST_F(ClusterTest, StaleAndFilteredNodesTakeNoPart) {
  add('a');
  add('b', kNow - 660'000);  // older than position_ttl
  add('c', kNow + 5'000);    // slightly in the future: fresh
  link('a', 'b', edge(5, true), edge(5, true));
  link('b', 'c', edge(5, true), edge(5, true));
  SharedView v = view();
  ASSERT_EQ(v.clusters.size(), 2U);
  EXPECT_FALSE(v.cluster_of.contains(node('b')));
  EXPECT_EQ(v.separated(node('a'), node('b')), SeparationVerdict::Unproven);
  EXPECT_EQ(v.clusters[1].members, std::vector{node('c')});

  const NodeFilter only_a = [](std::string_view n) { return n[0] == 'a'; };
  v = derive(recs_, only_a, seed_, kNow, params());
  ASSERT_EQ(v.clusters.size(), 1U);
  EXPECT_EQ(v.clusters[0].members, std::vector{node('a')});
}

TEST_F(ClusterTest, SeparationNeedsTheQuorumCappedByClusterSizes) {
  // Clusters {a} and {b, c}: at most two pairs between them.
  for (const char c : {'a', 'b', 'c'}) add(c);
  link('b', 'c', edge(3, true), edge(3, true));
  link('a', 'b', edge(40, false), edge(40, false));
  ClusterParams p = params();
  p.separation_quorum = 4;
  EXPECT_EQ(view(p).separated(node('a'), node('c')), SeparationVerdict::Unproven);  // one far pair of two
  link('a', 'c', edge(40, false), edge(41, false));
  const SharedView v = view(p);
  EXPECT_EQ(v.far.size(), 2U);
  EXPECT_EQ(v.separated(node('c'), node('a')), SeparationVerdict::Separated);
  p.separation_quorum = 0;
  EXPECT_EQ(view(p).separated(node('a'), node('b')), SeparationVerdict::Separated);
}

TEST_F(ClusterTest, ViewsDoNotDependOnInsertionOrder) {
  TopoRecords other;
  for (const char c : {'d', 'c', 'b', 'a'}) {
    add(c);
    other.positions[node(c)] = position_of(node(c));
  }
  link('c', 'd', edge(2, true), edge(2, true));
  link('a', 'b', edge(2, true), edge(2, true));
  link('b', 'd', edge(2, true), edge(2, true));
  for (auto it = recs_.rtt.rbegin(); it != recs_.rtt.rend(); ++it) other.rtt.insert(*it);
  const SharedView v = view();
  const SharedView w = derive(other, std::nullopt, seed_, kNow, params());
  ASSERT_EQ(v.clusters.size(), 1U);
  EXPECT_EQ(v.clusters, w.clusters);
  Seed other_seed{8};
  EXPECT_EQ(derive(recs_, std::nullopt, other_seed, kNow, params()).clusters[0].members, v.clusters[0].members);
}

std::vector<std::uint8_t> key_bytes(const std::string& text) { return {text.begin(), text.end()}; }

template <typename T>
std::vector<std::uint8_t> value_bytes(const T& v) {
  return *platform::serial::encode(records::xser(), v);
}

TEST(TopoRecordsTest, OnlyANodesOwnWellFormedRecordsAreTaken) {
  const NodeName a = node('a');
  const NodeName b = node('b');
  const std::string prefix = "topo/v1/";
  TopoRecords recs;
  auto insert = [&](const NodeName& author, const std::string& key, const std::vector<std::uint8_t>& value) {
    recs.insert_entry(author, key_bytes(key), value, kNow, 2s);
  };
  insert(a, prefix + a + "/position", value_bytes(position_of(a)));
  insert(a, prefix + a + "/rtt/" + b, value_bytes(edge(5, true, kNow + 2'000)));  // within the skew
  EXPECT_EQ(recs.positions.size(), 1U);
  EXPECT_EQ(recs.rtt.size(), 1U);
  EXPECT_EQ(recs.rejected, 0U);

  insert(a, "other/" + a, value_bytes(position_of(a)));                         // not a topology key
  insert(a, prefix + a + "/locality", value_bytes(records::LocalityRecord{}));  // read elsewhere
  EXPECT_EQ(recs.rejected, 0U);

  insert(b, prefix + a + "/position", value_bytes(position_of(a)));                // b writing a's position
  insert(a, prefix + a + "/position", value_bytes(position_of(b)));                // node id of another
  insert(a, prefix + a + "/position", value_bytes(position_of(a, kNow + 3'000)));  // future-dated
  insert(a, prefix + a + "/rtt/" + b, value_bytes(edge(5, true, kNow + 3'000)));
  insert(a, prefix + a + "/rtt/" + b, std::vector<std::uint8_t>(7, 0xFF));  // does not decode
  EXPECT_EQ(recs.rejected, 5U);
  EXPECT_EQ(recs.positions.at(a).updated_unix_ms, kNow);
  EXPECT_EQ(derive(recs, std::nullopt, Seed{}, kNow, params()).rejected, 5U);
}

TEST(OrderedTest, SmallerNameFirst) {
  EXPECT_EQ(ordered("b", "a"), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(ordered("ab", "a"), (std::pair<std::string, std::string>{"a", "ab"}));
}

}  // namespace
}  // namespace velid_transport_core::topology::cluster
