// Everything the host-control actor owns, and one round of its service.
//
// The runtime holds the decision state, the ingress channels through which
// the host reaches the actor, the books and cells producers share with it,
// the effect supervisor and the decision journal. Only the actor task
// touches it. Each round drains the channels into the runtime's own queues,
// then serves the sources in a fixed order with fixed budgets, settling the
// staged turn before each next item is committed:
//
//   local lifecycle 4, admissions 1, terminal notifications 4, readiness
//   4, completions 8 (in rotation from the scan cursor), one pass over the
//   mailboxes' activity, session commands 8; a requested shutdown is
//   committed on its own.
//
// An admission is answered during the drain with a provisional admission
// (a pending fence, a terminal cell, a reply route and an activation
// route); once its admitter releases it, it is served as AdmitSession, and
// the activated session is handed over when its ingress opens.
//
// A busy phase stops at its budget and the round reports progress, so the
// loop runs it again at once; nothing can starve the phases after it.
//
//   auto runtime = HostRuntime::with_ports(boot, clock, std::move(ports));
//   auto [progress, halted] = runtime->run_round();
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"

#include "host-control/actor/reducers.h"
#include "host-control/handles/admission.h"
#include "host-control/handles/clock.h"
#include "host-control/handles/lifecycle.h"
#include "host-control/handles/sinks.h"
#include "host-control/handles/wake.h"
#include "host-control/journal/dump/dump.h"
#include "host-control/journal/ring.h"
#include "host-control/runtime/admission.h"
#include "host-control/runtime/admission_custody.h"
#include "host-control/runtime/books.h"
#include "host-control/runtime/completion_cells.h"
#include "host-control/runtime/diagnostics.h"
#include "host-control/runtime/intake_queues.h"
#include "host-control/runtime/notice_custody.h"
#include "host-control/runtime/notification_sources.h"
#include "host-control/runtime/observe_door.h"
#include "host-control/runtime/session_ends.h"
#include "host-control/runtime/settle.h"
#include "host-control/runtime/turn.h"
#include "host-control/supervisor/supervisor.h"

