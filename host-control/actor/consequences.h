// What follows a committed change: the streams each session receives, its
// egress lanes and reconciles, the controller's input fence, and the
// workspace, status and quality publications.
//
// Three delivery sets are derived, wide to narrow: the host's deliverable
// streams, a session's logical effective list (what its subscription mode
// selects) and its effective target (what the egress carries once the
// secure-desktop and single-stream rules apply). A reducer fills a
// ConsequenceSet while it commits and ends with `apply`, which runs the
// follow-ups in a fixed order. Before mutating anything a reducer sizes the
// identifiers those follow-ups may mint (`apply_demand`) and refuses the
// whole transition when an allocator could run out (`IdentityDemand::admit`),
// so `apply` never half-applies.
//
//   ConsequenceSet set;
//   set.rederive_delivery = true;
//   set.publish_status = true;
//   consequences::apply(state, set, reserved, decision);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/actor/arm.h"
#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host_control::actor::consequences {

using model::host::AimableSet;
using model::host::HostState;
using model::session::DeliveryTarget;
using model::session::SessionRecord;
using model::session::SubscriptionMode;

// Microseconds a control transfer may take before it is abandoned.
inline constexpr std::uint64_t kTransferDeadlineMicros = 3'000'000;

// Whether `now` leaves room for a deadline `after` microseconds later.
bool admits_deadline(ids::Timestamp now, std::uint64_t after = kTransferDeadlineMicros) noexcept;

// ---- delivery derivation ---------------------------------------------------------

bool deliverable(const model::stream::StreamPhase& phase) noexcept;
std::vector<ids::StreamId> deliverable_sids(const HostState& state);

std::vector<ids::StreamId> logical_effective_from(const std::vector<ids::StreamId>& deliverable, bool may_receive_media,
                                                  std::uint32_t max_streams, const SubscriptionMode& mode);
std::vector<ids::StreamId> logical_effective(const HostState& state, const SessionRecord& session,
                                             const SubscriptionMode& mode);

std::vector<ids::StreamId> effective_target_from(const std::vector<ids::StreamId>& deliverable, bool secure,
                                                 bool may_receive_media, std::uint32_t max_streams,
                                                 bool multistream_latched, const SubscriptionMode& mode);
DeliveryTarget effective_target(const HostState& state, const SessionRecord& session);

enum class DeliveryChange : std::uint8_t { None = 0, InFlight = 1, Differs = 2 };
DeliveryChange delivery_change(const SessionRecord& session, const DeliveryTarget& target);

// Stream to (generation, lane epoch): the lanes a session's egress may carry.
using EgressAdmission = std::map<ids::StreamId, std::pair<ids::Generation, ids::EgressLaneEpoch>>;
enum class AdmissionVerdict : std::uint8_t { Queue = 0, Dispatch = 1, MissingEpoch = 2 };
struct AdmissionResult {
  AdmissionVerdict verdict = AdmissionVerdict::Dispatch;
  EgressAdmission admission;
};
AdmissionResult egress_admission_for_target(const HostState& state, ids::SessionId session,
                                            const DeliveryTarget& target, const ReservedRegistrations& reserved);
void advance_egress_admission(HostState& state, ids::SessionId session, const EgressAdmission& admission,
                              outcome::Decision& decision);
// Sends the target to the egress port: in `slot` when given, else in a
// reserved lifecycle registration.
void dispatch_reconcile(HostState& state, ids::SessionId session, const DeliveryTarget& target,
                        std::optional<ids::SubscriptionGeneration> generation,
                        std::optional<model::resources::EffectRegistration> slot, ReservedRegistrations& reserved,
                        outcome::Decision& decision);
// True when it settled the session's in-flight reconcile.
bool reconcile_settled(HostState& state, const effect::completion::ForwardersReconciled& done,
                       ReservedRegistrations& reserved, outcome::Decision& decision);
void rederive_session_delivery(HostState& state, ids::SessionId session, ReservedRegistrations& reserved,
                               outcome::Decision& decision);
