// The diagnostics dump: one JSON document with the actor's whole custody at
// one moment and its recent decisions.
//
// The runtime takes a DiagnosticCapture of itself between cycles (or the
// exit cell from its terminal record); `render` turns it into a
// DumpDocument, an owned value that may leave the actor, and `to_json`
// writes it compactly, members in order, absent values null, enumerations
// externally tagged. The document's first four keys are always "as_of",
// "model", "journal_range", "journal_dropped".
//
// No record here has a field for a credential: the session principal, the
// grant binding and the connection of an admission are never captured, and
// the only texts are fixed labels of the program and the client operation
// ids the viewers sent.
//
//   DiagnosticCapture capture;
//   copy_journal(ring, capture);   // and the runtime's sections
//   const std::string text = to_json(render(capture));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/journal/record.h"
#include "host-control/journal/ring.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/decision.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host_control::journal::delivery {

// How an answered intent receipt was released.
struct ReceiptReleaseSummary {
  // The forms test casts 0 to 4 to this type to reach each kind, so a new or moved kind needs a
  // matching change in that loop.
  enum class Kind : std::uint8_t { IntentCommitted, IntentCompleted, IntentRefused, CatalogDelivered, Uncommitted };
  Kind kind = Kind::Uncommitted;
  // Holds its default under the other kinds too, so NotAuthorized here means a refusal only after
  // kind has been checked.
  outcome::Refusal refusal = outcome::Refusal::NotAuthorized;  // IntentRefused
};

// Shared by wire replies and receipts. Of the four phases, ReleasedAwaitingRetirement is the one
// that carries details, which the two structs below hold beside it.
enum class DeliveryPhase : std::uint8_t {
  Pending,
  ReleasedAwaitingRetirement,
  DecidedClosedAwaitingRetirement,
  ClosedAwaitingRetirement,
};

// A flat struct instead of a variant: summary and receiver_accepted have some value in each phase,
// so a reader must test phase before using them.
struct WireDeliveryPhase {
  DeliveryPhase phase = DeliveryPhase::Pending;
  ReplyKind summary;               // ReleasedAwaitingRetirement
  bool receiver_accepted = false;  // ReleasedAwaitingRetirement
};

// The receipt counterpart of WireDeliveryPhase, with its own summary type. While phase is Pending,
// receiver_accepted is false by default and is not an answer from the receiver.
struct ReceiptDeliveryPhase {
  DeliveryPhase phase = DeliveryPhase::Pending;
  ReceiptReleaseSummary summary;   // ReleasedAwaitingRetirement
  bool receiver_accepted = false;  // ReleasedAwaitingRetirement
};

}  // namespace tavric_host_control::journal::delivery

namespace tavric_host_control::journal::dump {

using OutcomeTargetKind = std::optional<command::CommandOutcomeTarget>;  // none: "None"
using StreamGeneration = std::pair<ids::StreamId, ids::Generation>;

// ---- clock and halt -----------------------------------------------------------------

struct CaptureStamp {
  // No value and 0 are different answers: 0 is a sequence number like any other, and no value
  // means that there is no number to show.
  std::optional<std::uint64_t> sequence;   // the last sequence assigned
  // The ages of the effects hang on this reading. render measures each custody against it, and
  // without it gives every effect ClockPoisoned.
  std::optional<ids::Timestamp> observed;  // none: the clock was poisoned
};

// Decides which details of HaltSummary count: Disposition goes with reason, ClockRegression with
// last and observed, RuntimeIdentityExhausted with identity. The other three causes have no detail
// of their own.
enum class HaltCause : std::uint8_t {
  Disposition,
  ClockRegression,
  LifecycleReserveExhausted,
  RuntimeIdentityExhausted,
  TrustedIngressDefect,
  NotificationTerminalUnplaceable,
};

// Read shutdown first, then cause, then the detail that belongs to the cause. The remaining
// members hold defaults or leftovers and carry no meaning.
struct HaltSummary {
  bool shutdown = false;  // else fatal, for `cause`
  HaltCause cause = HaltCause::Disposition;
  outcome::FatalReason reason;  // Disposition
  std::uint64_t last = 0;       // ClockRegression
  std::uint64_t observed = 0;   // ClockRegression
  std::string identity;         // RuntimeIdentityExhausted

