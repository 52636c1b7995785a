// Effects the reducers issue, the completions their tasks post back, and the
// bindings and owners that tie a completion or a failure to what caused it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/command.h"
#include "host-control/ids/ids.h"
#include "host-control/values/model/resources/resources.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::effect {

using model::stream::ChainActivity;
using model::stream::FailureReason;
using model::stream::RetargetDisposition;
using model::stream::SourceSel;

// ---- companion values -------------------------------------------------------

struct AppliedLane {
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  friend bool operator==(const AppliedLane&, const AppliedLane&) = default;
};

// One applied egress lane of a session; equal only when all four parts are.
struct AppliedLaneTuple {
  ids::SessionId session;
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  friend bool operator==(const AppliedLaneTuple&, const AppliedLaneTuple&) = default;
};

struct CatalogEntry {
  std::optional<std::pair<std::string, std::string>> presentation;
  SourceSel sel;
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct CatalogSnapshot {
  std::vector<CatalogEntry> displays;
  std::vector<CatalogEntry> windows;
  std::optional<SourceSel> current;
  friend bool operator==(const CatalogSnapshot&, const CatalogSnapshot&) = default;
};

// How many registrations a transition may take from each pool.
struct EffectSlotRequest {
  std::uint32_t optional = 0;
  std::uint32_t lifecycle = 0;
  friend bool operator==(const EffectSlotRequest&, const EffectSlotRequest&) = default;
};

enum class RetirementDisposition : std::uint8_t { Released, AuthorityQuarantined };
enum class InputNeutralizationDisposition : std::uint8_t { Neutralized, AuthorityQuarantined };
std::string_view name_of(RetirementDisposition disposition) noexcept;
std::string_view name_of(InputNeutralizationDisposition disposition) noexcept;

// ---- deadline owners ------------------------------------------------------------

namespace owner {
struct RemoveBound {
  ids::StreamId sid;
  ids::Generation generation;
  ids::EffectId effect;
  friend bool operator==(const RemoveBound&, const RemoveBound&) = default;
};
struct HostStop {
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;
  friend bool operator==(const HostStop&, const HostStop&) = default;
};
struct ControlTransfer {
  ids::OperationToken operation;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const ControlTransfer&, const ControlTransfer&) = default;
};
struct Subscription {
  ids::SessionId session;
  ids::SubscriptionGeneration generation;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
struct RetargetConfirm {
  ids::StreamId sid;
  ids::Generation generation;
  friend bool operator==(const RetargetConfirm&, const RetargetConfirm&) = default;
};
}  // namespace owner
using DeadlineOwner = std::variant<owner::RemoveBound, owner::HostStop, owner::ControlTransfer, owner::Subscription,
                                   owner::RetargetConfirm>;

// {"RemoveBound":{"sid":1,"generation":2,"effect":3}} and so on.
std::string to_json(const DeadlineOwner& owner);

// ---- failure bindings -----------------------------------------------------------

namespace binding {
struct Catalog {
  ids::OperationToken operation;
  ids::SessionId session;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};
struct ChainStart {
  ids::StreamId sid;
  ids::Generation generation;
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const ChainStart&, const ChainStart&) = default;
};
struct ChainRetarget {
  ids::StreamId sid;
  ids::ChainLease lease;
  ids::Generation from_generation;
  ids::Generation to_generation;
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const ChainRetarget&, const ChainRetarget&) = default;
};
struct ChainStop {
  ids::StreamId sid;
  ids::ChainLease lease;
  friend bool operator==(const ChainStop&, const ChainStop&) = default;
};
struct Egress {
  ids::SessionId session;
  ids::SessionTaskLease task;
  ids::SubscriptionGeneration generation;
  friend bool operator==(const Egress&, const Egress&) = default;
};
struct InputRoutes {
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::optional<ids::OperationToken> transfer;
  friend bool operator==(const InputRoutes&, const InputRoutes&) = default;
};
struct InputRetire {
  ids::StreamId sid;
  ids::Generation generation;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const InputRetire&, const InputRetire&) = default;
};
struct Neutralize {
  ids::SessionId session;
  ids::OperationToken transfer;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const Neutralize&, const Neutralize&) = default;
};
struct Recover {
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const Recover&, const Recover&) = default;
};
struct Quality {
  ids::SessionId session;
  ids::QualityRevision revision;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const Quality&, const Quality&) = default;
};
struct SecureEpoch {
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const SecureEpoch&, const SecureEpoch&) = default;
};
struct Keyframe {
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  std::optional<ids::ReadinessEpisodeId> episode;
  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
struct Deadline {
  ids::DeadlineId deadline;
  DeadlineOwner owner;
  friend bool operator==(const Deadline&, const Deadline&) = default;
};
}  // namespace binding
using EffectFailureBinding =
    std::variant<binding::Catalog, binding::ChainStart, binding::ChainRetarget, binding::ChainStop, binding::Egress,
                 binding::InputRoutes, binding::InputRetire, binding::Neutralize, binding::Recover, binding::Quality,
                 binding::SecureEpoch, binding::Keyframe, binding::Deadline>;

