#include "velid/rpc/peers.h"

#include <algorithm>
#include <utility>

namespace velid::rpc::peers {

using velid_transport_core::CoreClosedInfo;
using velid_transport_core::CoreClosedKind;

namespace {

constexpr std::string_view kRoleAttribute = "velid.role";

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> split_roles(std::string_view text) {
  std::vector<std::string> roles;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) roles.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(roles.begin(), roles.end());
  return roles;
}

PeerLedger::PeerLedger(auth::AttributeStore attributes)
    : events_(platform::runtime::broadcast::channel<PeerEvent>(kPeerEventCapacity).first),
      attributes_(std::move(attributes)) {}

void PeerLedger::opened(std::uint64_t /*conn_id*/, const std::string& peer, const std::string& alpn) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(peer); it != entries_.end()) {
    ++it->second.connections;
    return;
  }
  const auth::Resolved resolved = attributes_.resolve(peer);
  PeerIdentity identity{.peer_id = peer, .roles = {}, .sourced_by = std::nullopt};
  if (auto role = resolved.attributes.find(std::string(kRoleAttribute)); role != resolved.attributes.end()) {
    identity.roles = split_roles(role->second);
  }
  if (resolved.sourced) identity.sourced_by = peer;
  entries_.emplace(peer, Entry{.protocol = alpn, .identity = identity, .connections = 1});
  (void)events_.send(Joined{.peer_id = peer, .protocol = alpn, .identity = std::move(identity)});
}

LeaveReason PeerLedger::leave_reason(const std::string& peer, const CoreClosedInfo& info, bool drain_closed) const {
  switch (info.kind) {
    case CoreClosedKind::TimedOut: return LeaveReason::TimedOut;
    case CoreClosedKind::LocallyClosed:
      if (drain_closed) return LeaveReason::Drained;
      if (attributes_.has_source() && !attributes_.sourced(peer)) return LeaveReason::Revoked;
      return LeaveReason::Closed;
    case CoreClosedKind::ApplicationClosed:
      return info.code == velid_transport_core::reactor::kDrainCloseCode ? LeaveReason::Drained : LeaveReason::Closed;
    case CoreClosedKind::Other: break;
  }
  return LeaveReason::ConnectionError;
}

void PeerLedger::closed(std::uint64_t /*conn_id*/, const std::string& peer, const CoreClosedInfo& info,
                        bool drain_closed) {
  const LeaveReason reason = leave_reason(peer, info, drain_closed);
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return;
  if (--it->second.connections > 0) return;
  entries_.erase(it);
  (void)events_.send(Left{.peer_id = peer, .reason = reason});
}

std::optional<Entry> PeerLedger::entry(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velid::rpc::peers