  // The braces follow the member order, so a member added or moved above needs the same change
  // here and in fatal. Disposition only fills the place of cause, which is not read when shutdown
  // is true.
  static HaltSummary shutdown_halt() { return {true, HaltCause::Disposition, {}, 0, 0, {}}; }
  // Sets the cause and leaves its details empty. The caller adds them afterwards, for example last
  // = 9 and observed = 8 for a ClockRegression.
  static HaltSummary fatal(HaltCause cause) { return {false, cause, {}, 0, 0, {}}; }
};

// ---- the turn in service --------------------------------------------------------------

// The phase of the turn in service, in the order the diagnostics list them.
enum class ServicingPhaseTag : std::uint8_t {
  // The values count up from 0 without gaps because name_of uses them as an index. A phase added
  // here needs its name at the same place in that table, and the table's size raised.
  TakenNotification,
  ClassifiedNotification,
  ReserveRefused,
  Reserved,
  Materializing,
  MaterializationDefect,
  Reducing,
  Absorbing,
  Committed,
  StateCheckViolation,
  Settling,
  HaltPending,
};
// Expects one of the declared phases and does no range check. The returned view points at static
// text, so it stays valid after the document is gone.
std::string_view name_of(ServicingPhaseTag tag) noexcept;

// The ids that tie one admission together: its session, the lease of its task and the receipt that
// answers it. ServicingCapability and ActivationPositionSummary both use it, so the two can be
// matched.
struct ReservedAdmissionSummary {
  ids::SessionId session;
  ids::SessionTaskLease task;
  ids::ReceiptTarget reply;
};

// The flag and the ids have meaning for Admission alone. HarnessAdmission is a separate kind and
// does not use them.
struct ServicingCapability {
  enum class Kind : std::uint8_t { Ordinary, HarnessAdmission, Admission, Shutdown };
  Kind kind = Kind::Ordinary;
  ReservedAdmissionSummary reserved;  // Admission
  bool endpoint_open = false;         // Admission
};

// One enumeration for two records, ServicingPosition and ReserveOrigin. The kind decides which of
// the ids stored beside it are meant.
enum class PositionKind : std::uint8_t {
  SessionHead,
  LocalHead,
  InputAuthorityFact,
  AdmissionHead,
  TerminalCell,
  CompletionCell,
  ShutdownSelfCommit,
  ClaimedTerminal,
  ClaimedReadiness,
  Activity,
};

// For CompletionCell read effect; for ClaimedReadiness read source and episode. LocalHead,
// InputAuthorityFact and ShutdownSelfCommit use none of the ids, which then hold defaults.
struct ServicingPosition {
  PositionKind kind = PositionKind::LocalHead;
  ids::SessionId session;                          // SessionHead, AdmissionHead, TerminalCell
  ids::EffectId effect;                            // CompletionCell
  ids::NotificationSourceId source;                // the claimed and activity positions
  std::optional<ids::ReadinessEpisodeId> episode;  // ClaimedReadiness
};

// A notification displaced from its cell, its payload reduced to names.
struct DisplacedNotificationSummary {
  ids::NotificationSourceId source;
  ids::NotificationSequence sequence;
  std::optional<ids::ReadinessEpisodeId> episode;
  notification::NotificationBinding binding;
  notification::BackendNotification event;
};

// Differs from ServicingPosition in that source and episode sit inside the displaced notification.
// The notification is optional, so a claimed or activity position can still come without one.
struct ReserveOrigin {
  PositionKind kind = PositionKind::LocalHead;
  ids::SessionId session;
  ids::EffectId effect;
  std::optional<DisplacedNotificationSummary> notification;  // the claimed and activity positions
};

enum class ReducerCallTag : std::uint8_t { Ready, Returned, InProgress };
enum class SlotReturnTag : std::uint8_t { NotHeld, AlreadyReturned, Returned };

struct SlotReturnDefectSummary {
  std::uint64_t slot = 0;
  SlotReturnTag answer = SlotReturnTag::NotHeld;
  bool retained = false;
};

// arm is a view and not a copy, so it must point at text that outlives the document, which may
// leave the actor. The same rule holds for the other string_view members in this header.
struct RetainedClassification {
  std::string_view arm;  // a fixed label
  effect::EffectSlotRequest slots;
  std::vector<std::pair<ids::SessionId, ids::StreamId>> egress_growth;
};

// Numbers for both groups of defects in one flat struct. They default to 0, and 0 can also be a
// real slot or cell number, so kind has to be read before any of them.
struct CapacityDefectSummary {
  enum class Kind : std::uint8_t {
    ResultCellsInconsistent,  // a reservation defect
    MissingOwner,             // the rest: reclaim defects
    DuplicateSlot,
    DuplicateCell,
    SlotNotHeld,
    CellNotHeld,
  };
  Kind kind = Kind::MissingOwner;
  std::uint64_t optional_fresh = 0;
  std::uint64_t lifecycle_fresh = 0;
  std::uint64_t cells_free = 0;
  model::resources::EffectClass effect_class = model::resources::EffectClass::Optional;
  std::uint64_t slot = 0;
  std::uint64_t cell = 0;
};

// Names a registration by class, slot number and cell number. These are plain values, so keeping a
// summary keeps neither the slot nor the cell in use.
struct RetainedRegistrationSummary {
  model::resources::EffectClass effect_class = model::resources::EffectClass::Optional;
  std::uint64_t slot = 0;
  std::uint64_t cell = 0;
};

struct ServicingOwnerSummary {
  OutcomeTargetKind target;
  bool formed = false;
};

enum class ReplyClass : std::uint8_t { Stop, Workspace, Subscription, Admission, Stream };

// receipt picks the side: when true, catalog applies; when false, op and reply_class do. session
// has no such limit and may be absent on either side. A default value is a Stream reply with no op
// and no session.
struct FormationExpect {
  bool receipt = false;  // else a reply
  bool catalog = false;  // Receipt
  std::optional<ids::SessionId> session;
  std::optional<std::string> op;  // Reply
  ReplyClass reply_class = ReplyClass::Stream;
};

struct ServicingFormationSummary {
  OutcomeTargetKind target;
  bool servicing_owned = false;
  FormationExpect expect;
};

struct RetainedEffectSummary {
  ids::EffectId effect;
  effect::EffectFailureBinding binding;
  RetainedRegistrationSummary registration;
};

struct RetainedSettlementSummary {
  ids::EffectId effect;
  outcome::SettlementDisposition disposition;
};

namespace retained {
struct SettleAppliedLanes {
  ids::SessionId session;
  ids::EffectId effect;
  ids::SubscriptionGeneration generation;
  std::vector<AppliedLaneSummary> applied;
};
// Declared in this namespace for TransitionSessionIngress; the alias after the namespace makes it
// available to SessionProjection and IngressFence as well.
enum class IngressFenceTag : std::uint8_t { Pending, Open, Revoked };
// Has no session id, unlike SettleAppliedLanes or RetireRootLanes: the task lease alone says whose
// ingress moves to the new state.
struct TransitionSessionIngress {
  ids::SessionTaskLease task;
  IngressFenceTag to = IngressFenceTag::Open;
};
// A granted lane is listed with its generation and lane epoch, a withheld stream with its id
// alone.
struct EgressSnapshot {
  std::vector<AppliedLaneSummary> grants;
  std::vector<ids::StreamId> withheld;
};
struct AdvanceEgressAdmission {
  ids::SessionId session;
  EgressSnapshot snapshot;
};
struct RetireRootLanes {
  ids::SessionId session;
  ids::SessionTaskLease task;
};
// The same four facts appear in FenceProjection as its input_ members, so a retained commit can be
// compared with the fence. aimable pairs a stream with its generation, which keeps two generations
// of one stream apart.
struct InputSnapshot {
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::optional<ids::SessionId> controller;
  std::vector<StreamGeneration> aimable;
};
struct AdvanceInputAdmission {
  InputSnapshot snapshot;
};
}  // namespace retained
using IngressFenceTag = retained::IngressFenceTag;
using RetainedRuntimeCommitSummary =
    std::variant<retained::SettleAppliedLanes, retained::TransitionSessionIngress, retained::AdvanceEgressAdmission,
                 retained::RetireRootLanes, retained::AdvanceInputAdmission>;

// What the turn decided, held as summaries. The lists keep the order in which they were filled,
// and nothing in this header sorts or merges them.
struct RetainedDecisionProjection {
  std::vector<std::pair<ids::ReplyTarget, ReplyKind>> replies;
  std::vector<std::pair<ids::ReceiptTarget, ReceiptKind>> internal_receipts;
  std::vector<std::pair<ids::ReceiptTarget, ids::SessionId>> catalog_deliveries;
  std::vector<RetainedEffectSummary> effects;
  std::vector<RetainedSettlementSummary> settlements;
  // ReleaseChain shows as NoteChainTerminal.
  std::vector<effect::SupervisorDirective> directives;
  std::vector<ids::ReadinessEpisodeId> closed_episodes;
  std::vector<RetainedRuntimeCommitSummary> runtime_commits;
  // Publications and diagnostics are counted, not listed, so their content cannot be recovered
  // from the dump.
  std::uint64_t publications = 0;
  std::uint64_t diagnostics = 0;
  std::optional<outcome::FatalReason> fatal;  // none: Continue, or ShutdownRequested
  // Read after fatal. A value in fatal means a fatal end; without one, true here means
  // ShutdownRequested and false means Continue.
  bool shutdown_requested = false;
};

// One struct for all phases of a turn. What a phase does not have is left without a value, so
// phase should be read first and a missing part taken together with it.
struct ServicingCapacityProjection {
  ServicingPhaseTag phase = ServicingPhaseTag::Reserved;
  ServicingCapability capability;
  ServicingPosition position;
  std::optional<ReducerCallTag> call;
  std::optional<SlotReturnDefectSummary> slot_return;
  std::optional<RetainedClassification> retained_classification;
  bool claimed = false;
  std::optional<CapacityDefectSummary> defect;
  std::uint64_t retained_optional = 0;
  std::uint64_t retained_lifecycle = 0;
  std::optional<CommandSummary> envelope;
  std::optional<effect::EffectSlotRequest> refused_request;
  std::optional<ReserveOrigin> origin;
  std::optional<std::uint64_t> sequence;
  // Three cases to tell apart: no value at all, a Measured that holds a duration, and a Measured
  // that holds the reason why there is no duration.
  std::optional<Measured> reduce;
  // A plain list cannot say "absent" as the optionals around it do; for retained and owners, empty
  // is the only form of none.
  std::vector<RetainedRegistrationSummary> retained;
  std::vector<ServicingOwnerSummary> owners;
  std::optional<ServicingFormationSummary> formation;
  // An empty list is a check that reported no violation. No value means that there is no result of
  // a check to show.
  std::optional<std::vector<RecordedViolation>> state_check;
  std::optional<RetainedDecisionProjection> decision;
};

// ---- activations and release --------------------------------------------------------------

struct ActivationPosition {
  enum class Kind : std::uint8_t { Pending, Runnable, Servicing, Staged, Fatal, PendingActivation, Undelivered };
  Kind kind = Kind::Pending;
  // Starts as Reserved, which looks like a real phase, so it has to be ignored unless kind is
  // Servicing.
  ServicingPhaseTag phase = ServicingPhaseTag::Reserved;  // Servicing
};

// position says where the admission stands, reserved says which one it is. The two flags are
// independent of each other and can occur in all four combinations.
struct ActivationPositionSummary {
  ActivationPosition position;
  ReservedAdmissionSummary reserved;
  bool endpoint_open = false;
  bool envelope_retained = false;
};

enum class ReleasePhaseTag : std::uint8_t { Held, Dispatching, OutputsReleased, RetirementPending };
enum class PreparationClassTag : std::uint8_t { Exhausted, NotRequired, SecureResume, Chain };

struct PendingDispatchSummary {
  ids::EffectId effect;
  // A raw number where EffectCustody has an ids::Timestamp. render computes ages for the effects
  // list alone, so this entry comes without one.
  std::uint64_t custody_started_at = 0;
  std::optional<PreparationClassTag> preparation;
  std::uint64_t lane_sinks = 0;
};

// Dispatches still pending are itemised, while what waits for retirement is only counted, by sort.
// An empty pending list therefore does not mean that the turn is done.
struct ReleasingTurnProjection {
  ReleasePhaseTag phase = ReleasePhaseTag::Held;
  std::vector<PendingDispatchSummary> pending;
  std::uint64_t retirement_replies = 0;
  std::uint64_t retirement_receipts = 0;
  std::uint64_t retirement_deadlines = 0;
  std::uint64_t retirement_effects = 0;
};

// Ten counters of one type in a row. The forms test fills them by position, so a counter inserted
// in the middle shifts the numbers after it without a compile error.
struct UnexpectedSealProjection {
  std::uint64_t raw_admissions = 0;
  std::uint64_t session_commands = 0;
  std::uint64_t policy = 0;
  std::uint64_t observe_dropped = 0;
  std::uint64_t sealed_activations = 0;
  std::uint64_t signalled_input_recovery_commits = 0;
  std::uint64_t signalled_effects = 0;
  std::uint64_t signalled_chain_workers = 0;
  std::uint64_t signalled_deadlines = 0;
  std::uint64_t signalled_session_tasks = 0;
  std::vector<std::string> poisoned_doors;  // fixed labels
};

// ---- sessions and streams ------------------------------------------------------------------

enum class SessionPhaseTag : std::uint8_t { Activating, Live, Terminating };

struct PendingSubscriptionProjection {
  ids::SubscriptionGeneration generation;
  ids::DeadlineId deadline;
  // Without a value, no reply is waiting for the result of this subscription.
  std::optional<ids::ReplyTarget> outcome;
};

struct SessionProjection {
  ids::SessionId session;
  std::uint32_t effective_max_streams = 0;
  SessionPhaseTag phase = SessionPhaseTag::Activating;
  bool visible = false;
  std::optional<PendingSubscriptionProjection> pending_subscription;
  // Independent of pending_subscription: a session can show a reconcile in flight with no pending
  // subscription, or the reverse.
  std::optional<ids::EffectId> in_flight_reconcile;
  bool dirty_delivery = false;
  // No value is a fourth answer beside Pending, Open and Revoked: there is no fence to show for
  // the session.
  std::optional<IngressFenceTag> ingress_fence;
};

struct StreamProjection {
  ids::StreamId sid;
  ids::Generation generation;
  std::optional<ids::SessionId> owner;  // none: the host's primary stream
  std::string_view phase;               // the phase's name, e.g. "Active"
  model::stream::SourceSel source;
  std::optional<ids::OperationToken> operation;
};

// ---- effects, sources, mailboxes --------------------------------------------------------------

enum class InputRecoveryCommitSummary : std::uint8_t { Closed, Pending, Stale, Accepted };
// Used inside an optional throughout, which gives three states: no mark yet, Joined and Died.
enum class TaskReadyMark : std::uint8_t { Joined, Died };

// One effect still in custody. It stays outside Sections because render has to pair it with an
// age, and custody_started_at is the one member that age is computed from.
struct EffectCustody {
  std::optional<InputRecoveryCommitSummary> input_recovery_commit;
  ids::EffectId effect;
  std::string_view kind;  // the effect family's name
  DispatchSummary dispatch;
  effect::EffectFailureBinding binding;
  std::string_view state;  // "Registered", "Dispatched", "Joined", ...
  std::optional<model::resources::EffectClass> slot;
  bool result_ready = false;
  std::optional<TaskReadyMark> ready;
  std::optional<TaskReadyMark> worker_ready;
  ids::Timestamp custody_started_at;
};

// A source's binding; shown with the members its custody keeps.
struct SourceCustody {
  ids::NotificationSourceId source;
  notification::NotificationBinding binding;
};

// provenance has meaning for Keyframe alone. Under Producing and PrimaryRegistration it keeps its
// default id, which must not be read as a real generation.
struct ArmedEpisode {
  enum class Qualify : std::uint8_t { Keyframe, Producing, PrimaryRegistration };
  ids::ReadinessEpisodeId episode;
  Qualify qualify = Qualify::Producing;
  ids::CaptureSourceGeneration provenance;  // Keyframe
};

// Two separate flags, not one state: a claim that is neither cancelled nor committing has both
// false.
struct ClaimProjection {
  std::optional<ids::ReadinessEpisodeId> episode;
  bool cancelled = false;
  bool committing = false;
};

// The flags do not exclude one another. A mailbox can be closed and still have a readiness
// present, so one flag must not be inferred from another.
struct MailboxProjection {
  ids::NotificationSourceId source;
  std::optional<notification::NotificationBinding> binding;
  // Narrower than binding: its type admits a chain and nothing else, while binding can hold any
  // kind of source.
  std::optional<notification::ChainBinding> bound;
  std::optional<ids::NotificationSequence> last_sequence;
  std::optional<ArmedEpisode> armed;
  bool closed = false;
  bool terminated = false;
  bool terminal_present = false;
  bool activity_present = false;
  bool readiness_present = false;
  std::optional<ClaimProjection> readiness_claim;
  std::optional<ClaimProjection> terminal_claim;
  bool observer_loss_owed = false;
};

// Only Other needs its name in text. For the remaining kinds event says everything and the text
// may stay empty.
struct OwedTerminal {
  enum class Kind : std::uint8_t {
    SessionTaskExited,
    NotificationSourceLost,
    EgressObserverLost,
    TransportObserverLost,
    Other,
  };
  ids::NotificationSourceId source;
  std::optional<notification::NotificationBinding> binding;
  Kind event = Kind::NotificationSourceLost;
  std::string_view other;  // Other: the event's name
};

// The list an entry is in is the only sign of whether it is still owed or was transferred at the
// halt, as OwedTerminal itself has no member for that.
struct OwedTerminalProjection {
  std::vector<OwedTerminal> owed;
  std::vector<OwedTerminal> transferred_at_halt;
};

// ---- trusted ingress and held sessions ------------------------------------------------------------

enum class PreAcceptRefusal : std::uint8_t { GatesClosed, LocalPolicyQueueFull };

struct RefusedTrustedCustody {
  std::string_view command;  // the lifecycle command's kind
  OutcomeTargetKind outcome;
  PreAcceptRefusal cause = PreAcceptRefusal::GatesClosed;
};

struct TrustedIngressDefect {
  ids::SessionId session;
  std::string_view command;
  OutcomeTargetKind outcome;
};

// Both revisions have the same type and stand next to each other, so the compiler does not notice
// if a positional initialiser swaps them.
struct AuthorizationRevoked {
  ids::AuthorizationIncarnation incarnation;
  ids::AuthorizationRevision expected_revision;
  ids::AuthorizationRevision next_revision;
  model::session::AuthorizationEndReason reason = model::session::AuthorizationEndReason::Expired;
};

struct HeldTerminalCause {
  ids::SessionId session;
  std::variant<AuthorizationRevoked, model::session::SessionEndCause> cause;  // the second shows as Ended
};

// ---- cells, staging, chains, reservations, deadlines ---------------------------------------------------

struct ResultCellProjection {
  std::vector<CompletionSummary> parked;
  std::vector<ids::ReadinessEpisodeId> expected;
};

struct StagedProjection {
  bool suppressed = false;
  std::vector<EffectSummary> effects;
};

// The actor's side and the worker's side are tracked apart, so a chain can be listed with its
// actor finished and its worker not yet joined.
struct ChainCustody {
  ids::ChainLease lease;
  ids::NotificationSourceId source;
  bool actor_finished = false;
  bool worker_joined = false;
  std::optional<TaskReadyMark> worker_ready;
};

enum class SessionTaskTag : std::uint8_t { Inert, Active, Stopping, Joined };

// The root and the monitor each have a mark, because one may be ready while the other is not.
struct SessionSlotHolder {
  ids::SessionTaskLease task;
  ids::SessionId session;
  SessionTaskTag state = SessionTaskTag::Inert;
  std::optional<TaskReadyMark> root_ready;
  std::optional<TaskReadyMark> monitor_ready;
};

// Each list names the holders of one kind of reservation, so its length is the number of those
// reservations shown.
struct ReservationProjection {
  std::vector<ids::EffectId> optional_by_effect;
  std::vector<ids::EffectId> lifecycle_by_effect;
  std::vector<ids::StreamId> secondary_by_row;
  std::vector<SessionSlotHolder> session_slots_by_task;  // ascending by task
};

// "owner" is the variant of `owner_identity`, written as "remove bound" and so on.
struct DeadlineProjection {
  ids::DeadlineId deadline;
  effect::DeadlineOwner owner_identity;
  // No value for a deadline that is listed without an effect; owner_identity is present in either
  // case.
  std::optional<ids::EffectId> effect;
  bool stored_in_state = false;
  bool cancelling = false;
  std::optional<TaskReadyMark> ready;
};

// ---- fences ---------------------------------------------------------------------------------------

struct InputRecoveryProjection {
  // Decides whether cause counts: a healthy projection still holds WorkerFailed there, because
  // that is the default.
  bool quarantined = false;  // else Healthy
  ids::AuthorityEpoch authority_epoch;
  command::InputQuarantineCause cause = command::InputQuarantineCause::WorkerFailed;
  std::optional<ids::EffectId> recovery;
};

struct IngressFence {
  ids::SessionId session;
  ids::SessionTaskLease task;
  ids::AuthorizationIncarnation authorization_incarnation;
  ids::AuthorizationRevision authorization_revision;
  IngressFenceTag state = IngressFenceTag::Pending;
};

struct EgressFenceEntry {
  ids::SessionId session;
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch epoch;
  bool flag = false;  // the egress fence's own flag, carried as is
};

// The input side is held as single members and the ingress and egress sides as lists, one entry
// for each fence. Revision, epoch and controller are optional one by one, so one can be missing
// while the others are shown.
struct FenceProjection {
  InputRecoveryProjection input_recovery;
  std::optional<ids::InputRouteRevision> input_revision;
  std::optional<ids::AuthorityEpoch> input_epoch;
  std::optional<ids::SessionId> input_controller;
  std::vector<StreamGeneration> input_aimable;
  std::vector<IngressFence> ingress;  // ascending by fence key
  std::vector<EgressFenceEntry> egress;
};

// ---- targets -------------------------------------------------------------------------------------

enum class OutcomeOrigin : std::uint8_t { CallerSupplied, Runtime };

// phase and accepted are optional because a registered reply may have neither. In accepted, false
// is an answer and no value is the lack of one.
struct RegisteredReply {
  ids::ReplyTarget reply;
  std::optional<std::string> op;
  std::optional<ids::SessionId> session;
  ReplyClass reply_class = ReplyClass::Stream;
  OutcomeOrigin origin = OutcomeOrigin::CallerSupplied;
  std::optional<delivery::WireDeliveryPhase> phase;
  std::optional<bool> accepted;
};

// Has no op and no reply class: apart from its id, a receipt is described by the catalog flag and
// the session.
struct RegisteredReceipt {
  ids::ReceiptTarget receipt;
  bool catalog = false;
  std::optional<ids::SessionId> session;
  OutcomeOrigin origin = OutcomeOrigin::CallerSupplied;
  std::optional<delivery::ReceiptDeliveryPhase> phase;
  std::optional<bool> accepted;
};

struct ReplyPairingSummary {
  std::optional<std::string> op;
  std::optional<ids::SessionId> session;
  ReplyClass reply_class = ReplyClass::Stream;
};

struct ReplyPairingProjection {
  ids::ReplyTarget reply;
  ReplyPairingSummary pairing;
};

struct ReceiptExpectationProjection {
  ids::ReceiptTarget receipt;
  bool catalog = false;
  std::optional<ids::SessionId> session;
};

// Unlike in RegisteredReply, phase and accepted are plain members here, so each transport entry
// states both. A default entry reads as Pending and not accepted.
struct TransportReply {
  ids::ReplyTarget reply;
  ReplyPairingSummary pairing;
  OutcomeOrigin origin = OutcomeOrigin::CallerSupplied;
  bool accepted = false;
  delivery::WireDeliveryPhase phase;
};

struct TransportReceipt {
  ReceiptExpectationProjection expectation;
  OutcomeOrigin origin = OutcomeOrigin::CallerSupplied;
  bool accepted = false;
  delivery::ReceiptDeliveryPhase phase;
};

struct TransferredAtHalt {
  OutcomeTargetKind target;
  std::string_view position;  // a fixed label
  std::optional<std::string> op;
  std::optional<ids::SessionId> session;
};

struct FatalTurnTarget {
  OutcomeTargetKind target;
  std::string_view position;
};

struct UnclaimedEntry {
  bool wire = true;  // else a receipt
  // A raw number because it may stand for a reply target or a receipt target. Equal numbers with
  // different wire flags are different targets.
  std::uint64_t target = 0;
  std::optional<ReplyPairingSummary> pairing;       // Wire
  ReplyKind summary;                                // Wire
  bool catalog = false;                             // Receipt
  std::optional<ids::SessionId> session;            // Receipt
  delivery::ReceiptReleaseSummary receipt_summary;  // Receipt
  bool decided_drain = false;                       // Receipt: DecidedDrain, else NormalRelease
};

// The counters are carried beside the list and not computed from it, so they must be filled on
// their own. Nothing here checks them against the length of entries.
struct UnclaimedProjection {
  std::uint64_t retained = 0;
  std::uint64_t total = 0;
  std::uint64_t dropped = 0;
  bool total_exhausted = false;  // the accounting defect TotalExhausted
  std::vector<UnclaimedEntry> entries;
};

// Separate views of the reply and receipt targets, each with its own copies of the ids. Nothing
// here merges them or checks one against another, so a disagreement between them stays visible in
// the dump.
struct TargetProjection {
  std::vector<RegisteredReply> replies;
  std::vector<RegisteredReceipt> receipts;
  std::vector<ReplyPairingProjection> reply_pairings;
  std::vector<ReceiptExpectationProjection> receipt_expectations;
  std::vector<TransportReply> transport_replies;
  std::vector<TransportReceipt> transport_receipts;
  std::vector<OutcomeTargetKind> queued;
  std::vector<TransferredAtHalt> transferred_at_halt;
  std::vector<FatalTurnTarget> fatal_turn;
  UnclaimedProjection unclaimed;
};

// ---- lanes, deferred work, blockers ---------------------------------------------------------------

struct LaneProjection {
  // applied and provisional have the same type; only the list a lane is in tells the two apart.
  std::vector<std::tuple<ids::SessionId, ids::StreamId, ids::Generation>> applied;
  std::vector<std::tuple<ids::SessionId, ids::StreamId, ids::Generation>> provisional;
  std::vector<std::pair<ids::SessionId, ids::EffectId>> inflight_reconciles;
};

struct SingleFlight {
  enum class Kind : std::uint8_t { DirtyDelivery, PendingSubscription, PendingCatalog };
  Kind kind = Kind::DirtyDelivery;
  ids::SessionId session;         // DirtyDelivery, PendingSubscription
  ids::OperationToken operation;  // PendingCatalog
  ids::EffectId effect;           // PendingCatalog
};

struct DeferredProjection {
  std::uint64_t session_commands = 0;
  std::uint64_t refused_session_commands = 0;
  std::uint64_t admissions = 0;
  std::uint64_t local_policy = 0;
  std::optional<command::InputQuarantineCause> input_authority_fact;
  std::uint64_t completions_parked = 0;
  std::vector<SingleFlight> single_flight;
};

// stop picks the case. A Stop with no pending rows and no waiters is still a valid entry, so empty
// members do not mean that there is no blocker.
struct Blocker {
  bool stop = false;                        // else Finalization
  ids::SessionId session;                   // Finalization
  std::string_view blocker;                 // Finalization: "no record", "root not joined", ...
  std::optional<ids::StreamId> sid;         // Finalization
  std::vector<ids::StreamId> pending_rows;  // Stop
  std::uint64_t waiters = 0;                // Stop
};

// ---- the capture and the document ------------------------------------------------------------------

// Every section from "halt" to "blockers" but the effects, which the
// document pairs with their ages.
struct Sections {
  // render copies the whole struct with one assignment, so a section added here reaches the
  // document without a change there. It must still be written by to_json to appear in the text.
  std::optional<HaltSummary> halt;
  std::optional<ServicingCapacityProjection> servicing_capacity;
  std::vector<ActivationPositionSummary> activations;
  std::optional<ReleasingTurnProjection> releasing;
  std::optional<UnexpectedSealProjection> unexpected;
  std::vector<RecordedViolation> violations;
  TurnCounts counts;
  std::vector<SessionProjection> sessions;  // ascending by session
  std::vector<StreamProjection> streams;    // ascending by sid
  std::vector<SourceCustody> sources;
  std::vector<MailboxProjection> mailboxes;
  OwedTerminalProjection owed_terminals;
  std::vector<RefusedTrustedCustody> refused_trusted;
  std::vector<HeldTerminalCause> held_terminal_causes;
  std::vector<TrustedIngressDefect> trusted_ingress_defects;
  ResultCellProjection result_cells;
  StagedProjection staged;
  std::vector<ChainCustody> chains;
  ReservationProjection reservations;
  std::vector<DeadlineProjection> deadlines;
  FenceProjection fences;
  TargetProjection targets;
  LaneProjection lanes;
  DeferredProjection deferred;
  std::vector<Blocker> blockers;
};

// Filled from two sides: copy_journal sets records, dropped and out_of_order, and the runtime sets
// the rest. render sorts nothing; it takes the range from the first and last record and keeps the
// effects as given, so the order must be right here.
struct DiagnosticCapture {
  CaptureStamp as_of;
  std::vector<DecisionRecord> records;  // oldest first
  std::uint64_t dropped = 0;
  std::uint64_t out_of_order = 0;
  Sections sections;
  std::vector<EffectCustody> effects;  // ascending by effect
};

// Copies the ring's records, oldest first, and its counters into the capture.
void copy_journal(const ring::DecisionRing& ring, DiagnosticCapture& capture);

// Built by render. Its lists and strings are copies, so the ring and the capture may change
// afterwards; its string_view members still point at the original labels.
struct DumpDocument {
  CaptureStamp as_of;
  // "model" is always ActorQuiescentOneReadPerCell: taken between cycles, each shared cell read once.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> journal_range;
  std::uint64_t journal_dropped = 0;
  std::uint64_t journal_out_of_order = 0;
  // The same in each document, and there to judge journal_dropped against.
  std::uint64_t journal_capacity = ring::DecisionRing::kCapacity;
  std::vector<DecisionRecord> transitions;
  Sections sections;
  std::vector<std::pair<EffectCustody, Measured>> effects;
};

// The value behind "model". DumpDocument has no member for it, as it does not vary from one
// document to the next.
inline constexpr std::string_view kCaptureModel = "ActorQuiescentOneReadPerCell";

// A deep copy of the capture with the journal's range and each effect's
// custody age at `as_of`; never fails, never changes the capture.
DumpDocument render(const DiagnosticCapture& capture);

// Takes the document and not the capture, so render has to run first: the journal's range and the
// effects' ages exist only in its result.
std::string to_json(const DumpDocument& document);

}  // namespace tavric_host_control::journal::dump
