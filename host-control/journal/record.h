// The decision journal's records: one DecisionRecord per decision, built in
// two steps. The turn engine opens a JournalSeed when it assembles the
// reducer call (what is known before reduction); disposal or settlement
// finalises it with how the turn ended and the actor's counts after it.
//
// A record keeps summaries of identifiers and counts, never the payloads
// (catalogs, admission details), so copying the whole ring for a dump stays
// cheap. Nothing in the actor reads the journal back to decide.
//
//   JournalSeed seed{stamp, CommandSummary::of(envelope), sequence, at, revision};
//   DecisionRecord record = seed.finalize(decision, ReleaseAuthorized{}, reduce, after, policy, counts);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/invariants/violation.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/decision.h"
#include "host-control/values/model/resources/resources.h"
#include "strict-json/write.h"

// The journal writes every identifier as its number.
template <typename Tag, typename Rep>
struct strict_json::write::Serialize<tavric_host_control::ids::Id<Tag, Rep>> {
  static void write(Writer& out, const tavric_host_control::ids::Id<Tag, Rep>& id) {
    out.number(static_cast<std::uint64_t>(id.value()));
  }
};

namespace tavric_host_control::journal {

// A violation as the journal records it.
using RecordedViolation = invariants::Violation;

// How a turn that carried a decision was disposed of, in declaration order.
namespace disposition {
struct ReleaseAuthorized {
  friend bool operator==(const ReleaseAuthorized&, const ReleaseAuthorized&) = default;
};
struct SuppressedByCapture {
  RecordedViolation violation;
  friend bool operator==(const SuppressedByCapture&, const SuppressedByCapture&) = default;
};
struct SuppressedByReleasePreflight {
  RecordedViolation violation;
  friend bool operator==(const SuppressedByReleasePreflight&, const SuppressedByReleasePreflight&) = default;
};
struct ReducerFatal {
  friend bool operator==(const ReducerFatal&, const ReducerFatal&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct SuppressedByShutdown {
  friend bool operator==(const SuppressedByShutdown&, const SuppressedByShutdown&) = default;
};
struct StateCheckViolation {
  RecordedViolation violation;
  friend bool operator==(const StateCheckViolation&, const StateCheckViolation&) = default;
};
}  // namespace disposition
using JournalDisposition =
    std::variant<disposition::ReleaseAuthorized, disposition::SuppressedByCapture,
                 disposition::SuppressedByReleasePreflight, disposition::ReducerFatal, disposition::Shutdown,
                 disposition::SuppressedByShutdown, disposition::StateCheckViolation>;
std::string_view name_of(const JournalDisposition& disposition) noexcept;

// A measured duration, or why there is none.
namespace measured {
struct Micros {
  std::uint64_t value = 0;
  friend bool operator==(const Micros&, const Micros&) = default;
};
struct NoIngressStamp {
  friend bool operator==(const NoIngressStamp&, const NoIngressStamp&) = default;
};
struct ClockWentBackwards {
  friend bool operator==(const ClockWentBackwards&, const ClockWentBackwards&) = default;
};
struct ClockPoisoned {
  friend bool operator==(const ClockPoisoned&, const ClockPoisoned&) = default;
};
}  // namespace measured
using Measured =
    std::variant<measured::Micros, measured::NoIngressStamp, measured::ClockWentBackwards, measured::ClockPoisoned>;

enum class CommandFamily : std::uint8_t { Session, Lifecycle, Completion, Notification };

// The source a command asked for: "display" and "window" exactly, anything
// else unrecognised.
struct RequestedSource {
  enum class Kind : std::uint8_t { Display, Window, Unrecognized };
  Kind kind = Kind::Unrecognized;
  std::uint64_t id = 0;
  static RequestedSource of(const model::stream::SourceRequest& request) noexcept;
  friend bool operator==(const RequestedSource&, const RequestedSource&) = default;
};

// How a completion came out, reduced to names.
struct CompletionOutcome {
  enum class Kind : std::uint8_t { Retarget, Retirement, Failed, StartFailed, EgressFailed };
  Kind kind = Kind::EgressFailed;
  std::string_view name;  // the payload's name; empty for EgressFailed
  friend bool operator==(const CompletionOutcome&, const CompletionOutcome&) = default;
};

struct AppliedLaneSummary {
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  friend bool operator==(const AppliedLaneSummary&, const AppliedLaneSummary&) = default;
};

// The identifiers of one effect completion; fields a kind does not carry stay empty.
struct CompletionSummary {
  std::string_view kind;  // always a static text
  ids::EffectId effect;
  std::optional<ids::StreamId> sid;
  std::optional<ids::SessionId> session;
  std::optional<ids::SessionTaskLease> task;
  std::optional<ids::Generation> generation;
  std::optional<ids::Generation> from_generation;
  std::optional<ids::ChainLease> lease;
  std::vector<AppliedLaneSummary> applied;
  std::optional<ids::OperationToken> operation;
  std::optional<ids::SubscriptionGeneration> subscription;
  std::optional<ids::DeadlineId> deadline;
  std::optional<effect::DeadlineOwner> deadline_owner;
  std::optional<ids::AuthorityEpoch> authority_epoch;
  std::optional<ids::InputRouteRevision> route_revision;
  std::optional<model::stream::SourceSel> source;
  std::optional<ids::CaptureSourceGeneration> provenance;
  std::optional<ids::QualityRevision> quality_revision;
  std::optional<ids::ReadinessEpisodeId> episode;
  std::optional<model::stream::ChainActivity> activity;
  std::optional<ids::StopEpoch> stop_epoch;
  std::optional<ids::SecureEpoch> secure_epoch;
  std::optional<CompletionOutcome> outcome;

