// What becomes of a committed decision: disposal takes it into the
// runtime's books and stages it; settlement later decides, once for the
// whole staged turn, whether its outputs may leave the actor, and releases
// them in a fixed order.
//
// Release order (each step finishes before the next starts):
//   1. custody published (and, on every 64th disposed commit, checked),
//      before anything of the turn is journaled;
//   2. gates closed, shutdown requested or a failed release preflight:
//      the turn is journaled as suppressed and its receipts withheld;
//   3. otherwise journaled ReleaseAuthorized, then: pending activations
//      registered, receipts fired, publications sent, replies released,
//      effects dispatched, registrations retired, activations delivered.
// Answers and publications leave before effects are dispatched, and an
// activation is delivered last, when the session's lane channels already
// hold this turn's publications.
//
// A violation found by any step is recorded once, halts the runtime with
// "cross-custody capture" and closes its gates; the halt's drain takes
// over what is still in custody. Everything here runs on the actor task.
//
//   auto revoked = engine.commit_reserved(settler, session);   // disposal
//   settler.settle_turn();                                      // before the next item
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/invariants/checks/snapshot.h"
#include "host-control/journal/dump/dump.h"
#include "host-control/journal/ring.h"
#include "host-control/runtime/books.h"
#include "host-control/runtime/turn.h"
#include "host-control/supervisor/supervisor.h"

namespace tavric_host_control::runtime {

// What disposal leaves for the release.
struct StagedDecision {
  outcome::Decision decision;
  std::uint64_t sequence = 0;
  Measured reduce_time;
  std::optional<journal::JournalSeed> seed;  // taken when the turn is journaled
  std::optional<ActivationDelivery> activation;
  // The outcome of the item its turn served, as the turn accepted it.
  std::optional<command::CommandOutcomeTarget> accepted;
};

struct StagedTurn {
  std::vector<StagedDecision> decisions;  // commit order
  bool suppressed = false;
};

// The registrations the released outputs used, each list in decision order.
struct RetirementPlan {
  std::vector<ids::ReplyTarget> replies;
  std::vector<ids::ReceiptTarget> receipts;  // internal receipts, then catalog deliveries, per decision
  std::vector<ids::DeadlineId> deadlines;
  std::vector<ids::EffectId> effects;

  static RetirementPlan of(const std::vector<StagedDecision>& decisions);
};

enum class ReleasePhase : std::uint8_t { Held, OutputsReleased, Dispatching, RetirementPending };

// Where released outputs go. The books adapter below serves receipts and
// replies; the composition adds the supervisor's dispatch, the lane and
// workspace channels and the activation hand-over.
class ReleaseOutlets {
 public:
  virtual ~ReleaseOutlets() = default;
  // The receipt book's registration of a target, if any.
  virtual std::optional<handles::ReceiptExpectation> expectation_of(ids::ReceiptTarget target) = 0;
  virtual void fire(ids::ReceiptTarget target, handles::CommitAck ack) = 0;
  virtual void publish(const outcome::Publication& publication) = 0;
  virtual void release(ids::ReplyTarget target, outcome::Reply reply) = 0;
  // False: the runtime has no effect supervisor, and effects are not queued.
  virtual bool dispatches() const = 0;
  virtual void dispatch(effect::Effect effect, std::uint64_t sequence) = 0;
  virtual void retire(ids::ReplyTarget target) = 0;
  virtual void retire(ids::ReceiptTarget target) = 0;
  // False when the activation's receiver is gone.
  virtual bool deliver(ActivationDelivery activation) = 0;
};

using CustodySnapshot = invariants::CustodyInvariantSnapshot;

// The invariant suite run over the host state and a custody snapshot
// (invariants::run_checks in production).
using CustodyChecks =
    std::function<std::vector<invariants::Violation>(const model::host::HostState&, const CustodySnapshot&)>;

struct SettlerParts {
  model::host::HostState* state = nullptr;
  model::resources::EffectBudget* budget = nullptr;
  RuntimeBooks* books = nullptr;
  TurnEngine* engine = nullptr;                        // the halt record and the gates
  supervisor::EffectSupervisor* supervisor = nullptr;  // none: slots cannot be returned, checks never run
  ReleaseOutlets* outlets = nullptr;
  journal::ring::DecisionRing* ring = nullptr;
  CustodyChecks checks;
};

// Asks the effect supervisor to forget a joined session task: none when it
// is not ready yet, else the session's transport source, if it had one.
using RemoveJoinedSession =
    std::function<std::optional<std::optional<ids::NotificationSourceId>>(ids::SessionTaskLease)>;

class Settler final : public Disposer {
 public:
  explicit Settler(SettlerParts parts);

