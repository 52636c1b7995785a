// Clusters of the swarm, derived by every node on its own from the records
// of the topology document: which nodes are close to each other, one bridge
// and a few witnesses per cluster, and which pairs were measured far apart.
// The result depends only on the records, the seed, the parameters and the
// time given, so nodes holding the same records agree on every cluster and
// bridge.
//
//   TopoRecords recs;
//   for (auto& e : entries) recs.insert_entry(e.author_hex, e.key, e.value, now_ms, skew);
//   auto view = std::make_shared<const SharedView>(derive(recs, std::nullopt, seed, now_ms, params));
//   if (view->separated(a, b) == SeparationVerdict::Separated) ...
//
// A node speaks only for itself: an entry whose key names another node than
// its author, one that does not decode and one dated past now + skew are
// counted in `rejected` and skipped. Keys outside the topology scheme are
// passed over without a count.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-transport-core/topology/records/records.h"

namespace velid_transport_core::topology::cluster {

using NodeName = std::string;  // 64 lower-case hex characters
using Seed = std::array<std::uint8_t, 32>;

// Round trips at or under this are close, at or over it far.
inline constexpr std::int32_t kRttThresholdUs = 18'000;
inline constexpr std::string_view kBridgeDomain = "velid.topo.bridge.v1";

struct TopoRecords {
  std::map<NodeName, records::NetworkPosition> positions;
  std::map<std::pair<NodeName, NodeName>, records::RttEdge> rtt;  // (node, peer)
  std::uint64_t rejected = 0;

  void insert_entry(std::string_view author, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                    std::int64_t now_ms, std::chrono::milliseconds skew);
};

struct ClusterParams {
  std::uint64_t separation_quorum = 1;
  std::size_t witnesses = 3;
  std::chrono::milliseconds min_hold{0};
  std::chrono::milliseconds position_ttl{0};
  std::chrono::milliseconds rtt_ttl{0};
};

struct CoreClusterView {
  std::vector<NodeName> members;  // sorted
  NodeName bridge;
  std::vector<NodeName> witnesses;  // in bridge-score order, the bridge first
  friend bool operator==(const CoreClusterView&, const CoreClusterView&) = default;
};

// The number the topology service sends unchanged.
enum class SeparationVerdict : std::uint8_t { Unproven = 0, SameCluster = 1, Separated = 2 };

struct SharedView {
  std::vector<CoreClusterView> clusters;
  std::map<NodeName, std::size_t> cluster_of;
  std::set<std::pair<NodeName, NodeName>> far;  // smaller name first
  std::uint64_t rejected = 0;
  std::uint64_t separation_quorum = 0;

  // Same cluster, separated by at least min(quorum, |A| x |B|) far pairs
  // (one at least), or unproven (also for a node that is no member).
  SeparationVerdict separated(std::string_view a, std::string_view b) const;
};

using NodeFilter = std::function<bool(std::string_view)>;

SharedView derive(const TopoRecords& recs, const std::optional<NodeFilter>& filter, const Seed& seed,
                  std::int64_t now_ms, const ClusterParams& params);

// BLAKE3 of the seed, "velid.topo.bridge.v1" and the node's 32 id bytes;
// `node` must be a valid node name.
std::array<std::uint8_t, 32> bridge_score(const Seed& seed, std::string_view node);

// The two names with the byte-wise smaller first.
std::pair<std::string, std::string> ordered(std::string_view x, std::string_view y);

}  // namespace velid_transport_core::topology::cluster
