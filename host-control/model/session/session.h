// Session-model vocabulary: why a session ended, what it may do, what it
// subscribes to, and the actor's record of one admitted session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host-control/ids/ids.h"

namespace tavric_host_control::model::session {

enum class SessionRootEndReason : std::uint8_t { ControlEnded, MediaEnded, SupervisorLost };
enum class AuthorizationEndReason : std::uint8_t {
  Expired,
  GrantRevoked,
  GrantReissued,
  PermissionChanged,
  Quarantined
};

std::string_view name_of(SessionRootEndReason reason) noexcept;
std::string_view name_of(AuthorizationEndReason reason) noexcept;
// A bare AuthorizationEndReason serialises as its name in a JSON string.
std::string to_json(AuthorizationEndReason reason);

class SessionEndCause {
 public:
  enum class Kind : std::uint8_t { TransportEnded, SessionRoot, Logout, Authorization, HostShutdown, Abusive };

  static constexpr SessionEndCause transport_ended() noexcept { return SessionEndCause(Kind::TransportEnded); }
  static constexpr SessionEndCause session_root(SessionRootEndReason reason) noexcept {
    SessionEndCause cause(Kind::SessionRoot);
    cause.root_ = reason;
    return cause;
  }
  static constexpr SessionEndCause logout() noexcept { return SessionEndCause(Kind::Logout); }
  static constexpr SessionEndCause authorization(AuthorizationEndReason reason) noexcept {
    SessionEndCause cause(Kind::Authorization);
    cause.authorization_ = reason;
    return cause;
  }
  static constexpr SessionEndCause host_shutdown() noexcept { return SessionEndCause(Kind::HostShutdown); }
  static constexpr SessionEndCause abusive() noexcept { return SessionEndCause(Kind::Abusive); }

  constexpr Kind kind() const noexcept { return kind_; }
  // Meaningful only for the kinds that carry them.
  constexpr SessionRootEndReason root_reason() const noexcept { return root_; }
  constexpr AuthorizationEndReason authorization_reason() const noexcept { return authorization_; }

  // "Logout", or {"SessionRoot":"MediaEnded"} for the kinds with a reason.
  std::string to_json() const;
  // "Logout", or "SessionRoot(MediaEnded)".
  std::string diagnostic() const;

  friend bool operator==(const SessionEndCause& a, const SessionEndCause& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Kind::SessionRoot) return a.root_ == b.root_;
    if (a.kind_ == Kind::Authorization) return a.authorization_ == b.authorization_;
    return true;
  }
  friend std::ostream& operator<<(std::ostream& out, const SessionEndCause& cause) { return out << cause.diagnostic(); }

 private:
  constexpr explicit SessionEndCause(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  SessionRootEndReason root_ = SessionRootEndReason::ControlEnded;
  AuthorizationEndReason authorization_ = AuthorizationEndReason::Expired;
};

std::string_view name_of(SessionEndCause::Kind kind) noexcept;

struct PermissionSet {
  bool may_receive_media = false;
  bool may_act = false;
  bool may_enumerate_catalog = false;
  bool may_claim_control = false;
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};
std::ostream& operator<<(std::ostream& out, const PermissionSet& permissions);

struct SubscriptionMode {
  enum class Kind : std::uint8_t { All, Secondaries, Explicit };
  Kind kind = Kind::All;
  std::vector<ids::StreamId> explicit_sids;  // only for Explicit

  static SubscriptionMode all() { return {Kind::All, {}}; }
  static SubscriptionMode secondaries() { return {Kind::Secondaries, {}}; }
  static SubscriptionMode of(std::vector<ids::StreamId> sids) { return {Kind::Explicit, std::move(sids)}; }
  friend bool operator==(const SubscriptionMode&, const SubscriptionMode&) = default;
};

// Where a session is in its life: admitted and waiting for its root,
// serving, or ending (the root may or may not have been joined yet).
enum class SessionPhase : std::uint8_t { Activating, Live, Terminating };

// The actor's record of one session. The admission, lifecycle, control and
// delivery reducers own and extend their parts; these are the parts the
// pipeline and the structural row removal read.
struct SessionRecord {
  SessionPhase phase = SessionPhase::Activating;
  bool root_joined = false;
  bool visible = true;
  ids::SessionTaskLease task;
  ids::AuthorizationIncarnation incarnation;
  PermissionSet permissions;
  SubscriptionMode subscription;
  // Streams the viewer reported not visible, with the generation it saw.
  std::map<ids::StreamId, ids::Generation> hidden_streams;
  std::optional<ids::StreamId> focus;
  // The egress reconcile this session is waiting for, if any.
  std::optional<ids::EffectId> inflight_delivery_reconcile;

  bool is_terminating() const noexcept { return phase == SessionPhase::Terminating; }
  bool is_live() const noexcept { return phase == SessionPhase::Live; }
};

}  // namespace tavric_host_control::model::session