namespace tavric_host_control::runtime {

namespace mpsc = platform::runtime::mpsc;

// A host-wide lifecycle decision handed in by the local host (a host stop,
// the secure desktop coming or going).
struct PolicyIntent {
  command::LifecycleCommand command;
  std::optional<command::CommandOutcomeTarget> outcome;
};

// An admission the runtime never answered: its requester saw the channel
// close; the runtime keeps what was asked for the exit record.
struct SealedAdmission {
  command::VerifiedAdmission admission;
  std::optional<command::SessionStartup> startup;
};

// A reply the host state owed at the halt, handed over with the client
// operation it answers and where the state held it.
struct TransferredReply {
  ids::ReplyTarget target;
  std::optional<ids::ClientOperationId> op;
  std::string_view label;
};

// Everything a halt left in the runtime's custody, each item listed once,
// in this order, for the exit record. Nothing here is answered any more:
// the books were closed at the halt (receipts got the withheld
// acknowledgement, reply slots were released).
struct HaltReport {
  std::vector<command::SessionCommandEnvelope> commands;
  // Admissions answered but not served: withdrawn, released (now refused)
  // and still waiting for their admitter.
  std::vector<actor::LifecycleEnvelope> admissions;
  std::vector<SealedAdmission> sealed_admissions;
  // Every other lifecycle item: session ends, the lifecycle queue, a
  // pending input-authority fact, refused trusted items.
  std::vector<actor::LifecycleEnvelope> lifecycle;
  std::vector<DrainedTerminalOffer> terminal_offers;
  std::vector<PolicyIntent> policy_intents;
  std::vector<effect::Completion> completions;
  std::vector<notification::BackendNotificationEnvelope> notifications;
  // What the host state itself still owed: replies handed over (each with
  // its registration's operation) and receipts answered withheld.
  std::vector<TransferredReply> transferred_replies;
  std::vector<ids::ReceiptTarget> receipts_answered;
  // What the host state waited on that was never dispatched, failed at the
  // halt (a label each), and the terminal notifications still owed.
  std::vector<std::string_view> undispatched;
  std::vector<journal::dump::OwedTerminal> owed_terminals;
  // What a reducer-fatal turn staged and the outcome it accepted, each with
  // its "reducer-fatal …" reason.
  std::vector<diagnostics::OwedOutcomeRecord> fatal_turn_outcomes;
};

// The record of a terminal notification a source still owes the actor.
journal::dump::OwedTerminal owed_terminal_of(ids::NotificationSourceId source,
                                             const notification::BackendNotificationEnvelope& envelope);

// What the runtime still held when the actor task ended without its exit
// record, once its custody was closed and sealed: what waited in the
// ingress channels (taken out, never answered), the doors found poisoned
// (sorted, each once), and how much was sealed and told to stop.
struct UnexpectedCustody {
  std::vector<SealedAdmission> sealed_admissions;
  std::vector<command::SessionCommandEnvelope> commands;
  std::vector<PolicyIntent> intents;
  std::vector<std::string> defects;
  std::size_t observe_requests = 0;  // dropped, each requester told "closed"
  std::size_t sealed_endpoints = 0;
  supervisor::CooperativeStopCounts stopped;
};

struct RoundResult {
  bool progress = false;
  bool halted = false;
};

// Ingress capacities and per-phase budgets of one round.
struct Budgets {
  static constexpr std::size_t kCommandChannel = 256;
  static constexpr std::size_t kAdmissionChannel = 64;
  // Admissions answered and not yet served (handoffs plus runnable).
  static constexpr std::size_t kAdmissionCustody = 64;
  static constexpr std::size_t kAdmissions = 1;
  static constexpr std::size_t kPolicyChannel = 8;
  static constexpr std::size_t kCompletionChannel = 512;
  static constexpr std::size_t kLifecycleQueue = 8;
  static constexpr std::size_t kCommandQueue = 256;
  static constexpr std::size_t kLocalTurns = 4;
  static constexpr std::size_t kCompletions = 8;
  // Terminal notifications, and readiness, claimed per round (each).
  static constexpr std::size_t kClaims = 4;
  static constexpr std::size_t kSessionCommands = 8;
};

// The producers' ends, cloned out of the runtime for its handles.
struct IngressEnds {
  mpsc::Sender<command::SessionCommandEnvelope> commands;
  mpsc::Sender<PolicyIntent> policy;
  mpsc::Sender<handles::AdmissionRequest> admissions;
};

// The host-wide publications the actor's handle watches.
struct HostWatches {
  watch::Receiver<std::optional<outcome::publication::Workspace>> workspace;
  watch::Receiver<std::optional<outcome::publication::HostStatus>> host_status;
};

class HostRuntime {
 public:
  // The clock becomes the shared clock's; the ports become the supervisor's.
  static std::unique_ptr<HostRuntime> with_ports(const model::host::BootFacts& boot,
                                                 std::shared_ptr<ports::Clock> clock, ports::dispatch::HostPorts ports);
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;
  ~HostRuntime();

  // One round; halted once the gates are closed.
  RoundResult run_round();
  // Moves what producers sent into the runtime's queues; true on progress.
  bool drain_ingress();

  // ---- what the actor's handle and the exit path reach ----
  // The gates, both books and the input-authority fact cell are the books'.
  const std::shared_ptr<handles::RuntimeWake>& wake() const noexcept { return wake_; }
  handles::LocalLifecycleHandle lifecycle_handle() const { return handles::LocalLifecycleHandle(shutdown_, wake_); }
  // What registering the root of `task` hands the host: the session's
  // lifecycle handle (its fence and terminal cell) and the notification
  // sink of its transport source. None once the session's books are gone.
  std::optional<ports::dispatch::SessionRootRegistration> root_registration(
      ids::SessionTaskLease task, std::optional<command::SessionStartup> startup) const;
  IngressEnds ingress() const { return IngressEnds{*command_tx_, *policy_tx_, *admission_tx_}; }
  HostWatches host_watches() const { return HostWatches{surface_.workspace(), surface_.host_status()}; }
  const std::optional<RuntimeHalt>& halt() const noexcept { return engine_->halt(); }
  supervisor::EffectSupervisor& supervisor() noexcept { return *supervisor_; }
  RuntimeBooks& books() noexcept { return books_; }
  model::host::HostState& state() noexcept { return state_; }
  const journal::ring::DecisionRing& ring() const noexcept { return ring_; }
  Settler& settler() noexcept { return *settler_; }
  TurnEngine& engine() noexcept { return *engine_; }
  model::resources::EffectBudget& budget() noexcept { return budget_; }
  std::uint64_t cycles() const noexcept { return cycles_; }

