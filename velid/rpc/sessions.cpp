/*
 * Keeps, for each connection, its open sessions keyed by session id and service, plus the highest
 * id opened or closed there. A call resolves its instance by that pair, creating it when allowed,
 * and owner checks guard reuse, claiming and closing. One mutex covers the whole store. The
 * removing methods move instances out while holding it and let them go after it is released, so an
 * instance's destructor cannot block other callers or re-enter a held lock.
 */
#include "velid/rpc/sessions.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log/log.h"
#include "velid/rpc/foreign/service.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::sessions {

RpcStatus SessionError::status() const {
  switch (kind) {
    case Kind::Precondition: return RpcStatus::error(9, message);
    case Kind::Closed: return RpcStatus::error(5, message);
    case Kind::LimitReached: return RpcStatus::not_dispatched(8, message);
    case Kind::NotOwner: return RpcStatus::error(7, message);
  }
  // Reached only if kind holds a value outside its enumerators, since each of the four returns
  // above.
  return RpcStatus::error(2, message);
}

SessionError SessionError::session_required(std::string_view service) {
  return {Kind::Precondition,
          fmt::format("service '{}' is SESSION-scoped; call must carry a non-zero sessionId", service)};
}

SessionError SessionError::shared_with_session(std::string_view service, std::int32_t session_id) {
  return {Kind::Precondition, fmt::format("service '{}' is SHARED but call carried sessionId={}", service, session_id)};
}

SessionError SessionError::closed(std::int32_t session_id) {
  return {Kind::Closed,
          fmt::format("session {} was previously opened on this connection and is now closed", session_id)};
}

SessionError SessionError::limit_reached(std::size_t limit) {
  return {Kind::LimitReached, fmt::format("session limit reached (max_sessions_per_connection={})", limit)};
}

SessionError SessionError::not_owner(std::int32_t session_id) {
  return {Kind::NotOwner, fmt::format("session {} belongs to another principal on this connection", session_id)};
}

namespace {

constexpr std::string_view kSessionTarget = "velid::rpc::session";

// An owner-less session takes the principal; another owner refuses it.
bool owner_allows(std::optional<std::string>& owner, const std::string& principal, bool adopt) {
  if (!owner) {
    // With adopt false an owner-less session is allowed but stays owner-less, which close_session
    // relies on. resolve_connection and claim pass true, so the first principal they see becomes
    // the owner.
    if (adopt) owner = principal;
    return true;
  }
  return *owner == principal;
}

}  // namespace

std::optional<SessionError> check_shared(std::string_view service, std::int32_t session_id) {
  if (session_id == 0) return std::nullopt;
  return SessionError::shared_with_session(service, session_id);
}

// The lookup comes before the id check, so an open session keeps working after higher ids were
// opened. Only a miss is compared with highest: at 6, a new pair with id 6 is Closed and 7 may
// open. Since highest starts at 0 and never falls, zero and negative ids cannot open.
std::expected<SessionInstance, SessionError> SessionStore::resolve_connection(
    std::uint64_t connection_id, const ServiceKey& key, std::int32_t session_id,
    const std::optional<std::string>& principal, const SessionFactory& factory) {
  std::lock_guard lock(mu_);
  ConnectionSessions& conn = connections_[connection_id];
  const auto id = std::make_pair(session_id, key);
  if (auto it = conn.sessions.find(id); it != conn.sessions.end()) {
    if (principal && !owner_allows(it->second.owner, *principal, true))
      return std::unexpected(SessionError::not_owner(session_id));
    return it->second.instance;
  }
  if (session_id <= conn.highest) return std::unexpected(SessionError::closed(session_id));
  // Counts open pairs of id and service, so two services under different ids take two places.
  if (conn.sessions.size() >= max_) return std::unexpected(SessionError::limit_reached(max_));
  // Runs with mu_ held, so the factory must not call back into this store. highest moves only
  // after it succeeds, so a failed factory leaves the id free for another try.
  auto made = factory();
  if (!made) return std::unexpected(std::move(made.error()));
  conn.highest = session_id;
  // The map gets a copy and the caller the original; both point to the same object.
  conn.sessions.emplace(id, OpenSession{principal, *made});
  TAVRIC_DEBUG(kSessionTarget, "session opened", {"connection_id", connection_id}, {"session_id", session_id},
               {"service", key.first}, {"version", key.second}, {"active", conn.sessions.size()});
  return std::move(*made);
}

