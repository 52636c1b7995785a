// The turn engine: one accepted item at a time, from its reserved
// registrations through the reducer call to a committed decision.
//
// The runtime keeps the item it serves in one record, the ServicingTurn,
// from the moment it is taken until its decision is handed to disposal.
// Each step takes the old phase's content out and leaves Settling in its
// place, so a failure midway never leaves two owners of the same content;
// the reducer call alone consumes its plan where it stands. Identifiers
// the runtime mints itself (the turn's sequence number, the lane epochs of
// the egress lanes a commit may bind) never wrap and are never reused:
// running out halts the actor before anything is minted.
//
//   engine.reserve(item, ServicingPosition::SessionHead, at);   // the round's part
//   auto revoked = engine.commit_reserved(disposer, session);   // assemble, run, form, reclaim, dispose
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/actor/pipeline.h"
#include "host-control/handles/admission.h"
#include "host-control/handles/clock.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/input_authority.h"
#include "host-control/ids/monotonic.h"
#include "host-control/journal/dump/dump.h"
#include "host-control/journal/record.h"

namespace tavric_host_control::runtime {

// How long a reducer call took, as far as the clock can tell.
struct Micros {
  std::uint64_t value = 0;
  friend bool operator==(const Micros&, const Micros&) = default;
};
struct ClockWentBackwards {
  friend bool operator==(const ClockWentBackwards&, const ClockWentBackwards&) = default;
};
struct ClockPoisoned {
  friend bool operator==(const ClockPoisoned&, const ClockPoisoned&) = default;
};
using Measured = std::variant<Micros, ClockWentBackwards, ClockPoisoned>;

// The lane epochs a commit may draw on, ordered by session, then stream.
using LaneEpochs = std::map<std::pair<ids::SessionId, ids::StreamId>, ids::EgressLaneEpoch>;

// Where a served item came from: the diagnostics' position kinds.
using ServicingPosition = journal::dump::PositionKind;

// The diagnostics own the phase names and their order; a turn reports its own
// phase in their terms (`name_of` is found beside the enumeration).
using ServicingPhaseTag = journal::dump::ServicingPhaseTag;

namespace phase {
struct Reserved {
  actor::Envelope item;
  ids::Timestamp at;  // the item's time, handed to the reducer
  actor::ClassifiedTransition classified;
  actor::ReservedRegistrations reservation;
  actor::EgressGrowth own_keys;  // the egress keys the item itself may bind
};
struct MaterializationDefect {
  actor::MaterializationMismatch handed_back;
  actor::ReservedRegistrations reservation;
};
struct Reducing {
  std::variant<actor::PreparedTransition, actor::Committed> call;  // the plan until the commit returns
  actor::ReservedRegistrations reservation;                        // drawn on by the prepared call
  ids::Timestamp at;
  std::uint64_t sequence = 0;
  LaneEpochs epochs;
  std::optional<ids::Timestamp> start;
  journal::JournalSeed seed;
};
struct Committed {
  outcome::Decision decision;
  actor::ReservedRegistrations remaining;
  std::vector<invariants::Violation> findings;
  Measured reduce_time;
  std::uint64_t sequence = 0;
  LaneEpochs epochs;
  journal::JournalSeed seed;
};
// The decision being taken into the runtime's books; `permit` is the
// session slot being handed back, kept here when the pool refuses it.
struct Absorbing {
  outcome::Decision decision;
  Measured reduce_time;
  std::uint64_t sequence = 0;
  journal::JournalSeed seed;
  std::optional<model::resources::SessionSlotPermit> permit;
};
// A decision whose after-commit check failed; the actor stops with it.
struct StateCheckViolation {
  outcome::Decision decision;
  std::vector<invariants::Violation> findings;
};
// A reserved turn the runtime halted before its commit: the reservation
// went back to the pools and the item waits here for the halt's drain.
struct HaltPending {
  actor::Envelope item;
};
struct Settling {};
// A turn parked because its reservation was refused with custody broken:
// what the item was and what it asked for, for the drain and the dump. The
// item itself stays with whoever queued it.
struct ReserveRefused {
  journal::CommandSummary item;
  effect::EffectSlotRequest refused;
};
}  // namespace phase

using ServicingPhase =
    std::variant<phase::Reserved, phase::MaterializationDefect, phase::Reducing, phase::Committed, phase::HaltPending,
                 phase::Settling, phase::Absorbing, phase::StateCheckViolation, phase::ReserveRefused>;

// An admitted session's activation endpoint: an admission turn carries it,
// disposal stages it with the decision, and the release hands the session
// over once its ingress is open. Dropped unsent, the admission sees it closed.
struct ActivationDelivery {
  ids::SessionId session;
  ids::AuthorizationIncarnation incarnation;
  platform::runtime::oneshot::Sender<handles::ActivatedSession> endpoint;
};

// The first capacity defect a turn met; never replaced by a later one.
using CapacityDefect = std::variant<actor::shortage::ResultCellsInconsistent, actor::ReclaimDefect>;

struct ServicingTurn {
  std::optional<CapacityDefect> capacity_defect;
  ServicingPosition position = ServicingPosition::SessionHead;
  ServicingPhase phase = phase::Settling{};
  std::optional<ActivationDelivery> activation;  // an admission turn's endpoint

