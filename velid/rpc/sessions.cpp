#include "velid/rpc/sessions.h"

#include <fmt/format.h>

namespace velid::rpc::sessions {

RpcStatus SessionError::status() const {
  switch (kind) {
    case Kind::Precondition:
      return RpcStatus::error(9, message);
    case Kind::Closed:
      return RpcStatus::error(5, message);
    case Kind::LimitReached:
      return RpcStatus::not_dispatched(8, message);
    case Kind::NotOwner:
      return RpcStatus::error(7, message);
  }
  return RpcStatus::error(2, message);
}

SessionError SessionError::session_required(std::string_view service) {
  return {Kind::Precondition, fmt::format("service '{}' is SESSION-scoped; call must carry a non-zero sessionId", service)};
}

SessionError SessionError::shared_with_session(std::string_view service, std::int32_t session_id) {
  return {Kind::Precondition, fmt::format("service '{}' is SHARED but call carried sessionId={}", service, session_id)};
}

SessionError SessionError::closed(std::int32_t session_id) {
  return {Kind::Closed, fmt::format("session {} was previously opened on this connection and is now closed", session_id)};
}

SessionError SessionError::limit_reached(std::size_t limit) {
  return {Kind::LimitReached, fmt::format("session limit reached (max_sessions_per_connection={})", limit)};
}

SessionError SessionError::not_owner(std::int32_t session_id) {
  return {Kind::NotOwner, fmt::format("session {} belongs to another principal on this connection", session_id)};
}

}  // namespace velid::rpc::sessions
