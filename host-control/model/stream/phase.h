// The phase of one stream row: the life of the capture chain behind it.
//
// A phase is a plain value. Every operation consumes it together with the
// facts of one event and returns either a Transition (the next phase, or the
// end of the row, plus everything the old phase gave up) or a Rejection that
// hands the phase back unchanged. Operations never call ports, mint
// identifiers or read the clock: the reducers supply every identifier and
// turn what was given up into effects and replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/outcome_target.h"
#include "host-control/ids/ids.h"
#include "host-control/model/stream/remove_waiters.h"
#include "host-control/notification/notification.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::model::stream {

// A reply the row owes: its slot and, for wire replies, the client's op id.
struct OwedOutcome {
  command::CommandOutcomeTarget target;
  std::optional<ids::ClientOperationId> op;
  friend bool operator==(const OwedOutcome&, const OwedOutcome&) = default;
};

// What an owed outcome is settled as when the phase gives it up.
enum class SettledKind : std::uint8_t {
  Succeeded,  // start or Remove succeeded
  Failed,     // start failed or was cancelled
  SwapAccepted,
  SwapRefused,    // swap refused or failed
  QueuedDropped,  // a queued retarget dropped because its start failed
};

struct SettledOutcome {
  OwedOutcome outcome;
  SettledKind kind;
  friend bool operator==(const SettledOutcome&, const SettledOutcome&) = default;
};

// A primary source selection waiting for the primary stream.
struct PendingPrimarySelection {
  SourceClaim claim;
  std::optional<OwedOutcome> receipt;
  ids::StopEpoch stop_epoch;
  ids::SecureEpoch secure_epoch;
  std::string label;  // the source's label in the catalog the selection was made from
  friend bool operator==(const PendingPrimarySelection&, const PendingPrimarySelection&) = default;
};

// A swap accepted while the start was still in flight.
struct QueuedRetarget {
  std::optional<ids::SessionId> owner;
  std::optional<SourceClaim> target;
  std::optional<OwedOutcome> outcome;
  std::string requested;
  ids::OperationToken operation;
  friend bool operator==(const QueuedRetarget&, const QueuedRetarget&) = default;
};