  ServicingPhaseTag tag() const noexcept;
};

// Why the actor halts on its own account.
struct RuntimeIdentityExhausted {
  std::string_view counter;  // "ActorSequence", "EgressLaneEpoch"
  friend bool operator==(const RuntimeIdentityExhausted&, const RuntimeIdentityExhausted&) = default;
};
struct ShutdownHalt {
  friend bool operator==(const ShutdownHalt&, const ShutdownHalt&) = default;
};
// A trusted item, which may not be refused, found no lifecycle registration.
struct LifecycleReserveExhausted {
  friend bool operator==(const LifecycleReserveExhausted&, const LifecycleReserveExhausted&) = default;
};
// A reducer's fatal disposition, or the runtime's own: a recorded invariant
// violation halts with InvariantViolation "cross-custody capture". Two
// defects of the runtime's ingress carry a cause of their own, which the
// diagnostics name instead of the reason: a session end taken while another
// for the same session still waits (TrustedIngressDefect), and a claimed
// terminal notification its mailbox would not take back
// (NotificationTerminalUnplaceable). Their reason is kept for the log.
struct FatalDisposition {
  enum class Cause : std::uint8_t { Disposition, TrustedIngressDefect, NotificationTerminalUnplaceable };
  outcome::FatalReason reason;
  Cause cause = Cause::Disposition;
  friend bool operator==(const FatalDisposition&, const FatalDisposition&) = default;
};
using RuntimeHalt = std::variant<RuntimeIdentityExhausted, handles::ClockRegression, ShutdownHalt, FatalDisposition,
                                 LifecycleReserveExhausted>;
// The halt as the operator reads it: the kind and what it carries, e.g.
// FatalDisposition(InvariantViolation("cross-custody capture")).
std::ostream& operator<<(std::ostream& out, const RuntimeHalt& halt);

// What happens to a committed decision next: absorbed, staged and settled.
class Disposer {
 public:
  virtual ~Disposer() = default;
  // Returns the sessions whose ingress the turn revoked.
  virtual std::vector<ids::SessionId> dispose_committed(ServicingTurn& turn, std::optional<ids::SessionId> served) = 0;
};

struct TurnEngineParts {
  model::host::HostState* state = nullptr;
  model::resources::EffectBudget* budget = nullptr;
  actor::DomainReducers* domains = nullptr;
  std::shared_ptr<handles::SharedClock> clock;
  std::shared_ptr<handles::InputAuthorityFactCell> input_facts;
  std::shared_ptr<handles::IngressGates> gates;
  // The egress keys a commit may newly bind beyond the item's own.
  std::function<actor::EgressGrowth(const model::host::HostState&)> growth_upper;
  // Closes every gate, fence and book (RuntimeBooks::close_gates); without
  // it only the gates' flag is set.
  std::function<void()> close_gates;
};

class TurnEngine {
 public:
  explicit TurnEngine(TurnEngineParts parts);