bool SessionStore::has_session(std::uint64_t connection_id, const ServiceKey& key, std::int32_t session_id) const {
  std::lock_guard lock(mu_);
  auto c = connections_.find(connection_id);
  return c != connections_.end() && c->second.sessions.contains(std::make_pair(session_id, key));
}

// An unknown connection or session gives nullopt just like a successful claim, so the result does
// not show that the session exists.
std::optional<SessionError> SessionStore::claim(std::uint64_t connection_id, const ServiceKey& key,
                                                std::int32_t session_id, const std::string& principal) {
  std::lock_guard lock(mu_);
  auto c = connections_.find(connection_id);
  if (c == connections_.end()) return std::nullopt;
  auto it = c->second.sessions.find(std::make_pair(session_id, key));
  if (it == c->second.sessions.end()) return std::nullopt;
  if (!owner_allows(it->second.owner, principal, true)) return SessionError::not_owner(session_id);
  return std::nullopt;
}

// Closes the sessions of all services under one id. The first loop only checks owners and collects
// keys, so a single refusal returns before anything is erased or highest moves.
std::expected<std::size_t, SessionError> SessionStore::close_session(std::uint64_t connection_id,
                                                                     std::int32_t session_id,
                                                                     const std::optional<std::string>& principal) {
  std::vector<SessionInstance> released;
  {
    std::lock_guard lock(mu_);
    auto c = connections_.find(connection_id);
    if (c == connections_.end()) return 0;
    ConnectionSessions& conn = c->second;
    const std::string closer = principal.value_or("");
    std::vector<std::pair<std::int32_t, ServiceKey>> keys;
    for (auto& [id, open] : conn.sessions) {
      if (id.first != session_id) continue;
      if (!owner_allows(open.owner, closer, false)) return std::unexpected(SessionError::not_owner(session_id));
      keys.push_back(id);
    }
    // Raised even when nothing matched: closing an unused 7 also blocks new sessions with 7 or
    // lower. The max keeps highest in place when an older id is closed.
    conn.highest = std::max(conn.highest, session_id);
    for (const auto& k : keys) {
      released.push_back(std::move(conn.sessions.at(k).instance));
      conn.sessions.erase(k);
    }
  }
  TAVRIC_DEBUG(kSessionTarget, "session closed", {"connection_id", connection_id}, {"session_id", session_id},
               {"closed", released.size()});
  return released.size();
}

// Removes the whole entry including highest, so the same connection id would start again from 0.
std::size_t SessionStore::close_connection(std::uint64_t connection_id) {
  ConnectionSessions removed;
  {
    std::lock_guard lock(mu_);
    auto c = connections_.find(connection_id);
    if (c == connections_.end()) return 0;
    removed = std::move(c->second);
    connections_.erase(c);
  }
  const std::size_t n = removed.sessions.size();
  removed.sessions.clear();  // instances go outside the lock
  if (n > 0) {
    TAVRIC_DEBUG(kSessionTarget, "sessions reaped with their connection", {"connection_id", connection_id},
                 {"reaped", n});
  }
  return n;
}

// Matches name and version exactly, on every connection and without an owner check. highest is
// left alone, so a dropped session's id cannot open again on its connection.
std::size_t SessionStore::drop_services(const std::vector<ServiceKey>& keys) {
  if (keys.empty()) return 0;
  std::vector<SessionInstance> released;
  {
    std::lock_guard lock(mu_);
    for (auto& [conn_id, conn] : connections_) {
      for (auto it = conn.sessions.begin(); it != conn.sessions.end();) {
        if (std::find(keys.begin(), keys.end(), it->first.second) != keys.end()) {
          released.push_back(std::move(it->second.instance));
          it = conn.sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  return released.size();
}

}  // namespace velid::rpc::sessions
