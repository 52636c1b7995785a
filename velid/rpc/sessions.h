// Sessions of SESSION-scoped services. Every session gets an instance of
// its own from the service's factory on its first call, kept until the
// session is closed, its connection ends or the service is withdrawn. A
// session id opens instances only while it is the newest id of its
// connection; a closed id never reopens there.
//
//   SessionStore store(1024);
//   auto inst = store.resolve_connection(conn, {"acme.Cart", 1}, 5, "alice", factory);
//   store.close_session(conn, 5, "alice");         // 1, or NotOwner
//   SessionError::limit_reached(1024).status();    // 8, not dispatched
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velid-transport-core/envelope/envelope.h"

namespace velid::rpc::server {
class ServiceDispatch;
}
namespace velid::rpc::foreign {
class ForeignSession;
}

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

using ServiceKey = std::pair<std::string, std::int32_t>;
// A native service object or a foreign session.
using SessionInstance =
    std::variant<std::shared_ptr<server::ServiceDispatch>, std::shared_ptr<foreign::ForeignSession>>;
using SessionFactory = std::function<std::expected<SessionInstance, SessionError>()>;

inline constexpr std::size_t kDefaultMaxSessions = 1024;

// Success for session id 0, else `Precondition` with the SHARED message.
std::optional<SessionError> check_shared(std::string_view service, std::int32_t session_id);

class SessionStore {
 public:
  explicit SessionStore(std::size_t max_sessions_per_connection = kDefaultMaxSessions)
      : max_(max_sessions_per_connection) {}

  std::expected<SessionInstance, SessionError> resolve_connection(std::uint64_t connection_id, const ServiceKey& key,
                                                                  std::int32_t session_id,
                                                                  const std::optional<std::string>& principal,
                                                                  const SessionFactory& factory);
  bool has_session(std::uint64_t connection_id, const ServiceKey& key, std::int32_t session_id) const;
  std::optional<SessionError> claim(std::uint64_t connection_id, const ServiceKey& key, std::int32_t session_id,
                                    const std::string& principal);
  std::expected<std::size_t, SessionError> close_session(std::uint64_t connection_id, std::int32_t session_id,
                                                         const std::optional<std::string>& principal);
  std::size_t close_connection(std::uint64_t connection_id);
  std::size_t drop_services(const std::vector<ServiceKey>& keys);
  std::size_t max_sessions_per_connection() const { return max_; }

 private:
  struct OpenSession {
    std::optional<std::string> owner;
    SessionInstance instance;
  };
  struct ConnectionSessions {
    std::map<std::pair<std::int32_t, ServiceKey>, OpenSession> sessions;
    std::int32_t highest = 0;
  };

  mutable std::mutex mu_;
  std::map<std::uint64_t, ConnectionSessions> connections_;
  std::size_t max_;
};

}  // namespace velid::rpc::sessions
