// The field tables of the dump's plain records, in their declaration
// order: the member names are the JSON members the dump writes (an effect
// class under "class", the unclaimed total's exhaustion as
// "accounting_defect"). Values from outside the journal, and a target that
// is absent ("None"), are written by the writers the tables name; the
// tagged values by their `write_json` (json_sections.h). Enumerations are
// written as their names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "host-control/debug/print.h"
#include "host-control/journal/dump/dump.h"
#include "host-control/journal/dump/internal/json_sections.h"
#include "host-control/journal/dump/internal/json_support.h"
#include "host-control/journal/internal/json_fields.h"

namespace tavric_host_control::journal::dump::retained {

namespace jf = journal::internal;

inline std::string_view name_of(IngressFenceTag tag) noexcept {
  return dump::internal::dump_name(tag, dump::internal::kFenceTags);
}

constexpr auto describe(debug::Of<SettleAppliedLanes>) {
  using S = SettleAppliedLanes;
  return debug::table("SettleAppliedLanes", debug::member("session", &S::session), debug::member("effect", &S::effect),
                      debug::member("generation", &S::generation), debug::member("applied", &S::applied));
}

constexpr auto describe(debug::Of<TransitionSessionIngress>) {
  using S = TransitionSessionIngress;
  return debug::table("TransitionSessionIngress", debug::member("task", &S::task), debug::member("to", &S::to));
}

constexpr auto describe(debug::Of<EgressSnapshot>) {
  using S = EgressSnapshot;
  return debug::table("EgressSnapshot", debug::member("grants", &S::grants), debug::member("withheld", &S::withheld));
}

constexpr auto describe(debug::Of<AdvanceEgressAdmission>) {
  using S = AdvanceEgressAdmission;
  return debug::table("AdvanceEgressAdmission", debug::member("session", &S::session),
                      debug::member("snapshot", &S::snapshot));
}

constexpr auto describe(debug::Of<RetireRootLanes>) {
  using S = RetireRootLanes;
  return debug::table("RetireRootLanes", debug::member("session", &S::session), debug::member("task", &S::task));
}

constexpr auto describe(debug::Of<InputSnapshot>) {
  using S = InputSnapshot;
  return debug::table("InputSnapshot", debug::member("revision", &S::revision),
                      debug::member("authority_epoch", &S::authority_epoch),
                      debug::member("controller", &S::controller), debug::member("aimable", &S::aimable));
}

constexpr auto describe(debug::Of<AdvanceInputAdmission>) {
  using S = AdvanceInputAdmission;
  return debug::table("AdvanceInputAdmission", debug::member("snapshot", &S::snapshot));
}
}  // namespace tavric_host_control::journal::dump::retained

namespace tavric_host_control::journal::dump {

namespace jf = journal::internal;

inline std::string_view name_of(TaskReadyMark mark) noexcept {
  return internal::dump_name(mark, internal::kReadyMarks);
}
inline std::string_view name_of(ReplyClass reply_class) noexcept {
  return internal::dump_name(reply_class, internal::kReplyClasses);
}
inline std::string_view name_of(OutcomeOrigin origin) noexcept {
  return internal::dump_name(origin, internal::kOrigins);
}
inline std::string_view name_of(ReducerCallTag tag) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"Ready", "Returned", "InProgress"};
  return internal::dump_name(tag, kNames);
}
inline std::string_view name_of(SlotReturnTag tag) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"NotHeld", "AlreadyReturned", "Returned"};
  return internal::dump_name(tag, kNames);
}
inline std::string_view name_of(ReleasePhaseTag tag) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Held", "Dispatching", "OutputsReleased",
                                                             "RetirementPending"};
  return internal::dump_name(tag, kNames);
}
inline std::string_view name_of(PreparationClassTag tag) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Exhausted", "NotRequired", "SecureResume", "Chain"};
  return internal::dump_name(tag, kNames);
}
inline std::string_view name_of(SessionPhaseTag tag) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"Activating", "Live", "Terminating"};
  return internal::dump_name(tag, kNames);
}
inline std::string_view name_of(InputRecoveryCommitSummary commit) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Closed", "Pending", "Stale", "Accepted"};
  return internal::dump_name(commit, kNames);
}
inline std::string_view name_of(SessionTaskTag tag) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Inert", "Active", "Stopping", "Joined"};
  return internal::dump_name(tag, kNames);
}
inline std::string_view name_of(PreAcceptRefusal cause) noexcept {
  return cause == PreAcceptRefusal::GatesClosed ? "GatesClosed" : "LocalPolicyQueueFull";
}

