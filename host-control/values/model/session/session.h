// Session-model vocabulary: why a session ended, what it may do, what it
// subscribes to, and the actor's record of one admitted session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-control/ids/ids.h"
#include "host-control/values/model/resources/resources.h"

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

// A token bucket: `tokens` refill at `rate` per second up to `burst`.
struct TokenBucket {
  double tokens = 0.0;
  std::uint64_t refilled_at = 0;  // microseconds
  double rate = 0.0;
  double burst = 0.0;

  // The level at `now` (an earlier `now` refills nothing).
  double level_at(std::uint64_t now) const noexcept;
  // Refills to `now`, then takes one token when there is one.
  bool draw(std::uint64_t now) noexcept;
};

// One applied egress lane of a session.
struct LaneBinding {
  ids::EgressLaneEpoch lane_epoch;
  ids::Generation generation;
  friend bool operator==(const LaneBinding&, const LaneBinding&) = default;
};

using DeliveryTarget = std::vector<std::pair<ids::StreamId, ids::Generation>>;

struct ReconcileLane {
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  friend bool operator==(const ReconcileLane&, const ReconcileLane&) = default;
};

// The egress reconcile in flight for a session.
struct PendingReconcile {
  DeliveryTarget target;
  std::vector<ReconcileLane> lanes;
  ids::EffectId effect;
  ids::SubscriptionGeneration generation;
};

// A delivery change queued behind the reconcile in flight.
struct DirtyDesired {
  std::optional<ids::SubscriptionGeneration> generation;  // none: a re-derivation queued it
  std::optional<resources::EffectRegistration> slot;      // an optional registration it holds
  DeliveryTarget target;
};

// A subscription waiting for its reconcile to settle.
struct PendingSubscription {
  std::optional<ids::ReplyTarget> reply;
  ids::ClientOperationId op;
  std::vector<ids::StreamId> sids;
  ids::SubscriptionGeneration generation;
  ids::DeadlineId deadline;
};

// The native capture start-up an admission carried.
struct NativeStartup {
  std::uint64_t reservation = 0;
  std::uint32_t initial_bps = 0;
  friend bool operator==(const NativeStartup&, const NativeStartup&) = default;
};

// The actor's record of one session. The admission, lifecycle, control and
// delivery reducers own and extend their parts.
struct SessionRecord {
  SessionPhase phase = SessionPhase::Activating;
  // Activating: the admission's reply, owed until the session is activated.
  std::optional<ids::ReplyTarget> admission_reply;
  // Terminating: whether the root task was joined, and why the session ended.
  bool root_joined = false;
  std::optional<SessionEndCause> end_cause;
  bool visible = true;
  ids::SessionTaskLease task;
  ids::AuthorizationIncarnation incarnation;
  ids::AuthorizationRevision authorization_revision;
  std::string principal;
  PermissionSet permissions;
  resources::SessionSlotPermit slot;
  std::optional<NativeStartup> native_startup;
  SubscriptionMode subscription;
  // Streams the viewer reported not visible, with the generation it saw.
  std::map<ids::StreamId, ids::Generation> hidden_streams;
  std::optional<ids::StreamId> focus;

  // Capability latch and the token bucket it shares with subscriptions.
  std::uint32_t advertised_max_streams = 1;
  std::uint32_t peak_max_streams = 1;
  bool wire_multistream_latched = false;
  std::uint64_t caps_seen_at = 0;
  TokenBucket caps{4.0, 0, 2.0, 4.0};
  TokenBucket focus_bucket{20.0, 0, 10.0, 20.0};

  // The delivery cursor.
  std::optional<PendingSubscription> pending_subscription;
  std::optional<DirtyDesired> dirty_delivery;
  std::optional<PendingReconcile> in_flight_reconcile;
  std::optional<ids::SubscriptionGeneration> applied_generation;
  std::set<ids::StreamId> egress_admission;
  // The admitted streams the last admission withheld.
  std::vector<ids::StreamId> egress_withheld;
  std::map<ids::StreamId, LaneBinding> lanes;

  bool is_terminating() const noexcept { return phase == SessionPhase::Terminating; }
  bool is_live() const noexcept { return phase == SessionPhase::Live; }
};

}  // namespace tavric_host_control::model::session
