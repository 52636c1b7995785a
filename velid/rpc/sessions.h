// Sessions of SESSION-scoped services: the error kinds a session step gives
// and the status each answers with.
//
//   auto e = sessions::SessionError::limit_reached(1024);
//   e.status();   // 8, "session limit reached (max_sessions_per_connection=1024)", not dispatched
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velid-transport-core/envelope/envelope.h"

namespace velid::rpc::sessions {

using velid_transport_core::envelope::RpcStatus;

struct SessionError {
  enum class Kind : std::uint8_t { Precondition, Closed, LimitReached, NotOwner };
  Kind kind = Kind::Precondition;
  std::string message;

  // Precondition 9, Closed 5, LimitReached 8 (not dispatched), NotOwner 7.
  RpcStatus status() const;

  static SessionError session_required(std::string_view service);
  static SessionError shared_with_session(std::string_view service, std::int32_t session_id);
  static SessionError closed(std::int32_t session_id);
  static SessionError limit_reached(std::size_t limit);
  static SessionError not_owner(std::int32_t session_id);
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

}  // namespace velid::rpc::sessions
