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

// What was decided: the item's family, its kind's name and the identifiers
// that say whose it was.
struct CommandSummary {
  CommandFamily family = CommandFamily::Session;
  std::string_view kind;  // always a static text
  std::optional<ids::SessionId> session;
  std::optional<command::CommandOutcomeTarget> outcome;
  std::optional<ids::EffectId> effect;              // completions
  std::optional<ids::NotificationSourceId> source;  // notifications
  std::optional<ids::NotificationSequence> sequence;

  static CommandSummary of(const command::SessionCommandEnvelope& envelope);
  static CommandSummary of(const command::LifecycleCommand& command,
                           const std::optional<command::CommandOutcomeTarget>& outcome);
  static CommandSummary of(const effect::Completion& completion);
  static CommandSummary of(const notification::BackendNotificationEnvelope& envelope);
  friend bool operator==(const CommandSummary&, const CommandSummary&) = default;
};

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

// What the decision answered and whether the actor goes on.
struct OutcomeSummary {
  std::vector<ids::ReplyTarget> replies;
  std::vector<ids::ReceiptTarget> receipts;
  std::vector<std::pair<ids::ReceiptTarget, ids::SessionId>> catalog_deliveries;
  std::optional<outcome::FatalReason> fatal;  // none: Continue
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
  std::vector<ids::EffectId> effects;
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
  DecisionRecord finalize(const outcome::Decision& decision, JournalDisposition disposition, Measured reduce,
                          ids::WorkspaceRevision workspace_after, PolicyEpochs policy, TurnCounts counts) const;
};

std::string_view name_of(const outcome::SettlementDisposition& disposition) noexcept;

}  // namespace tavric_host_control::journal