constexpr auto describe(debug::Of<CaptureStamp>) {
  using S = CaptureStamp;
  return debug::table("CaptureStamp", debug::member("sequence", &S::sequence),
                      jf::written("observed", &S::observed, &internal::dump_observed));
}

constexpr auto describe(debug::Of<DumpDocument>) {
  using S = DumpDocument;
  return debug::table(
      "DumpDocument", debug::member("as_of", &S::as_of), debug::member("journal_range", &S::journal_range),
      debug::member("journal_dropped", &S::journal_dropped),
      debug::member("journal_out_of_order", &S::journal_out_of_order),
      debug::member("journal_capacity", &S::journal_capacity), debug::member("transitions", &S::transitions),
      debug::member("sections", &S::sections), debug::member("effects", &S::effects));
}

constexpr auto describe(debug::Of<ReservedAdmissionSummary>) {
  using S = ReservedAdmissionSummary;
  return debug::table("ReservedAdmissionSummary", debug::member("session", &S::session),
                      debug::member("task", &S::task), debug::member("reply", &S::reply));
}

constexpr auto describe(debug::Of<DisplacedNotificationSummary>) {
  using S = DisplacedNotificationSummary;
  return debug::table("DisplacedNotificationSummary", debug::member("source", &S::source),
                      debug::member("sequence", &S::sequence), debug::member("episode", &S::episode),
                      debug::member("binding", &S::binding), jf::written("event", &S::event, &internal::dump_event));
}

constexpr auto describe(debug::Of<SlotReturnDefectSummary>) {
  using S = SlotReturnDefectSummary;
  return debug::table("SlotReturnDefectSummary", debug::member("slot", &S::slot), debug::member("answer", &S::answer),
                      debug::member("retained", &S::retained));
}

constexpr auto describe(debug::Of<RetainedClassification>) {
  using S = RetainedClassification;
  return debug::table("RetainedClassification", debug::member("arm", &S::arm),
                      jf::written("slots", &S::slots, &internal::dump_slots),
                      debug::member("egress_growth", &S::egress_growth));
}

constexpr auto describe(debug::Of<RetainedRegistrationSummary>) {
  using S = RetainedRegistrationSummary;
  return debug::table("RetainedRegistrationSummary", debug::member("class", &S::effect_class),
                      debug::member("slot", &S::slot), debug::member("cell", &S::cell));
}

constexpr auto describe(debug::Of<ServicingOwnerSummary>) {
  using S = ServicingOwnerSummary;
  return debug::table("ServicingOwnerSummary", jf::written("target", &S::target, &internal::dump_target),
                      debug::member("formed", &S::formed));
}

constexpr auto describe(debug::Of<ServicingFormationSummary>) {
  using S = ServicingFormationSummary;
  return debug::table("ServicingFormationSummary", jf::written("target", &S::target, &internal::dump_target),
                      debug::member("servicing_owned", &S::servicing_owned), debug::member("expect", &S::expect));
}

constexpr auto describe(debug::Of<RetainedEffectSummary>) {
  using S = RetainedEffectSummary;
  return debug::table("RetainedEffectSummary", debug::member("effect", &S::effect),
                      debug::member("binding", &S::binding), debug::member("registration", &S::registration));
}

constexpr auto describe(debug::Of<RetainedSettlementSummary>) {
  using S = RetainedSettlementSummary;
  return debug::table("RetainedSettlementSummary", debug::member("effect", &S::effect),
                      jf::written("disposition", &S::disposition, &internal::dump_settlement));
}

constexpr auto describe(debug::Of<RetainedDecisionProjection>) {
  using S = RetainedDecisionProjection;
  return debug::table("RetainedDecisionProjection", debug::member("replies", &S::replies),
                      debug::member("internal_receipts", &S::internal_receipts),
                      debug::member("catalog_deliveries", &S::catalog_deliveries),
                      debug::member("effects", &S::effects), debug::member("settlements", &S::settlements),
                      jf::written("directives", &S::directives, &internal::dump_directives),
                      debug::member("closed_episodes", &S::closed_episodes),
                      debug::member("runtime_commits", &S::runtime_commits),
                      debug::member("publications", &S::publications), debug::member("diagnostics", &S::diagnostics),
                      debug::member("fatal", &S::fatal), debug::member("shutdown_requested", &S::shutdown_requested));
}