void rederive_all_delivery(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision);
// Every (session, stream) a commit may need a lane epoch for.
EgressGrowth egress_growth_upper(const HostState& state);

// ---- input fence ---------------------------------------------------------------

// The prospective facts the aimable set is computed from.
struct AimableFacts {
  bool secure = false;
  bool primary_capture = false;
  std::optional<SubscriptionMode> controller_mode;  // overrides the controller's subscription
};
AimableSet aimable_set(const HostState& state);
AimableSet aimable_set_with(const HostState& state, const AimableFacts& facts);

std::vector<ids::StreamId> sids_of(const AimableSet& set);

// Installs the fence and records it for the runtime's input apply fence.
model::host::GrantStage advance_fence_with(HostState& state, ids::InputRouteRevision revision,
                                           ids::AuthorityEpoch epoch, std::optional<ids::SessionId> controller,
                                           AimableSet aimable, outcome::Decision& decision);
model::host::GrantStage advance_fence(HostState& state, ids::InputRouteRevision revision, ids::AuthorityEpoch epoch,
                                      std::optional<ids::SessionId> controller, outcome::Decision& decision);
void adopt_fence(HostState& state, const model::host::GrantStage& grant, outcome::Decision& decision);

// ---- publications and apply --------------------------------------------------------

struct ConsequenceSet {
  std::vector<std::pair<ids::StreamId, ids::Generation>> retired_routes;
  bool rederive_delivery = false;
  bool advance_fence = false;
  bool publish_workspace = false;
  bool publish_status = false;
};

void apply(HostState& state, const ConsequenceSet& set, ReservedRegistrations& reserved, outcome::Decision& decision);
// Rows that stopped being live moved the input fence, every session's
// delivery and the workspace list: marks those follow-ups when routes retired.
void follow_retired_routes(ConsequenceSet& set) noexcept;
void publish_status(const HostState& state, outcome::Decision& decision);
void republish_quality(HostState& state, ids::SessionId session, ids::AuthorityEpoch epoch,
                       ReservedRegistrations& reserved, outcome::Decision& decision);

// Lifecycle slots for `extra` effects plus one per Live session plus one.
effect::EffectSlotRequest size_upper(const HostState& state, std::uint32_t extra);
std::uint32_t live_sessions(const HostState& state);

// ---- identity demand ---------------------------------------------------------------

struct IdentityDemand {
  std::uint64_t effect_ids = 0;
  std::uint64_t route_revisions = 0;
  std::uint64_t subscription_generations = 0;
  std::uint64_t workspace_revisions = 0;
  std::uint64_t quality_revisions = 0;

  IdentityDemand& operator+=(const IdentityDemand& other) noexcept;
  // Whether every counter can mint its count; the first that cannot makes
  // the decision fatal with its name.
  bool admit(const HostState& state, outcome::Decision& decision) const;
  friend bool operator==(const IdentityDemand&, const IdentityDemand&) = default;
};

// A change described before it is made.
struct Prospect {
  std::uint64_t base_effects = 0;
  std::optional<ids::SessionId> excluded_session;
  std::optional<ids::SessionId> admitted_session;
  std::optional<std::pair<ids::SessionId, std::uint32_t>> cap_change;
  std::optional<std::pair<ids::SessionId, bool>> latch_change;
  std::optional<std::pair<ids::SessionId, SubscriptionMode>> mode_change;
  std::vector<ids::StreamId> departing;
  std::vector<std::pair<ids::StreamId, ids::Generation>> arriving;
  std::vector<ids::StreamId> unaimed;
  std::vector<std::pair<ids::StreamId, ids::Generation>> aimed;
  bool fence_suppressed = false;
  bool fence_forced = false;
  bool rederive = false;
  bool workspace = false;
  bool primary_capture = false;
  std::optional<bool> secure;
  std::optional<bool> primary;

  static Prospect for_row_change(const model::stream::StreamRecord& row, bool deliverable_after, bool aimable_after,
                                 ids::Generation generation, bool secure);
};
IdentityDemand apply_demand(const HostState& state, const Prospect& prospect);

}  // namespace tavric_host_control::actor::consequences