  static CompletionSummary of(const effect::Completion& completion);
  friend bool operator==(const CompletionSummary&, const CompletionSummary&) = default;
};

// What was decided: the item's family, its kind's name and the identifiers
// that say whose it was. Never a payload: no catalog, no admission details
// (principal, grant binding), no failure text; the one text kept is the
// client operation id.
struct CommandSummary {
  CommandFamily family = CommandFamily::Session;
  std::string_view kind;  // always a static text
  std::optional<ids::SessionId> session;
  std::optional<command::CommandOutcomeTarget> outcome;
  std::optional<ids::EffectId> effect;              // completions
  std::optional<ids::NotificationSourceId> source;  // notifications
  std::optional<ids::NotificationSequence> sequence;
  std::optional<std::string> op;  // session requests
  std::optional<ids::StreamId> sid;
  std::optional<RequestedSource> requested;
  std::optional<model::stream::ChainActivity> activity;  // a pause-state change
  std::optional<CompletionSummary> completion;

  static CommandSummary of(const command::SessionCommandEnvelope& envelope);
  static CommandSummary of(const command::LifecycleCommand& command,
                           const std::optional<command::CommandOutcomeTarget>& outcome);
  static CommandSummary of(const effect::Completion& completion);
  static CommandSummary of(const notification::BackendNotificationEnvelope& envelope);
  friend bool operator==(const CommandSummary&, const CommandSummary&) = default;
};

// On whose authority an effect was dispatched.
enum class DispatchKind : std::uint8_t {
  HostBootstrap,
  HostLifecycle,
  AdmissionActivation,
  AcceptedHostIntent,
  SessionCurrent,
};
std::string_view name_of(DispatchKind kind) noexcept;

// The session fields are set for AdmissionActivation and SessionCurrent only.
struct DispatchSummary {
  DispatchKind kind = DispatchKind::HostLifecycle;
  std::optional<ids::SessionId> session;
  std::optional<ids::SessionTaskLease> task;
  std::optional<ids::AuthorizationRevision> authorization_revision;
  friend bool operator==(const DispatchSummary&, const DispatchSummary&) = default;
};

// The identifiers of one registered effect; fields its family does not carry stay empty.
struct EffectSummary {
  ids::EffectId effect;
  std::string_view family;  // always a static text
  DispatchSummary dispatch;
  model::resources::EffectClass slot = model::resources::EffectClass::Optional;
  std::optional<ids::StreamId> sid;
  std::optional<ids::SessionId> session;
  std::optional<ids::DeadlineId> deadline;
  std::optional<ids::Generation> generation;
  std::optional<ids::ChainLease> lease;
  std::optional<ids::OperationToken> operation;
  std::optional<ids::InputRouteRevision> route_revision;
  std::optional<ids::AuthorityEpoch> authority_epoch;
  std::optional<ids::SubscriptionGeneration> subscription;
  std::optional<model::stream::SourceSel> source;
  std::optional<ids::StopEpoch> stop_epoch;
  std::optional<ids::SecureEpoch> secure_epoch;
  std::optional<ids::Generation> from_generation;
  std::optional<ids::SessionTaskLease> task;
  std::optional<effect::DeadlineOwner> deadline_owner;
  std::optional<ids::Timestamp> due_at;
  std::optional<ids::QualityRevision> quality_revision;