constexpr auto describe(debug::Of<ServicingCapacityProjection>) {
  using S = ServicingCapacityProjection;
  return debug::table(
      "ServicingCapacityProjection", debug::member("phase", &S::phase), debug::member("capability", &S::capability),
      debug::member("position", &S::position), debug::member("call", &S::call),
      debug::member("slot_return", &S::slot_return),
      debug::member("retained_classification", &S::retained_classification), debug::member("claimed", &S::claimed),
      debug::member("defect", &S::defect), debug::member("retained_optional", &S::retained_optional),
      debug::member("retained_lifecycle", &S::retained_lifecycle), debug::member("envelope", &S::envelope),
      jf::written("refused_request", &S::refused_request, &internal::dump_refused_request),
      debug::member("origin", &S::origin), debug::member("sequence", &S::sequence), debug::member("reduce", &S::reduce),
      debug::member("retained", &S::retained), debug::member("owners", &S::owners),
      debug::member("formation", &S::formation), debug::member("state_check", &S::state_check),
      debug::member("decision", &S::decision));
}

constexpr auto describe(debug::Of<ActivationPositionSummary>) {
  using S = ActivationPositionSummary;
  return debug::table("ActivationPositionSummary", debug::member("position", &S::position),
                      debug::member("reserved", &S::reserved), debug::member("endpoint_open", &S::endpoint_open),
                      debug::member("envelope_retained", &S::envelope_retained));
}

constexpr auto describe(debug::Of<PendingDispatchSummary>) {
  using S = PendingDispatchSummary;
  return debug::table("PendingDispatchSummary", debug::member("effect", &S::effect),
                      debug::member("custody_started_at", &S::custody_started_at),
                      debug::member("preparation", &S::preparation), debug::member("lane_sinks", &S::lane_sinks));
}

constexpr auto describe(debug::Of<ReleasingTurnProjection>) {
  using S = ReleasingTurnProjection;
  return debug::table("ReleasingTurnProjection", debug::member("phase", &S::phase),
                      debug::member("pending", &S::pending),
                      debug::member("retirement_replies", &S::retirement_replies),
                      debug::member("retirement_receipts", &S::retirement_receipts),
                      debug::member("retirement_deadlines", &S::retirement_deadlines),
                      debug::member("retirement_effects", &S::retirement_effects));
}

constexpr auto describe(debug::Of<UnexpectedSealProjection>) {
  using S = UnexpectedSealProjection;
  return debug::table("UnexpectedSealProjection", debug::member("raw_admissions", &S::raw_admissions),
                      debug::member("session_commands", &S::session_commands), debug::member("policy", &S::policy),
                      debug::member("observe_dropped", &S::observe_dropped),
                      debug::member("sealed_activations", &S::sealed_activations),
                      debug::member("signalled_input_recovery_commits", &S::signalled_input_recovery_commits),
                      debug::member("signalled_effects", &S::signalled_effects),
                      debug::member("signalled_chain_workers", &S::signalled_chain_workers),
                      debug::member("signalled_deadlines", &S::signalled_deadlines),
                      debug::member("signalled_session_tasks", &S::signalled_session_tasks),
                      debug::member("poisoned_doors", &S::poisoned_doors));
}

constexpr auto describe(debug::Of<PendingSubscriptionProjection>) {
  using S = PendingSubscriptionProjection;
  return debug::table("PendingSubscriptionProjection", debug::member("generation", &S::generation),
                      debug::member("deadline", &S::deadline), debug::member("outcome", &S::outcome));
}

constexpr auto describe(debug::Of<SessionProjection>) {
  using S = SessionProjection;
  return debug::table(
      "SessionProjection", debug::member("session", &S::session),
      debug::member("effective_max_streams", &S::effective_max_streams), debug::member("phase", &S::phase),
      debug::member("visible", &S::visible), debug::member("pending_subscription", &S::pending_subscription),
      debug::member("in_flight_reconcile", &S::in_flight_reconcile),
      debug::member("dirty_delivery", &S::dirty_delivery), debug::member("ingress_fence", &S::ingress_fence));
}

