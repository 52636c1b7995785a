#include "velid-transport-core/topology/cluster/cluster.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "platform/crypto/blake3.h"
#include "platform/crypto/hex.h"
#include "velid-transport-core/topology/records/keys.h"

namespace velid_transport_core::topology::cluster {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// now - then in milliseconds, saturating: a record stamped far in the past
// is very old, never young by wrap-around.
std::int64_t age(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) return then < 0 ? kMax : kMin;
  return out;
}

// A disjoint-set forest whose roots are always the smallest index of their set.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  std::size_t find(std::size_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];  // path halving
      i = parent_[i];
    }
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a);
    const std::size_t rb = find(b);
    if (ra == rb) return;
    if (ra < rb) {
      parent_[rb] = ra;
    } else {
      parent_[ra] = rb;
    }
  }

 private:
  std::vector<std::size_t> parent_;
};

struct EdgeRules {
  std::int64_t now;
  const ClusterParams& params;
  bool fresh(const records::RttEdge& e) const { return age(now, e.measured_unix_ms) <= params.rtt_ttl.count(); }
  bool held(const records::RttEdge& e) const {
    return e.held_since_unix_ms != 0 && age(now, e.held_since_unix_ms) >= params.min_hold.count();
  }
};

CoreClusterView make_cluster(std::vector<NodeName> members, const Seed& seed, std::size_t witnesses) {
  std::vector<std::pair<std::array<std::uint8_t, 32>, const NodeName*>> scored;
  scored.reserve(members.size());
  for (const NodeName& m : members) scored.emplace_back(bridge_score(seed, m), &m);
  std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;  // big-endian unsigned: byte-wise
    return *x.second < *y.second;
  });
  CoreClusterView view;
  view.bridge = *scored.front().second;
  const std::size_t n = std::min(witnesses, scored.size());
  for (std::size_t i = 0; i < n; ++i) view.witnesses.push_back(*scored[i].second);
  view.members = std::move(members);
  return view;
}

}  // namespace

void TopoRecords::insert_entry(std::string_view author, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> value, std::int64_t now_ms,
                               std::chrono::milliseconds skew) {
  const auto parsed = records::parse_key(key);
  if (!parsed) return;
  const std::string& node = std::visit([](const auto& k) -> const std::string& { return k.node; }, *parsed);
  if (node != author) {
    ++rejected;
    return;
  }
  const std::int64_t limit = saturating_add(now_ms, skew.count());
  if (const auto* k = std::get_if<records::Rtt>(&*parsed)) {
    auto edge = records::decode_rtt_edge(value);
    if (!edge || edge->held_since_unix_ms > limit || edge->measured_unix_ms > limit) {
      ++rejected;
      return;
    }
    rtt[{k->node, k->peer}] = *edge;
  } else if (std::holds_alternative<records::Position>(*parsed)) {
    auto pos = records::decode_position(value);
    if (!pos || platform::crypto::hex_encode(pos->node_id) != node || pos->updated_unix_ms > limit) {
      ++rejected;
      return;
    }
    positions[node] = std::move(*pos);
  }
  // LAN edges and locality statements are read elsewhere.
}

SharedView derive(const TopoRecords& recs, const std::optional<NodeFilter>& filter, const Seed& seed,
                  std::int64_t now_ms, const ClusterParams& params) {
  std::vector<NodeName> members;  // the map keeps them sorted
  for (const auto& [name, pos] : recs.positions) {
    if (age(now_ms, pos.updated_unix_ms) > params.position_ttl.count()) continue;
    if (filter && *filter && !(*filter)(name)) continue;
    members.push_back(name);
  }
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i], i);

  SharedView view;
  const EdgeRules rules{now_ms, params};
  Forest forest(members.size());
  for (const auto& [pair, ab] : recs.rtt) {
    const auto& [a, b] = pair;
    if (!(a < b)) continue;
    const auto ia = index.find(a);
    const auto ib = index.find(b);
    if (ia == index.end() || ib == index.end()) continue;
    const auto rev = recs.rtt.find({b, a});
    if (rev == recs.rtt.end() || !rules.fresh(ab)) continue;
    const records::RttEdge& ba = rev->second;
    const bool close = rules.held(ab) && ab.rtt_us <= kRttThresholdUs && rules.fresh(ba) && rules.held(ba) &&
                       ba.rtt_us <= kRttThresholdUs;
    if (close) {
      forest.join(ia->second, ib->second);
    } else if (ab.rtt_us >= kRttThresholdUs && rules.fresh(ba) && ba.rtt_us >= kRttThresholdUs) {
      view.far.emplace(a, b);
    }
  }

  // Groups in the order of their roots, which are their smallest members.
  std::map<std::size_t, std::vector<NodeName>> groups;
  for (std::size_t i = 0; i < members.size(); ++i) groups[forest.find(i)].push_back(members[i]);
  for (auto& [root, group] : groups) {
    const std::size_t number = view.clusters.size();
    for (const NodeName& m : group) view.cluster_of.emplace(m, number);
    view.clusters.push_back(make_cluster(std::move(group), seed, params.witnesses));
  }
  view.rejected = recs.rejected;
  view.separation_quorum = params.separation_quorum;
  return view;
}

SeparationVerdict SharedView::separated(std::string_view a, std::string_view b) const {
  const auto ca = cluster_of.find(std::string(a));
  const auto cb = cluster_of.find(std::string(b));
  if (ca == cluster_of.end() || cb == cluster_of.end()) return SeparationVerdict::Unproven;
  if (ca->second == cb->second) return SeparationVerdict::SameCluster;
  if (far.empty()) return SeparationVerdict::Unproven;
  const auto& xs = clusters[ca->second].members;
  const auto& ys = clusters[cb->second].members;
  const std::uint64_t pairs = static_cast<std::uint64_t>(xs.size()) * ys.size();
  const std::uint64_t needed = std::min(separation_quorum, pairs);
  std::uint64_t found = 0;
  for (const NodeName& x : xs) {
    for (const NodeName& y : ys) {
      if (!far.contains(ordered(x, y))) continue;
      if (++found >= needed) return SeparationVerdict::Separated;
    }
  }
  return SeparationVerdict::Unproven;
}

std::array<std::uint8_t, 32> bridge_score(const Seed& seed, std::string_view node) {
  const auto id = platform::crypto::hex_decode(node);
  platform::crypto::Blake3Hasher h;
  h.update(seed);
  h.update(platform::crypto::as_bytes(kBridgeDomain));
  if (id) h.update(*id);
  return h.finalize();
}

std::pair<std::string, std::string> ordered(std::string_view x, std::string_view y) {
  if (x <= y) return {std::string(x), std::string(y)};
  return {std::string(y), std::string(x)};
}

}  // namespace velid_transport_core::topology::cluster