enum class EffectFailureReason : std::uint8_t {
  TaskPanicked,
  InputAuthoritySuperseded,
  SessionAuthorityRevoked,
  DispatchAuthorityStale,
  DeadlineUnavailable,
  PortContractViolation,
  DispatchPreparationInvalid,
  RuntimeIdentityExhausted,
};
std::string_view name_of(EffectFailureReason reason) noexcept;

// ---- completions ----------------------------------------------------------------

namespace completion {
struct CatalogReady {
  ids::EffectId effect;
  ids::OperationToken operation;
  CatalogSnapshot catalog;
  friend bool operator==(const CatalogReady&, const CatalogReady&) = default;
};
struct ChainStarted {
  ids::EffectId effect;
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  SourceSel source;
  ChainActivity initial_activity = ChainActivity::running();
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
  ids::ReadinessEpisodeId episode;
  friend bool operator==(const ChainStarted&, const ChainStarted&) = default;
};
struct ChainStartFailed {
  ids::EffectId effect;
  ids::StreamId sid;
  ids::Generation generation;
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
  FailureReason reason;
  friend bool operator==(const ChainStartFailed&, const ChainStartFailed&) = default;
};
struct RetargetFinished {
  ids::EffectId effect;
  ids::StreamId sid;
  RetargetDisposition disposition = RetargetDisposition::RefusedNoMove;
  ids::ChainLease rebound_lease;
  SourceSel rebound_source;
  ids::CaptureSourceGeneration provenance;
  ids::Generation to_generation;
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
  ids::ReadinessEpisodeId episode;
  ChainActivity initial_activity = ChainActivity::running();
  // A non-refused disposition means the chain was rebound to `rebound_lease`.
  bool rebound() const noexcept { return disposition != RetargetDisposition::RefusedNoMove; }
  friend bool operator==(const RetargetFinished&, const RetargetFinished&) = default;
};
struct ChainStopped {
  ids::EffectId effect;
  ids::StreamId sid;
  ids::ChainLease lease;
  friend bool operator==(const ChainStopped&, const ChainStopped&) = default;
};
struct ForwardersReconciled {
  ids::EffectId effect;
  ids::SessionId session;
  ids::SubscriptionGeneration generation;
  std::vector<AppliedLane> applied;
  friend bool operator==(const ForwardersReconciled&, const ForwardersReconciled&) = default;
};
struct EgressReconcileFailed {
  ids::EffectId effect;
  ids::SessionId session;
  ids::SessionTaskLease task;
  ids::SubscriptionGeneration generation;
  std::string reason;
  friend bool operator==(const EgressReconcileFailed&, const EgressReconcileFailed&) = default;
};
struct InputRoutesApplied {
  ids::EffectId effect;
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::optional<ids::OperationToken> transfer;
  friend bool operator==(const InputRoutesApplied&, const InputRoutesApplied&) = default;
};
struct InputNeutralized {
  ids::EffectId effect;
  ids::SessionId session;
  ids::OperationToken transfer;
  ids::AuthorityEpoch authority_epoch;
  InputNeutralizationDisposition disposition = InputNeutralizationDisposition::Neutralized;
  friend bool operator==(const InputNeutralized&, const InputNeutralized&) = default;
};
struct InputRouteRetired {
  ids::EffectId effect;
  ids::StreamId sid;
  ids::Generation generation;
  RetirementDisposition outcome = RetirementDisposition::Released;
  friend bool operator==(const InputRouteRetired&, const InputRouteRetired&) = default;
};
struct InputAuthorityRecovered {
  ids::EffectId effect;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const InputAuthorityRecovered&, const InputAuthorityRecovered&) = default;
};
struct QualityPolicyReconciled {
  ids::EffectId effect;
  ids::SessionId session;
  ids::QualityRevision revision;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const QualityPolicyReconciled&, const QualityPolicyReconciled&) = default;
};
struct ChainSecureEpochAdvanced {
  ids::EffectId effect;
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const ChainSecureEpochAdvanced&, const ChainSecureEpochAdvanced&) = default;
};
struct KeyframeRequestApplied {
  ids::EffectId effect;
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  std::optional<ids::ReadinessEpisodeId> episode;
  friend bool operator==(const KeyframeRequestApplied&, const KeyframeRequestApplied&) = default;
};
struct DeadlineElapsed {
  ids::EffectId effect;
  ids::DeadlineId deadline;
  DeadlineOwner owner;
  friend bool operator==(const DeadlineElapsed&, const DeadlineElapsed&) = default;
};
struct DeadlineCancelled {
  ids::EffectId effect;
  ids::DeadlineId deadline;
  DeadlineOwner owner;
  friend bool operator==(const DeadlineCancelled&, const DeadlineCancelled&) = default;
};
struct EffectFailed {
  ids::EffectId effect;
  EffectFailureBinding binding;
  EffectFailureReason reason = EffectFailureReason::TaskPanicked;
  friend bool operator==(const EffectFailed&, const EffectFailed&) = default;
};
}  // namespace completion