constexpr auto describe(debug::Of<StreamProjection>) {
  using S = StreamProjection;
  return debug::table("StreamProjection", debug::member("sid", &S::sid), debug::member("generation", &S::generation),
                      debug::member("owner", &S::owner), debug::member("phase", &S::phase),
                      debug::member("source", &S::source), debug::member("operation", &S::operation));
}

constexpr auto describe(debug::Of<EffectCustody>) {
  using S = EffectCustody;
  return debug::table("EffectCustody", debug::member("input_recovery_commit", &S::input_recovery_commit),
                      debug::member("effect", &S::effect), debug::member("kind", &S::kind),
                      debug::member("dispatch", &S::dispatch), debug::member("binding", &S::binding),
                      debug::member("state", &S::state), jf::written("slot", &S::slot, &internal::dump_custody_slot),
                      debug::member("result_ready", &S::result_ready), debug::member("ready", &S::ready),
                      debug::member("worker_ready", &S::worker_ready),
                      debug::member("custody_started_at", &S::custody_started_at));
}

constexpr auto describe(debug::Of<SourceCustody>) {
  using S = SourceCustody;
  return debug::table("SourceCustody", debug::member("source", &S::source),
                      jf::written("binding", &S::binding, &internal::dump_source_binding));
}

constexpr auto describe(debug::Of<ClaimProjection>) {
  using S = ClaimProjection;
  return debug::table("ClaimProjection", debug::member("episode", &S::episode),
                      debug::member("cancelled", &S::cancelled), debug::member("committing", &S::committing));
}

constexpr auto describe(debug::Of<MailboxProjection>) {
  using S = MailboxProjection;
  return debug::table(
      "MailboxProjection", debug::member("source", &S::source),
      jf::written("binding", &S::binding, &internal::dump_mailbox_binding),
      jf::written("bound", &S::bound, &internal::dump_bound), debug::member("last_sequence", &S::last_sequence),
      debug::member("armed", &S::armed), debug::member("closed", &S::closed),
      debug::member("terminated", &S::terminated), debug::member("terminal_present", &S::terminal_present),
      debug::member("activity_present", &S::activity_present),
      debug::member("readiness_present", &S::readiness_present), debug::member("readiness_claim", &S::readiness_claim),
      debug::member("terminal_claim", &S::terminal_claim), debug::member("observer_loss_owed", &S::observer_loss_owed));
}

constexpr auto describe(debug::Of<OwedTerminalProjection>) {
  using S = OwedTerminalProjection;
  return debug::table("OwedTerminalProjection", debug::member("owed", &S::owed),
                      debug::member("transferred_at_halt", &S::transferred_at_halt));
}

constexpr auto describe(debug::Of<RefusedTrustedCustody>) {
  using S = RefusedTrustedCustody;
  return debug::table("RefusedTrustedCustody", debug::member("command", &S::command),
                      jf::written("outcome", &S::outcome, &internal::dump_target), debug::member("cause", &S::cause));
}

constexpr auto describe(debug::Of<TrustedIngressDefect>) {
  using S = TrustedIngressDefect;
  return debug::table("TrustedIngressDefect", debug::member("session", &S::session),
                      debug::member("command", &S::command),
                      jf::written("outcome", &S::outcome, &internal::dump_target));
}

constexpr auto describe(debug::Of<AuthorizationRevoked>) {
  using S = AuthorizationRevoked;
  return debug::table("AuthorizationRevoked", debug::member("incarnation", &S::incarnation),
                      debug::member("expected_revision", &S::expected_revision),
                      debug::member("next_revision", &S::next_revision),
                      jf::written("reason", &S::reason, &internal::dump_end_reason));
}

constexpr auto describe(debug::Of<HeldTerminalCause>) {
  using S = HeldTerminalCause;
  return debug::table("HeldTerminalCause", debug::member("session", &S::session),
                      jf::written("cause", &S::cause, &internal::dump_held_cause));
}