  // Classifies an accepted item and reserves its registrations; the turn
  // then stands in Reserved. An optional or lifecycle shortage leaves no turn
  // and changes nothing; result cells that do not add up are a capacity
  // defect, sealed at once (seal_capacity_defect). The caller keeps the item
  // whenever the reservation fails: it is copied, or moved, into the turn
  // only once its registrations are reserved.
  std::expected<void, actor::ReserveShortage> reserve(const actor::Envelope& item, ServicingPosition position,
                                                      ids::Timestamp at);
  std::expected<void, actor::ReserveShortage> reserve(actor::Envelope&& item, ServicingPosition position,
                                                      ids::Timestamp at);
  // The same for an item the caller has classified already (a notification
  // whose session fence is checked between the classification and the
  // reservation).
  std::expected<void, actor::ReserveShortage> reserve_classified(actor::Envelope item,
                                                                 actor::ClassifiedTransition classified,
                                                                 ServicingPosition position, ids::Timestamp at);
  // Ends a Reserved turn that will not be committed (its claim was
  // cancelled): the reservation goes back to the pools and the item is
  // handed back. When the pools refuse, the turn keeps its item, records a
  // capacity defect, the gates close and nothing is handed back.
  std::optional<actor::Envelope> cancel_reserved();

  // A reservation refused because custody no longer adds up. Without a turn
  // in service, a ReserveRefused turn keeps the defect, the item's summary,
  // the refused request and the activation endpoint for the drain; with one,
  // the defect is not that turn's, so the given parts are dropped (an unsent
  // endpoint closes and its admission hears). The gates close either way;
  // the halt record is left as it is.
  void seal_capacity_defect(CapacityDefect defect, journal::CommandSummary item, effect::EffectSlotRequest refused,
                            ServicingPosition position, std::optional<ActivationDelivery> activation = std::nullopt);

  // Serves the Reserved turn through disposal; empty when it stopped early.
  std::vector<ids::SessionId> commit_reserved(Disposer& disposer, std::optional<ids::SessionId> served);
  bool assemble_reducer_call(std::uint64_t sequence, LaneEpochs epochs);
  bool run_reducer_call();
  bool form_committed();
  // True when the turn must not be disposed.
  bool reclaim_committed();

  std::optional<ServicingTurn>& turn() noexcept { return turn_; }
  const std::optional<RuntimeHalt>& halt() const noexcept { return halt_; }
  // The first recorded halt wins; the gates close either way.
  void record_halt(RuntimeHalt cause);
  void close_gates();
  std::optional<std::uint64_t> last_sequence() const noexcept { return last_sequence_; }

  // Where the runtime's own counters stand (tests start them near the top).
  void set_counters(std::uint64_t next_sequence, std::uint64_t next_lane_epoch) {
    sequences_ = ids::Monotonic<std::uint64_t>(next_sequence);
    lane_epochs_ = ids::Monotonic<ids::EgressLaneEpoch>(next_lane_epoch);
  }

 private:
  // Halts a Reserved turn before its commit: its reservation goes back to
  // the pools and the turn keeps its item (HaltPending) for the drain, the
  // first halt is recorded and the gates close. When the pools refuse the
  // reservation back, the turn keeps it with a capacity defect instead and
  // only the gates close.
  void halt_pending(RuntimeHalt cause);
  // The reservations' common part: the item goes into the turn (copied or
  // moved, as it was handed over) only when its registrations were reserved.
  template <typename Item>
  std::expected<void, actor::ReserveShortage> reserve_item(Item&& item, actor::ClassifiedTransition&& classified,
                                                           ServicingPosition position, ids::Timestamp at);
  template <typename Phase>
  Phase take_phase();

  TurnEngineParts parts_;
  std::optional<ServicingTurn> turn_;
  std::optional<RuntimeHalt> halt_;
  ids::Monotonic<std::uint64_t> sequences_{0};
  ids::Monotonic<ids::EgressLaneEpoch> lane_epochs_{0};
  std::optional<std::uint64_t> last_sequence_;
};

}  // namespace tavric_host_control::runtime