  // Absorbs a committed decision and stages it, or journals it and halts
  // (reducer-fatal) or stops the actor (after-commit check failed).
  // Returns the sessions whose ingress the turn revoked.
  std::vector<ids::SessionId> dispose_committed(ServicingTurn& turn, std::optional<ids::SessionId> served) override;

  // Settles the staged turn; false when there was nothing to settle.
  bool settle_turn();
  // Answers the staged receipts with the withheld acknowledgement, once.
  void suppress_staged();
  // Journals the committed shutdown turn (Shutdown, or StateCheckViolation
  // and the actor stops) and drops its decision: nothing of it is released.
  void dispose_shutdown_commit();
  // Records a violation once; the first halts the runtime.
  void record_violation(const invariants::Violation& violation);
  void publish_custody();
  CustodySnapshot custody_snapshot() const;
  // Fills the sections of a diagnostic capture the settler owns: the
  // journal, the recorded violations, the counts, the staged turn, the
  // releasing turn and the fatal turn's targets. The caller stamps it.
  void capture_settlement(journal::dump::DiagnosticCapture& capture) const;
  void request_shutdown() noexcept { shutdown_requested_ = true; }
  // Retires a session task's books once it is both joined and ordered
  // removed by a committed decision; true when it did.
  bool retire_root_if_settled(ids::SessionTaskLease task);
  // The supervisor joined a session's root task: it joins the first
  // retirement set, and the books go once a decision ordered the removal.
  void note_joined(ids::SessionTaskLease task) {
    joined_.insert(task);
    (void)retire_root_if_settled(task);
  }
  // Without one a settled task is forgotten with no transport source.
  void set_remove_joined_session(RemoveJoinedSession remove) { remove_joined_session_ = std::move(remove); }
  // The answer targets of the items the runtime has taken in and still
  // queues for service; the custody snapshot counts them as the runtime's.
  void set_queued_outcomes(std::function<std::vector<command::CommandOutcomeTarget>()> queued) {
    queued_outcomes_ = std::move(queued);
  }
  // The admissions the runtime holds whose session record does not exist
  // yet: their tasks and fences are registered from the moment they are
  // answered, so the custody snapshot names them as reserved.
  using ReservedAdmissions = std::vector<std::pair<ids::SessionId, ids::SessionTaskLease>>;
  void set_reserved_admissions(std::function<ReservedAdmissions()> reserved) {
    reserved_admissions_ = std::move(reserved);
  }
  // The sessions whose end the runtime holds and has not served yet (offered
  // to the terminal cell, or taken from it and kept for a later turn). A root
  // that ends revokes its own fence first, so until that end is served such a
  // session's record still stands as it was beside a revoked fence; the
  // custody snapshot names those sessions as revoked.
  void set_held_ends(std::function<std::set<ids::SessionId>()> held) { held_ends_ = std::move(held); }

  // The served session's fence guard, held by the phase from the fence
  // check through the commit: a transition of that session's ingress goes
  // through it instead of locking the fence a second time. Cleared with none.
  void hold_served_fence(std::optional<ids::SessionId> session, handles::SessionIngressFence::Guard* guard) noexcept {
    held_session_ = session;
    held_guard_ = guard;
  }
  // Activations still waiting for their session's ingress to open, taken
  // out (to be sealed at an unexpected end).
  std::map<ids::AuthorizationIncarnation, ActivationDelivery> take_pending_activations() {
    return std::exchange(pending_activations_, {});
  }
  // Every activation endpoint the settler holds: the staged decisions',
  // the fatal turn's and those waiting for an open ingress (unexpected.cpp).
  std::vector<ActivationDelivery> take_held_activations();

  // The halt's drain takes what was never released: the staged decisions
  // (left suppressed) and the reducer-fatal turn.
  std::vector<StagedDecision> take_staged_for_halt() { return std::exchange(staged_.decisions, {}); }
  std::optional<StagedDecision> take_fatal_turn() { return std::exchange(fatal_turn_, std::nullopt); }
  // Names the outcome the reducer-fatal turn accepted (when the item it
  // served had one and the fatal turn has none yet).
  void note_fatal_accepted(const std::optional<command::CommandOutcomeTarget>& accepted) {
    if (fatal_turn_ && !fatal_turn_->accepted) fatal_turn_->accepted = accepted;
  }