constexpr auto describe(debug::Of<ResultCellProjection>) {
  using S = ResultCellProjection;
  return debug::table("ResultCellProjection", debug::member("parked", &S::parked),
                      debug::member("expected", &S::expected));
}

constexpr auto describe(debug::Of<StagedProjection>) {
  using S = StagedProjection;
  return debug::table("StagedProjection", debug::member("suppressed", &S::suppressed),
                      debug::member("effects", &S::effects));
}

constexpr auto describe(debug::Of<ChainCustody>) {
  using S = ChainCustody;
  return debug::table("ChainCustody", debug::member("lease", &S::lease), debug::member("source", &S::source),
                      debug::member("actor_finished", &S::actor_finished),
                      debug::member("worker_joined", &S::worker_joined),
                      debug::member("worker_ready", &S::worker_ready));
}

constexpr auto describe(debug::Of<SessionSlotHolder>) {
  using S = SessionSlotHolder;
  return debug::table("SessionSlotHolder", debug::member("task", &S::task), debug::member("session", &S::session),
                      debug::member("state", &S::state), debug::member("root_ready", &S::root_ready),
                      debug::member("monitor_ready", &S::monitor_ready));
}

constexpr auto describe(debug::Of<ReservationProjection>) {
  using S = ReservationProjection;
  return debug::table("ReservationProjection", debug::member("optional_by_effect", &S::optional_by_effect),
                      debug::member("lifecycle_by_effect", &S::lifecycle_by_effect),
                      debug::member("secondary_by_row", &S::secondary_by_row),
                      debug::member("session_slots_by_task", &S::session_slots_by_task));
}

constexpr auto describe(debug::Of<IngressFence>) {
  using S = IngressFence;
  return debug::table("IngressFence", debug::member("session", &S::session), debug::member("task", &S::task),
                      debug::member("authorization_incarnation", &S::authorization_incarnation),
                      debug::member("authorization_revision", &S::authorization_revision),
                      debug::member("state", &S::state));
}

constexpr auto describe(debug::Of<FenceProjection>) {
  using S = FenceProjection;
  return debug::table(
      "FenceProjection", debug::member("input_recovery", &S::input_recovery),
      debug::member("input_revision", &S::input_revision), debug::member("input_epoch", &S::input_epoch),
      debug::member("input_controller", &S::input_controller), debug::member("input_aimable", &S::input_aimable),
      debug::member("ingress", &S::ingress), debug::member("egress", &S::egress));
}

constexpr auto describe(debug::Of<RegisteredReply>) {
  using S = RegisteredReply;
  return debug::table("RegisteredReply", debug::member("reply", &S::reply), debug::member("op", &S::op),
                      debug::member("session", &S::session), debug::member("class", &S::reply_class),
                      debug::member("origin", &S::origin), debug::member("phase", &S::phase),
                      debug::member("accepted", &S::accepted));
}

constexpr auto describe(debug::Of<RegisteredReceipt>) {
  using S = RegisteredReceipt;
  return debug::table("RegisteredReceipt", debug::member("receipt", &S::receipt), debug::member("catalog", &S::catalog),
                      debug::member("session", &S::session), debug::member("origin", &S::origin),
                      debug::member("phase", &S::phase), debug::member("accepted", &S::accepted));
}

constexpr auto describe(debug::Of<ReplyPairingSummary>) {
  using S = ReplyPairingSummary;
  return debug::table("ReplyPairingSummary", debug::member("op", &S::op), debug::member("session", &S::session),
                      debug::member("class", &S::reply_class));
}

constexpr auto describe(debug::Of<ReplyPairingProjection>) {
  using S = ReplyPairingProjection;
  return debug::table("ReplyPairingProjection", debug::member("reply", &S::reply), jf::inlined("pairing", &S::pairing));
}

constexpr auto describe(debug::Of<ReceiptExpectationProjection>) {
  using S = ReceiptExpectationProjection;
  return debug::table("ReceiptExpectationProjection", debug::member("receipt", &S::receipt),
                      debug::member("catalog", &S::catalog), debug::member("session", &S::session));
}

constexpr auto describe(debug::Of<TransportReply>) {
  using S = TransportReply;
  return debug::table("TransportReply", debug::member("reply", &S::reply), jf::inlined("pairing", &S::pairing),
                      debug::member("origin", &S::origin), debug::member("accepted", &S::accepted),
                      debug::member("phase", &S::phase));
}