// What a stream was doing when a swap was accepted, restored if it is refused.
namespace prior {
struct Ready {
  ChainActivity activity = ChainActivity::running();
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Confirming {
  ids::ReadinessEpisodeId episode;
  ids::DeadlineId deadline;
  ids::CaptureSourceGeneration expected_provenance;  // 0 = any
  friend bool operator==(const Confirming&, const Confirming&) = default;
};
struct ConfirmExpired {
  friend bool operator==(const ConfirmExpired&, const ConfirmExpired&) = default;
};
struct Resuming {
  ids::ReadinessEpisodeId episode;
  friend bool operator==(const Resuming&, const Resuming&) = default;
};
struct SecureResuming {
  std::optional<ids::ReadinessEpisodeId> episode;
  friend bool operator==(const SecureResuming&, const SecureResuming&) = default;
};
}  // namespace prior
using CarriedPrior =
    std::variant<prior::Ready, prior::Confirming, prior::ConfirmExpired, prior::Resuming, prior::SecureResuming>;

// How a swap or retry in flight settles once its retarget reports.
struct SettleEnded {
  std::uint8_t end_cause = 0;
  friend bool operator==(const SettleEnded&, const SettleEnded&) = default;
};
struct SettleTerminated {
  FailureReason reason;
  friend bool operator==(const SettleTerminated&, const SettleTerminated&) = default;
};
using Settle = std::variant<SettleEnded, SettleTerminated>;

// What sid 0 remembers when it detaches: a failure, or that the detachment
// was asked for.
struct DetachRequested {
  friend bool operator==(const DetachRequested&, const DetachRequested&) = default;
};
using DetachRecord = std::variant<FailureReason, DetachRequested>;

enum class Hold : std::uint8_t { Held, Terminal };

// How an accepted retarget is confirmed. A secondary row waits for a key
// frame of the new source before its deadline (`Direct`); sid 0 carries on
// with the activity the chain reported and confirms its display (`Carried`).
namespace confirm {
struct Direct {
  ids::ReadinessEpisodeId episode;
  ids::DeadlineId deadline;
  ids::ChainLease lease;  // the lease the chain was rebound to
  ids::CaptureSourceGeneration provenance;
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct Carried {
  ChainActivity initial_activity = ChainActivity::running();
  ids::ReadinessEpisodeId episode;
  ids::ChainLease lease;
  ids::CaptureSourceGeneration provenance;
  friend bool operator==(const Carried&, const Carried&) = default;
};
}  // namespace confirm
using ConfirmPlan = std::variant<confirm::Direct, confirm::Carried>;

// End-cause codes that this model itself chooses.
inline constexpr std::uint8_t kEndExplicitRemove = 0;
inline constexpr std::uint8_t kEndTerminatedWhileStarting = 4;

namespace phase {
struct PendingStart {
  SourceClaim claim;
  std::optional<OwedOutcome> outcome;
  std::optional<QueuedRetarget> queued;
  ids::OperationToken operation;
  bool secondary = true;
  friend bool operator==(const PendingStart&, const PendingStart&) = default;
};
struct CancellingStart {
  SourceClaim claim;
  std::optional<OwedOutcome> outcome;
  RemoveWaiters waiters;
  ids::OperationToken operation;
  bool secondary = true;
  std::uint8_t end_cause = 0;
  friend bool operator==(const CancellingStart&, const CancellingStart&) = default;
};
struct Active {
  SourceClaim claim;
  ids::ChainLease lease;
  bool secondary = true;
  friend bool operator==(const Active&, const Active&) = default;
};
struct Paused {
  SourceClaim claim;
  ids::ChainLease lease;
  bool secondary = true;
  BackendPauseReason pause_reason = BackendPauseReason::Minimized;
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct PendingSwap {
  std::optional<ids::SessionId> owner;
  SourceClaim current;
  std::optional<SourceClaim> target;
  std::optional<OwedOutcome> outcome;
  std::string requested;
  ids::OperationToken operation;
  ids::ChainLease lease;
  CarriedPrior prior;
  bool secondary = true;
  friend bool operator==(const PendingSwap&, const PendingSwap&) = default;
};
struct SettlingSwap {
  std::optional<ids::SessionId> owner;
  SourceClaim current;
  std::optional<SourceClaim> target;
  std::optional<OwedOutcome> outcome;
  std::string requested;
  ids::OperationToken operation;
  ids::ChainLease lease;
  CarriedPrior prior;
  bool secondary = true;
  Settle settle;
  friend bool operator==(const SettlingSwap&, const SettlingSwap&) = default;
};
struct StoppingClaimed {
  std::optional<ids::EffectId> stop_effect;
  SourceClaim claim;                     // the stopping claim, or the current one when ambiguous
  std::optional<SourceClaim> requested;  // present when the claims are ambiguous
  std::optional<PendingPrimarySelection> selection;
  RemoveWaiters waiters;
  ids::ChainLease lease;
  bool secondary = true;
  std::uint8_t end_cause = 0;
  friend bool operator==(const StoppingClaimed&, const StoppingClaimed&) = default;
};
struct StoppingReleased {
  std::optional<ids::EffectId> stop_effect;
  RemoveWaiters waiters;
  ids::ChainLease lease;
  bool secondary = true;
  std::uint8_t end_cause = 0;
  friend bool operator==(const StoppingReleased&, const StoppingReleased&) = default;
};
struct ConfirmingRetarget {
  SourceClaim claim;
  ids::ChainLease lease;
  ids::ReadinessEpisodeId episode;
  ids::CaptureSourceGeneration expected_provenance;  // 0 = any
  ids::DeadlineId deadline;
  ids::OperationToken operation;
  friend bool operator==(const ConfirmingRetarget&, const ConfirmingRetarget&) = default;
};
struct PrimaryConfirming {
  SourceClaim claim;
  std::optional<PendingPrimarySelection> selection;
  ids::ChainLease lease;
  ids::ReadinessEpisodeId episode;
  ids::CaptureSourceGeneration expected_provenance;
  ids::OperationToken operation;
  std::optional<std::string> note;
  ChainActivity initial_activity = ChainActivity::running();
  bool secondary = false;
  friend bool operator==(const PrimaryConfirming&, const PrimaryConfirming&) = default;
};
struct Resuming {
  SourceClaim claim;
  ids::ChainLease lease;
  ids::ReadinessEpisodeId episode;
  bool secondary = true;
  friend bool operator==(const Resuming&, const Resuming&) = default;
};
struct SecureResuming {
  std::optional<ids::ReadinessEpisodeId> episode;
  SourceClaim claim;
  ids::ChainLease lease;
  bool secondary = true;
  friend bool operator==(const SecureResuming&, const SecureResuming&) = default;
};
struct FailedHeld {
  Hold hold = Hold::Held;
  ids::ChainLease lease;
  FailureReason reason;
  friend bool operator==(const FailedHeld&, const FailedHeld&) = default;
};
struct RetryingSwap {
  std::optional<ids::SessionId> owner;
  SourceClaim target;
  FailureReason reason;
  std::optional<OwedOutcome> outcome;
  std::string requested;
  ids::OperationToken operation;
  ids::ChainLease lease;
  friend bool operator==(const RetryingSwap&, const RetryingSwap&) = default;
};
struct SettlingRetry {
  SourceClaim target;
  std::optional<OwedOutcome> outcome;
  ids::OperationToken operation;
  ids::ChainLease lease;
  Settle settle;
  friend bool operator==(const SettlingRetry&, const SettlingRetry&) = default;
};
struct PrimaryDetached {
  SourceClaim desired;
  std::optional<DetachRecord> last_failure;
  bool secondary = false;
  friend bool operator==(const PrimaryDetached&, const PrimaryDetached&) = default;
};
struct PrimaryStarting {
  SourceClaim claim;
  std::optional<PendingPrimarySelection> selection;
  ids::OperationToken operation;
  bool secondary = false;
  friend bool operator==(const PrimaryStarting&, const PrimaryStarting&) = default;
};
}  // namespace phase

using PhaseVariant =
    std::variant<phase::PendingStart, phase::CancellingStart, phase::Active, phase::Paused, phase::PendingSwap,
                 phase::SettlingSwap, phase::StoppingClaimed, phase::StoppingReleased, phase::ConfirmingRetarget,
                 phase::PrimaryConfirming, phase::Resuming, phase::SecureResuming, phase::FailedHeld,
                 phase::RetryingSwap, phase::SettlingRetry, phase::PrimaryDetached, phase::PrimaryStarting>;

// Everything a transition gives up, each list in push order.
struct Released {
  std::optional<PendingPrimarySelection> selection;
  std::vector<SourceClaim> claims;
  std::vector<ids::DeadlineId> cancelled_deadlines;
  std::vector<ids::ReadinessEpisodeId> retired_episodes;
  std::vector<SettledOutcome> settled;
  friend bool operator==(const Released&, const Released&) = default;
};

enum class RejectionKind : std::uint8_t { Mismatch, WrongPhase, Busy, TerminalFailure, MissingInput, Unchanged };
std::string_view name_of(RejectionKind kind) noexcept;

class StreamPhase;
struct Transition;
struct Rejection;
using PhaseResult = std::expected<Transition, Rejection>;

// A swap of a stream to another source, as the caller prepared it: who asks,
// the claim to move to (none keeps the current source), the answer owed,
// the requested source's text and the retarget's operation.
struct SwapRequest {
  std::optional<ids::SessionId> owner;
  std::optional<SourceClaim> target;
  std::optional<OwedOutcome> outcome;
  std::string requested;
  ids::OperationToken operation;
};
struct SwapRejection;
using SwapResult = std::expected<Transition, SwapRejection>;

// The `live` and `running` facts a notification would leave the row with.
struct EvidenceProspect {
  bool live = false;
  bool running = false;
  friend bool operator==(const EvidenceProspect&, const EvidenceProspect&) = default;
};

class StreamPhase {
 public:
  StreamPhase(PhaseVariant value) : value_(std::move(value)) {}
  // The requires-clause below keeps StreamPhase itself out, so the copy and
  // move constructors are never hidden.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <typename P>
  requires std::is_constructible_v<PhaseVariant, P&&> &&
      (!std::is_same_v<std::decay_t<P>, PhaseVariant>)&&(!std::is_same_v<std::decay_t<P>, StreamPhase>)
          StreamPhase(P&& phase)
      : value_(std::forward<P>(phase)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  const PhaseVariant& value() const noexcept { return value_; }
  PhaseVariant& value() noexcept { return value_; }
  template <typename P>
  bool is() const noexcept {
    return std::holds_alternative<P>(value_);
  }
  template <typename P>
  const P* get_if() const noexcept {
    return std::get_if<P>(&value_);
  }

  // The variant name, as the diagnostics dump writes it.
  std::string_view name() const noexcept;
  // The start or retarget operation of the phases that carry one.
  std::optional<ids::OperationToken> operation() const noexcept;
  // Whether the row holds a secondary reservation permit.
  bool secondary() const noexcept;
  // The readiness episode the phase (or its carried prior) waits on, if any.
  std::optional<ids::ReadinessEpisodeId> held_episode() const noexcept;

  // Chain start, production, activity, key frames and confirmation.
  PhaseResult chain_started(ids::ChainLease lease, std::optional<ids::EffectId> stop_effect) &&;
  PhaseResult chain_start_failed() &&;
  PhaseResult paused_producing(ids::ChainLease lease, bool secure_overlay_up) &&;
  PhaseResult producing(ids::ChainLease lease, ids::ReadinessEpisodeId episode) &&;
  PhaseResult activity_changed(ids::ChainLease lease, ChainActivity activity,
                               std::optional<ids::ReadinessEpisodeId> episode) &&;
  PhaseResult keyframe_observed(ids::ChainLease lease, ids::CaptureSourceGeneration provenance,
                                ids::ReadinessEpisodeId episode) &&;
  PhaseResult confirm_deadline_elapsed(ids::DeadlineId deadline, FailureReason on_failure) &&;

  // A retarget effect reported. `operation` must be the swap's own;
  // `accepted` says the chain may have moved, and then a swap in flight
  // needs `plan`, a settling one that ends needs `stop`. A refused swap
  // restores what the row was doing, an expired confirmation failing with
  // `expired_reason`.
  PhaseResult retarget_finished(ids::OperationToken operation, bool accepted, std::optional<ConfirmPlan> plan,
                                FailureReason expired_reason, std::optional<ids::EffectId> stop) &&;
  // A swap accepted: a running row waits for its retarget remembering what
  // it was doing, a starting one queues it, a held failure retries on the
  // target. Never ends a row; a rejection hands the request's outcome back.
  SwapResult accept_swap(SwapRequest request) &&;
  // The retarget effect itself failed. With `no_move` the chain certainly
  // stayed where it was and the row goes back to what it was doing;
  // otherwise it may have moved and is stopped with `stop`, holding every
  // source it may be on.
  PhaseResult retarget_effect_failed(ids::ChainLease lease, ids::OperationToken operation, bool no_move,
                                     std::optional<ids::EffectId> stop) &&;
  // The `live` and `running` facts retarget_effect_failed would leave.
  EvidenceProspect retarget_effect_failed_prospect(bool no_move) const;
  // Replaces the desired claim of a detached sid 0 (the old one released).
  PhaseResult replace_detached_claim(SourceClaim claim) &&;
  StreamPhase secure_exit() &&;
  PhaseResult adopt_secure_episode(ids::ChainLease lease, ids::ReadinessEpisodeId episode) &&;

  // Stopping, termination and Remove waiters.
  PhaseResult terminal_policy(std::uint8_t end_cause, std::optional<ids::EffectId> stop_effect,
                              std::optional<RemoveWaiter> waiter) &&;
  bool explicit_remove_would_transition() const noexcept;
  PhaseResult chain_stopped(ids::EffectId stopped, std::optional<DetachRecord> detach) &&;
  PhaseResult chain_terminated(ids::ChainLease lease, FailureReason reason) &&;

  // Queries.
  bool holds_source(const SourceSel& sel) const noexcept;
  std::optional<ids::ChainLease> current_lease() const noexcept;
  EvidenceDemand chain_evidence_demand(ids::Generation row_generation, ids::Generation notification_generation,
                                       ids::ChainLease lease, const notification::BackendNotification& event,
                                       std::optional<ids::ReadinessEpisodeId> episode) const;
  EvidenceProspect evidence_prospect(const notification::BackendNotification& event) const;
  // The `live` and `running` facts the row has now.
  EvidenceProspect current_prospect() const;

  friend bool operator==(const StreamPhase&, const StreamPhase&) = default;

 private:
  PhaseVariant value_;
};

struct Transition {
  Released released;
  // The row ended and gives its secondary reservation permit back.
  bool secondary_permit = false;
  // None when the row ends.
  std::optional<StreamPhase> next;
};

struct Rejection {
  RejectionKind kind;
  StreamPhase phase;
  // A Remove waiter offered with the event, handed back unjoined.
  std::optional<RemoveWaiter> waiter;
};

struct SwapRejection {
  Rejection rejection;
  std::optional<OwedOutcome> outcome;  // handed back for an immediate refusal
};

// A fresh waiter list holding the given waiter, if any, and no bounds.
RemoveWaiters waiters_of(std::optional<RemoveWaiter> waiter);

// Adds to `released` what a carried prior still holds: a confirm deadline
// to cancel, episodes to retire.
void retire_prior(const CarriedPrior& prior, Released& released);

// The owner of a stream row: the host (sid 0) or the session that added it.
using StreamOwner = std::optional<ids::SessionId>;

// One stream row of the host state. The phase operations touch only `phase`;
// the reducers keep the other parts.
struct StreamRecord {
  StreamOwner owner;
  SourceSel source;
  StreamPhase phase;
  std::string label;
  ids::StreamId sid;
  ids::Generation generation;
};

}  // namespace tavric_host_control::model::stream