  static EffectSummary of(const effect::Effect& effect, const DispatchSummary& dispatch);
  friend bool operator==(const EffectSummary&, const EffectSummary&) = default;
};
std::string_view family_name(const effect::EffectRequest& request) noexcept;

struct PolicyEpochs {
  ids::StopEpoch stop;
  ids::SecureEpoch secure;
  std::optional<ids::AuthorityEpoch> authority;
  std::optional<ids::InputRouteRevision> input_route;
  friend bool operator==(const PolicyEpochs&, const PolicyEpochs&) = default;
};

// The actor's counts right after a turn, in the order the journal lists them.
struct TurnCounts {
  std::uint64_t sessions = 0;
  std::uint64_t streams = 0;
  std::uint64_t optional_free = 0;
  std::uint64_t lifecycle_free = 0;
  std::uint64_t result_cells_free = 0;
  std::uint64_t result_cells_ready = 0;
  std::uint64_t session_slots_free = 0;
  std::uint64_t secondary_permits_free = 0;
  std::uint64_t deferred_session_commands = 0;
  std::uint64_t single_flight = 0;
  std::uint64_t owned_tasks = 0;
  friend bool operator==(const TurnCounts&, const TurnCounts&) = default;
};

// A wire reply reduced to its kind and what it said.
struct ReplyKind {
  enum class Kind : std::uint8_t { WorkspaceAck, StreamAck, AdmissionAccepted, AdmissionRefused, StopFinished };
  Kind kind = Kind::AdmissionAccepted;
  bool ok = false;                                             // the acknowledgements
  std::optional<outcome::WireReason> reason;                   // the acknowledgements
  outcome::Refusal refusal = outcome::Refusal::NotAuthorized;  // AdmissionRefused
  ids::OperationToken operation;                               // StopFinished
  std::uint64_t stopped = 0;
  std::uint64_t remaining = 0;

  static ReplyKind of(const outcome::Reply& reply);
  friend bool operator==(const ReplyKind&, const ReplyKind&) = default;
};

using ReceiptKind = outcome::ReceiptOutcome;

// What the decision answered and whether the actor goes on.
struct OutcomeSummary {
  std::vector<std::pair<ids::ReplyTarget, ReplyKind>> replies;
  std::vector<std::pair<ids::ReceiptTarget, ReceiptKind>> receipts;
  std::vector<std::pair<ids::ReceiptTarget, ids::SessionId>> catalog_deliveries;
  std::optional<outcome::FatalReason> fatal;  // none: Continue, or ShutdownRequested
  bool shutdown_requested = false;            // the host's shutdown commit
  friend bool operator==(const OutcomeSummary&, const OutcomeSummary&) = default;
};

struct SettlementSummary {
  ids::EffectId effect;
  std::string_view kind;  // the settlement kind's name
  friend bool operator==(const SettlementSummary&, const SettlementSummary&) = default;
};

struct DecisionRecord {
  std::uint64_t sequence = 0;
  ids::Timestamp at;
  JournalDisposition disposition;
  CommandSummary command;
  OutcomeSummary outcome;
  std::vector<EffectSummary> effects;
  std::vector<SettlementSummary> settlements;
  ids::WorkspaceRevision workspace_before;
  ids::WorkspaceRevision workspace_after;
  PolicyEpochs policy;
  Measured queue_delay;
  Measured reduce;
  TurnCounts counts;
};

// What is known of a decision before its reduction.
struct JournalSeed {
  std::optional<ids::Timestamp> ingress_stamp;  // a session command's received_at
  CommandSummary command;
  std::uint64_t sequence = 0;
  ids::Timestamp at;
  ids::WorkspaceRevision workspace_before;

  // Joins the seed with the turn's outcome; each list is allocated once.
  // `dispatches` names the authority of each effect, in the decision's
  // order; an effect without one is summarised as HostLifecycle.
  DecisionRecord finalize(const outcome::Decision& decision, JournalDisposition disposition, Measured reduce,
                          ids::WorkspaceRevision workspace_after, PolicyEpochs policy, TurnCounts counts,
                          std::span<const DispatchSummary> dispatches = {}) const;
};

std::string_view name_of(const outcome::SettlementDisposition& disposition) noexcept;

// The JSON forms: records as objects with their members in order, absent
// values null, enumerations externally tagged ("Continue", {"Micros":250}).
void write_json(strict_json::write::Writer& out, const RecordedViolation& violation);
void write_json(strict_json::write::Writer& out, const JournalDisposition& disposition);
void write_json(strict_json::write::Writer& out, const Measured& measured);
void write_json(strict_json::write::Writer& out, const CommandSummary& summary);
void write_json(strict_json::write::Writer& out, const CompletionSummary& summary);
void write_json(strict_json::write::Writer& out, const EffectSummary& summary);
void write_json(strict_json::write::Writer& out, const DispatchSummary& summary);
void write_json(strict_json::write::Writer& out, const ReplyKind& kind);
void write_json(strict_json::write::Writer& out, const ReceiptKind& kind);
void write_json(strict_json::write::Writer& out, const outcome::FatalReason& reason);
void write_json(strict_json::write::Writer& out, const OutcomeSummary& summary);
void write_json(strict_json::write::Writer& out, const PolicyEpochs& policy);
void write_json(strict_json::write::Writer& out, const TurnCounts& counts);
void write_json(strict_json::write::Writer& out, const command::CommandOutcomeTarget& target);
void write_json(strict_json::write::Writer& out, const model::stream::SourceSel& source);
void write_json(strict_json::write::Writer& out, const DecisionRecord& record);
std::string to_json(const DecisionRecord& record);

}  // namespace tavric_host_control::journal