using Completion =
    std::variant<completion::CatalogReady, completion::ChainStarted, completion::ChainStartFailed,
                 completion::RetargetFinished, completion::ChainStopped, completion::ForwardersReconciled,
                 completion::EgressReconcileFailed, completion::InputRoutesApplied, completion::InputNeutralized,
                 completion::InputRouteRetired, completion::InputAuthorityRecovered,
                 completion::QualityPolicyReconciled, completion::ChainSecureEpochAdvanced,
                 completion::KeyframeRequestApplied, completion::DeadlineElapsed, completion::DeadlineCancelled,
                 completion::EffectFailed>;

ids::EffectId effect_of(const Completion& completion) noexcept;
std::string_view kind_name(const Completion& completion) noexcept;
// The readiness episode a completion carries, if any.
std::optional<ids::ReadinessEpisodeId> episode_of(const Completion& completion) noexcept;

// ---- directives -------------------------------------------------------------------

namespace directive {
struct CancelDeadline {
  ids::DeadlineId deadline;
  friend bool operator==(const CancelDeadline&, const CancelDeadline&) = default;
};
struct ActivateSessionTask {
  ids::SessionTaskLease task;
  friend bool operator==(const ActivateSessionTask&, const ActivateSessionTask&) = default;
};
struct StopSessionTask {
  ids::SessionTaskLease task;
  friend bool operator==(const StopSessionTask&, const StopSessionTask&) = default;
};
// The reducer treats this chain as terminated; the supervisor may retire it.
struct ReleaseChain {
  ids::ChainLease lease;
  friend bool operator==(const ReleaseChain&, const ReleaseChain&) = default;
};
// A session's slot goes back to the pool (a refused admission, or a finalised session).
struct ReleaseSessionSlot {
  model::resources::SessionSlotPermit slot;
  friend bool operator==(const ReleaseSessionSlot&, const ReleaseSessionSlot&) = default;
};
// A finalised session's joined root is forgotten.
struct RemoveJoinedSession {
  ids::SessionTaskLease task;
  friend bool operator==(const RemoveJoinedSession&, const RemoveJoinedSession&) = default;
};
}  // namespace directive
using SupervisorDirective =
    std::variant<directive::CancelDeadline, directive::ActivateSessionTask, directive::StopSessionTask,
                 directive::ReleaseChain, directive::ReleaseSessionSlot, directive::RemoveJoinedSession>;

// ---- effects ----------------------------------------------------------------------