  // ---- custody the exit drain reads, each part with its own state ----
  IntakeQueues& intake() noexcept { return intake_; }
  CompletionCells& completions() noexcept { return completions_; }
  AdmissionCustody& admissions() noexcept { return admissions_; }
  SessionEnds& session_ends() noexcept { return ends_; }
  NoticeCustody& notices() noexcept { return notices_; }
  const std::map<ids::SessionId, SessionLanes>& session_lanes() const noexcept { return lanes_; }
  // Whether a peeked notification may be claimed now.
  bool terminal_runnable(const notification::BackendNotificationEnvelope& envelope) const;
  bool readiness_runnable(const notification::BackendNotificationEnvelope& envelope) const;

  // What the exit drain takes out of custody; dropped after the exit record
  // is published, so producers learn of the halt only once it is readable.
  struct Custody {
    std::deque<actor::LifecycleEnvelope> lifecycle;
    std::deque<command::SessionCommandEnvelope> commands;
    std::map<std::uint64_t, effect::Completion> completions;
    // Admissions not yet served and activations not yet delivered: dropped
    // with the rest, their endpoints close, so every admitter hears.
    std::map<ids::SessionId, PendingHandoff> handoffs;
    std::deque<RunnableAdmission> admissions;
    std::map<ids::AuthorizationIncarnation, ActivationDelivery> activations;
    std::vector<actor::Envelope> retained;
  };
  Custody take_custody();

  // What a halt's drain hands the actor: the report it publishes, and the
  // custody whose endpoints (activations, handoffs) close only when it is
  // dropped, after the record is out.
  struct HaltDrain {
    HaltReport report;
    Custody closing;
  };
  // Takes everything out of custody once per halt. Nothing when no halt is
  // recorded, when a producer is still inside an ingress gate (wait for the
  // gates' quiescence and call again) or once the report was given.
  std::optional<HaltDrain> drain_halt_custody();
  bool halt_drained() const noexcept { return halt_drained_; }

  // The diagnostics of the runtime as it stands between rounds: the
  // journal (each record carries the counts after its turn), the halt and
  // what waits in its queues. Reads each shared cell once; changes nothing.
  journal::dump::DiagnosticCapture diagnostic_capture();

  // The diagnostics door the actor task reads; an unexpected end closes it.
  void attach_observe(std::shared_ptr<ObserveDoor> door) { observe_door_ = std::move(door); }
  // After an unexpected end (unexpected.cpp): closes what close_gates
  // closes, each step carried on through a poisoned lock and named in
  // `defects`, plus the diagnostics door; tells every worker to stop and
  // wakes the runtime. Returns what the stop reached.
  supervisor::CooperativeStopCounts close_unexpected(std::vector<std::string>& defects);
  // Then seals both books and every activation endpoint still held, takes
  // what waits in the admission, command, policy and diagnostics channels
  // out, and keeps it all as the unexpected custody (once; a second call
  // changes nothing).
  void seal_unexpected(std::vector<std::string> defects, supervisor::CooperativeStopCounts stopped);
  const std::optional<UnexpectedCustody>& unexpected_custody() const noexcept { return unexpected_; }
  // Closes every activation endpoint the runtime still holds (pending
  // handoffs, runnable admissions, the turn in service, staged decisions,
  // the fatal turn, activations awaiting an open fence) without a value;
  // returns how many were sealed now.
  std::size_t seal_activation_endpoints();

 private:
  // Hands the settler the runtime's queues its custody snapshot reads.
  void install_custody_views();
  // The halt drain's hand-over of what the host state owed its waiters.
  void transfer_state_outcomes(HaltReport& report);
  // Where each admission's activation endpoint waits.
  friend std::vector<journal::dump::ActivationPositionSummary> diagnostics::activation_positions(HostRuntime& runtime);
  // The halt drain's end of the turns never released (staged, fatal): their
  // effects give their budget back and what waited on them fails.
  void retire_unreleased_turns(HaltReport& report);
  HostRuntime() = default;