  const StagedTurn& staged() const noexcept { return staged_; }
  const std::optional<StagedDecision>& fatal_turn() const noexcept { return fatal_turn_; }
  const std::vector<invariants::Violation>& recorded_violations() const noexcept { return violations_; }
  const std::set<ids::EffectId>& outstanding_completions() const noexcept { return outstanding_; }
  const std::map<ids::AuthorizationIncarnation, ActivationDelivery>& pending_activations() const noexcept {
    return pending_activations_;
  }
  const std::set<ids::SessionTaskLease>& removed_joined_sessions() const noexcept { return removed_joined_; }
  const std::set<ids::SessionTaskLease>& joined_sessions() const noexcept { return joined_; }
  std::optional<ReleasePhase> release_phase() const noexcept { return release_phase_; }
  std::uint64_t disposed_commits() const noexcept { return disposed_commits_; }
  std::uint64_t suppressed_decisions() const noexcept { return suppressed_decisions_; }
  std::uint64_t released_decisions() const noexcept { return released_decisions_; }
  std::uint64_t custody_publications() const noexcept { return custody_publications_; }
  std::uint64_t ingress_anomalies() const noexcept { return ingress_anomalies_; }
  std::size_t undelivered_activations() const noexcept { return undelivered_; }
  const std::optional<CustodySnapshot>& last_custody() const noexcept { return last_custody_; }

 private:
  // The custody snapshot's slot and cell counts, and its delivery books.
  void gather_slot_custody(CustodySnapshot& snapshot) const;
  void gather_deadline_custody(CustodySnapshot& snapshot) const;
  void gather_lane_custody(CustodySnapshot& snapshot) const;
  void gather_source_custody(CustodySnapshot& snapshot) const;
  void gather_delivery_custody(CustodySnapshot& snapshot) const;
  journal::TurnCounts turn_counts() const;
  journal::PolicyEpochs policy_epochs() const;
  void append_turn(const journal::JournalDisposition& disposition);
  std::vector<journal::DispatchSummary> dispatch_summaries(const journal::JournalSeed& seed,
                                                           const outcome::Decision& decision) const;
  void journal_one(const journal::JournalSeed& seed, const outcome::Decision& decision, const Measured& reduce,
                   journal::JournalDisposition disposition);
  // The halt every recorded violation sets.
  void halt_for_violation(const invariants::Violation& violation);
  std::optional<invariants::Violation> release_preflight();
  void apply_runtime_commits(const outcome::Decision& decision);
  bool transition_ingress(const outcome::Decision& decision, std::optional<ids::SessionId> served,
                          std::vector<ids::SessionId>& revoked);
  bool return_session_slots(ServicingTurn& turn);
  void fire_receipts(std::vector<StagedDecision>& decisions);
  void deliver_activations();
  void end_turn(ServicingTurn& turn);
  [[noreturn]] void assert_clean(const std::vector<invariants::Violation>& findings) const;

  SettlerParts parts_;
  StagedTurn staged_;
  std::optional<StagedDecision> fatal_turn_;
  std::vector<invariants::Violation> violations_;
  std::set<ids::EffectId> outstanding_;
  std::map<ids::AuthorizationIncarnation, ActivationDelivery> pending_activations_;
  std::set<ids::SessionTaskLease> removed_joined_;
  std::set<ids::SessionTaskLease> joined_;  // the supervisor joined the root task
  RemoveJoinedSession remove_joined_session_;
  std::function<std::vector<command::CommandOutcomeTarget>()> queued_outcomes_;
  std::function<ReservedAdmissions()> reserved_admissions_;
  std::function<std::set<ids::SessionId>()> held_ends_;
  std::optional<ReleasePhase> release_phase_;
  std::optional<CustodySnapshot> last_custody_;
  bool shutdown_requested_ = false;
  bool input_committed_ = false;  // an input admission was advanced
  std::uint64_t disposed_commits_ = 0;
  std::uint64_t suppressed_decisions_ = 0;
  std::uint64_t released_decisions_ = 0;
  std::uint64_t custody_publications_ = 0;
  std::uint64_t ingress_anomalies_ = 0;
  std::size_t undelivered_ = 0;
  std::optional<ids::SessionId> held_session_;
  handles::SessionIngressFence::Guard* held_guard_ = nullptr;
};

// Receipts and replies through the runtime's books; the rest through the
// given hooks (none: nothing is dispatched, published or delivered).
class BookOutlets : public ReleaseOutlets {
 public:
  explicit BookOutlets(RuntimeBooks& books) : books_(books) {}
  std::optional<handles::ReceiptExpectation> expectation_of(ids::ReceiptTarget target) override;
  void fire(ids::ReceiptTarget target, handles::CommitAck ack) override;
  void publish(const outcome::Publication& publication) override;
  void release(ids::ReplyTarget target, outcome::Reply reply) override;
  bool dispatches() const override { return static_cast<bool>(on_dispatch); }
  void dispatch(effect::Effect effect, std::uint64_t sequence) override;
  void retire(ids::ReplyTarget target) override;
  void retire(ids::ReceiptTarget target) override;
  bool deliver(ActivationDelivery activation) override;

  std::function<void(effect::Effect, std::uint64_t)> on_dispatch;
  std::function<void(const outcome::Publication&)> on_publish;
  std::function<bool(ActivationDelivery)> on_deliver;

 private:
  RuntimeBooks& books_;
};

}  // namespace tavric_host_control::runtime