namespace request {
struct EnumerateCatalog {
  ids::SessionId owner;
  ids::OperationToken operation;
  friend bool operator==(const EnumerateCatalog&, const EnumerateCatalog&) = default;
};
struct NativeStartupRequest {
  ids::SessionId session;
  command::NativeCaptureStartup startup;
  command::NativeStartupLease lease;
};
struct StartChain {
  std::optional<ids::SessionId> owner;
  ids::OperationToken operation;
  ids::StreamId sid;
  ids::Generation generation;
  std::optional<SourceSel> source;  // none: the host's automatic choice
  std::string label;
  std::optional<NativeStartupRequest> native;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
};
struct RetargetChain {
  std::optional<ids::SessionId> owner;
  ids::StreamId sid;
  ids::Generation from_generation;
  ids::Generation to_generation;
  SourceSel target;
  std::string label;
  ids::ChainLease lease;
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const RetargetChain&, const RetargetChain&) = default;
};
struct StopChain {
  ids::StreamId sid;
  ids::ChainLease lease;
  friend bool operator==(const StopChain&, const StopChain&) = default;
};
struct ReconcileEgress {
  ids::SessionId owner;
  std::vector<std::pair<ids::StreamId, ids::Generation>> target;
  std::vector<AppliedLane> lanes;
  ids::SubscriptionGeneration generation;
  // The target's streams whose lanes stay bound but take no new units, in
  // stream order (the secure desktop, a hidden viewer or a hidden tile).
  std::vector<ids::StreamId> withheld{};
  friend bool operator==(const ReconcileEgress&, const ReconcileEgress&) = default;
};
struct ReconcileInputRoutes {
  bool grant = true;  // false: a revocation fence
  std::optional<ids::OperationToken> operation;
  std::optional<ids::SessionId> controller;
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::vector<ids::StreamId> aimable;
  friend bool operator==(const ReconcileInputRoutes&, const ReconcileInputRoutes&) = default;
};
struct RetireInputRoute {
  ids::StreamId sid;
  ids::Generation generation;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const RetireInputRoute&, const RetireInputRoute&) = default;
};
struct NeutralizeInputAuthority {
  ids::SessionId session;
  ids::OperationToken operation;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const NeutralizeInputAuthority&, const NeutralizeInputAuthority&) = default;
};
struct RecoverInputAuthority {
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const RecoverInputAuthority&, const RecoverInputAuthority&) = default;
};
struct ReconcileQualityPolicy {
  ids::SessionId owner;
  std::optional<ids::StreamId> focus;
  ids::QualityRevision revision;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const ReconcileQualityPolicy&, const ReconcileQualityPolicy&) = default;
};
struct AdvanceChainSecureEpoch {
  ids::ChainLease lease;
  ids::StreamId sid;
  ids::Generation generation;
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const AdvanceChainSecureEpoch&, const AdvanceChainSecureEpoch&) = default;
};
struct RequestKeyframe {
  ids::ChainLease lease;
  ids::StreamId sid;
  ids::Generation generation;
  ids::SecureEpoch secure_epoch;
  bool secure_resume = false;
  friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};
struct ScheduleDeadline {
  ids::DeadlineId deadline;
  ids::Timestamp due;
  DeadlineOwner owner;
  friend bool operator==(const ScheduleDeadline&, const ScheduleDeadline&) = default;
};
}  // namespace request

using EffectRequest =
    std::variant<request::EnumerateCatalog, request::StartChain, request::RetargetChain, request::StopChain,
                 request::ReconcileEgress, request::ReconcileInputRoutes, request::RetireInputRoute,
                 request::NeutralizeInputAuthority, request::RecoverInputAuthority, request::ReconcileQualityPolicy,
                 request::AdvanceChainSecureEpoch, request::RequestKeyframe, request::ScheduleDeadline>;

// One effect a reducer issued: it holds the registration reserved for it
// until it settles.
struct Effect {
  ids::EffectId id;
  model::resources::EffectRegistration registration;
  EffectRequest request;

  // The budget registration to give back when the effect is never dispatched.
  model::resources::EffectRegistration into_registration() && { return registration; }
};

// Debug forms: the record name and its fields in braces.
std::ostream& operator<<(std::ostream& out, const AppliedLane& v);
std::ostream& operator<<(std::ostream& out, const CatalogEntry& v);
std::ostream& operator<<(std::ostream& out, const CatalogSnapshot& v);
std::ostream& operator<<(std::ostream& out, const EffectSlotRequest& v);
namespace owner {
std::ostream& operator<<(std::ostream& out, const RemoveBound& v);
}
namespace owner {
std::ostream& operator<<(std::ostream& out, const HostStop& v);
}
namespace owner {
std::ostream& operator<<(std::ostream& out, const ControlTransfer& v);
}
namespace owner {
std::ostream& operator<<(std::ostream& out, const Subscription& v);
}
namespace owner {
std::ostream& operator<<(std::ostream& out, const RetargetConfirm& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const Catalog& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainStart& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainRetarget& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainStop& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const Egress& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const InputRoutes& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const InputRetire& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const Neutralize& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const Recover& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const Quality& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const SecureEpoch& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const Keyframe& v);
}
namespace binding {
std::ostream& operator<<(std::ostream& out, const Deadline& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const CatalogReady& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainStarted& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainStartFailed& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const RetargetFinished& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainStopped& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const ForwardersReconciled& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const EgressReconcileFailed& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputRoutesApplied& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputNeutralized& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputRouteRetired& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputAuthorityRecovered& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const QualityPolicyReconciled& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainSecureEpochAdvanced& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const KeyframeRequestApplied& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const DeadlineElapsed& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const DeadlineCancelled& v);
}
namespace completion {
std::ostream& operator<<(std::ostream& out, const EffectFailed& v);
}

}  // namespace tavric_host_control::effect