constexpr auto describe(debug::Of<TransportReceipt>) {
  using S = TransportReceipt;
  return debug::table("TransportReceipt", jf::inlined("expectation", &S::expectation),
                      debug::member("origin", &S::origin), debug::member("accepted", &S::accepted),
                      debug::member("phase", &S::phase));
}

constexpr auto describe(debug::Of<TransferredAtHalt>) {
  using S = TransferredAtHalt;
  return debug::table("TransferredAtHalt", jf::written("target", &S::target, &internal::dump_target),
                      debug::member("position", &S::position), debug::member("op", &S::op),
                      debug::member("session", &S::session));
}

constexpr auto describe(debug::Of<FatalTurnTarget>) {
  using S = FatalTurnTarget;
  return debug::table("FatalTurnTarget", jf::written("target", &S::target, &internal::dump_target),
                      debug::member("position", &S::position));
}

constexpr auto describe(debug::Of<UnclaimedProjection>) {
  using S = UnclaimedProjection;
  return debug::table("UnclaimedProjection", debug::member("retained", &S::retained), debug::member("total", &S::total),
                      debug::member("dropped", &S::dropped),
                      jf::written("accounting_defect", &S::total_exhausted, &internal::dump_accounting_defect),
                      debug::member("entries", &S::entries));
}

constexpr auto describe(debug::Of<TargetProjection>) {
  using S = TargetProjection;
  return debug::table("TargetProjection", debug::member("replies", &S::replies),
                      debug::member("receipts", &S::receipts), debug::member("reply_pairings", &S::reply_pairings),
                      debug::member("receipt_expectations", &S::receipt_expectations),
                      debug::member("transport_replies", &S::transport_replies),
                      debug::member("transport_receipts", &S::transport_receipts),
                      jf::written("queued", &S::queued, &internal::dump_targets_list),
                      debug::member("transferred_at_halt", &S::transferred_at_halt),
                      debug::member("fatal_turn", &S::fatal_turn), debug::member("unclaimed", &S::unclaimed));
}

constexpr auto describe(debug::Of<LaneProjection>) {
  using S = LaneProjection;
  return debug::table("LaneProjection", debug::member("applied", &S::applied),
                      debug::member("provisional", &S::provisional),
                      debug::member("inflight_reconciles", &S::inflight_reconciles));
}

constexpr auto describe(debug::Of<DeferredProjection>) {
  using S = DeferredProjection;
  return debug::table("DeferredProjection", debug::member("session_commands", &S::session_commands),
                      debug::member("refused_session_commands", &S::refused_session_commands),
                      debug::member("admissions", &S::admissions), debug::member("local_policy", &S::local_policy),
                      debug::member("input_authority_fact", &S::input_authority_fact),
                      debug::member("completions_parked", &S::completions_parked),
                      debug::member("single_flight", &S::single_flight));
}

constexpr auto describe(debug::Of<Sections>) {
  using S = Sections;
  return debug::table("Sections", debug::member("halt", &S::halt),
                      debug::member("servicing_capacity", &S::servicing_capacity),
                      debug::member("activations", &S::activations), debug::member("releasing", &S::releasing),
                      debug::member("unexpected", &S::unexpected), debug::member("violations", &S::violations),
                      debug::member("counts", &S::counts), debug::member("sessions", &S::sessions),
                      debug::member("streams", &S::streams), debug::member("sources", &S::sources),
                      debug::member("mailboxes", &S::mailboxes), debug::member("owed_terminals", &S::owed_terminals),
                      debug::member("refused_trusted", &S::refused_trusted),
                      debug::member("held_terminal_causes", &S::held_terminal_causes),
                      debug::member("trusted_ingress_defects", &S::trusted_ingress_defects),
                      debug::member("result_cells", &S::result_cells), debug::member("staged", &S::staged),
                      debug::member("chains", &S::chains), debug::member("reservations", &S::reservations),
                      debug::member("deadlines", &S::deadlines), debug::member("fences", &S::fences),
                      debug::member("targets", &S::targets), debug::member("lanes", &S::lanes),
                      debug::member("deferred", &S::deferred), debug::member("blockers", &S::blockers));
}
}  // namespace tavric_host_control::journal::dump