  // Halted: not taken into service, the item stays where it was queued.
  // HaltedInTurn: reserved, then halted before its commit; the turn in
  // service keeps the item for the halt's drain, so its queue lets it go.
  enum class Served : std::uint8_t { Committed, Short, Halted, HaltedInTurn };
  // Samples the clock, reserves for the item and commits it; a shortage
  // hands the item back untouched.
  // `on_reserved` runs once the item is reserved, before its commit (an
  // admission hands its activation endpoint to the turn there); `held` is
  // the served session's fence guard, held through the commit.
  Served serve(actor::Envelope& item, ServicingPosition position, std::optional<ids::SessionId> session,
               const std::function<void(ServicingTurn&)>& on_reserved = {},
               handles::SessionIngressFence::Guard* held = nullptr);
  void after_commit(std::size_t staged_before);
  bool halt_on_poisoned_clock();
  void shutdown_self_commit();
  bool serve_local_phase();
  bool serve_admission_phase();
  // The drain's admission steps.
  bool drain_admissions();
  void admit_one(handles::AdmissionRequest request);
  bool drain_withdrawn();
  bool deliver_activation(ActivationDelivery activation);
  // A reconcile of a session's egress takes the lanes it minted and the
  // session's admission and ingress fences to its dispatch; a reconcile of
  // its quality policy takes the session's ingress fence.
  void stage_egress(const effect::Effect& effect);
  // The sources the supervisor let go of.
  bool collect_superseded_sources();
  // The local phase's second source: the retained session end with the
  // smallest key. Short or halted: false.
  std::optional<Served> serve_retained_end();
  // The local phase's first source: a pending input-authority fact.
  std::optional<Served> serve_input_fact();
  // Queues a PrimaryMaintenance turn when the primary capture needs one.
  void queue_primary_maintenance();
  bool serve_completion_phase();
  bool serve_session_commands();
  // The notification phases (claims.cpp).
  enum class NoticeServed : std::uint8_t { Committed, NotServed, Defect };
  // Serves one notification taken from its mailbox, under its claim when it
  // has one; one that is not served is put back (activity waits parked in
  // the notice custody until it goes back to its mailbox).
  NoticeServed serve_notification(const std::shared_ptr<handles::SourceMailbox>& mailbox,
                                  notification::BackendNotificationEnvelope envelope,
                                  std::optional<handles::ClaimToken> token, ServicingPosition position);
  // True when the runtime keeps the notification (it halts).
  bool park_claimed(handles::SourceMailbox& mailbox, handles::ClaimToken& token,
                    notification::BackendNotificationEnvelope envelope);
  bool serve_claim_phase(handles::ClaimClass claim_class);
  bool serve_activity_sweep();

  model::host::HostState state_{model::host::BootFacts{}};
  model::resources::EffectBudget budget_;
  std::shared_ptr<handles::RuntimeWake> wake_;
  std::shared_ptr<handles::SharedClock> clock_;
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  bool noted_shutdown_ = false;
  RuntimeBooks books_;
  actor::HostReducers reducers_;
  journal::ring::DecisionRing ring_;
  std::optional<supervisor::EffectSupervisor> supervisor_;
  std::optional<BookOutlets> outlets_;
  std::optional<TurnEngine> engine_;
  std::optional<Settler> settler_;

  std::optional<mpsc::Sender<command::SessionCommandEnvelope>> command_tx_;
  std::optional<mpsc::Receiver<command::SessionCommandEnvelope>> command_rx_;
  std::optional<mpsc::Sender<handles::AdmissionRequest>> admission_tx_;
  std::optional<mpsc::Receiver<handles::AdmissionRequest>> admission_rx_;
  std::optional<mpsc::Sender<PolicyIntent>> policy_tx_;
  std::optional<mpsc::Receiver<PolicyIntent>> policy_rx_;
  std::optional<mpsc::Receiver<effect::Completion>> completion_rx_;

  IntakeQueues intake_;
  CompletionCells completions_;
  AdmissionCustody admissions_;
  NotificationSources sources_;
  SessionEnds ends_;
  NoticeCustody notices_;
  std::map<ids::SessionId, SessionLanes> lanes_;
  PublicationSurface surface_;
  std::uint64_t cycles_ = 0;
  bool halt_drained_ = false;
  std::vector<journal::dump::OwedTerminal> owed_at_halt_;
  std::vector<journal::dump::TransferredAtHalt> transferred_at_halt_;
  std::shared_ptr<ObserveDoor> observe_door_;
  std::optional<UnexpectedCustody> unexpected_;
};

}  // namespace tavric_host_control::runtime
