/*
 * Turns the node's peer measurements and the shared cluster view into RPC payloads. peers() and
 * peer() read the node directly, while clusters() and separated() go through shared_view(), which
 * picks the swarm and tells apart no swarm, a failed read and a usable view. The view is asked for
 * anew on each call and nothing is stored here.
 */
#include "velid/rpc/baseline/topology.h"

#include <limits>

namespace velid::rpc::baseline {

namespace {

// Values beyond the signed field's range travel as its maximum.
template <typename To, typename From>
To clamp_to(From v) {
  // The limit is compared as an unsigned value. A loss_ppm of 4294967295 exceeds 2147483647 and is
  // sent as 2147483647, where a bare cast would give -1.
  if (v > static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

}  // namespace

PeerView to_peer_view(const velid_transport_core::topology::CorePeerView& core) {
  PeerView v;
  v.node_id = core.node_id;
  v.level = static_cast<std::int32_t>(static_cast<std::uint8_t>(core.level));
  v.level_reason = core.level_reason;
  // A missing measurement becomes 0, which the receiver cannot tell from a measured 0.
  v.rtt_us = clamp_to<std::int64_t>(core.rtt_us.value_or(0));
  v.jitter_us = clamp_to<std::int64_t>(core.jitter_us.value_or(0));
  v.loss_ppm = clamp_to<std::int32_t>(core.loss_ppm);
  v.throughput_bps = clamp_to<std::int64_t>(core.throughput_bps);
  v.cwnd_ceiling_bps = clamp_to<std::int64_t>(core.cwnd_ceiling_bps);
  v.direct = core.direct;
  v.relay_url = core.relay_url.value_or("");
  v.congestion_events = clamp_to<std::int64_t>(core.congestion_events);
  v.samples = clamp_to<std::int64_t>(core.samples);
  v.confidence_ppm = clamp_to<std::int32_t>(core.confidence_ppm);
  v.last_measured_unix_ms = clamp_to<std::int64_t>(core.last_measured_unix_ms);
  v.is_connected = core.is_connected;
  return v;
}

Answer<PeerList> LiveTopology::peers() const {
  PeerList out;
  for (const auto& view : node_.peer_views()) out.peers.push_back(to_peer_view(view));
  co_return out;
}

Answer<PeerList> LiveTopology::peer(PeerQuery query) const {
  PeerList out;
  // An unknown peer gives an empty list, not an error.
  if (auto view = node_.peer_view(query.node_id)) out.peers.push_back(to_peer_view(*view));
  co_return out;
}

platform::runtime::Task<std::optional<LiveTopology::SwarmView>> LiveTopology::shared_view() const {
  if (swarm_) co_return co_await swarm_->view();
  // Looked up per call, so a swarm attached after construction is picked up.
  auto attached = node_.topology_swarm();
  if (!attached) co_return std::nullopt;
  auto view = co_await velid_transport_core::topology::shared::CoreTopoSwarm::view(std::move(attached));
  if (!view) co_return SwarmView(std::unexpected(view.error().message()));
  co_return SwarmView(std::move(*view));
}

Answer<ClusterList> LiveTopology::clusters() const {
  auto view = co_await shared_view();
  if (!view) co_return ClusterList{};
  // The outer optional says whether there is a swarm, the inner expected whether its view could be
  // read.
  if (!*view) co_return std::unexpected(error::Error::transport(std::move(*view).error()));
  const auto& shared = **view;
  ClusterList out;
  out.clusters.reserve(shared->clusters.size());
  for (const auto& c : shared->clusters) out.clusters.push_back(ClusterView{c.members, c.bridge, c.witnesses});
  co_return out;
}

Answer<SeparatedVerdict> LiveTopology::separated(SeparatedQuery query) const {
  auto view = co_await shared_view();
  if (!view) co_return SeparatedVerdict{};
  if (!*view) co_return std::unexpected(error::Error::transport(std::move(*view).error()));
  co_return SeparatedVerdict{static_cast<std::int32_t>((**view)->separated(query.node_a, query.node_b))};
}

}  // namespace velid::rpc::baseline
