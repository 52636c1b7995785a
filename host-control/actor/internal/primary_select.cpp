#include "host-control/actor/internal/workspace_parts.h"

#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/primary.h"
#include "host-control/actor/stream_events.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace::internal {

namespace {

void answer_receipt(const cmd::CommandOutcomeTarget& target, std::optional<Refusal> refusal,
                    outcome::Decision& decision) {
  const auto* receipt = std::get_if<ids::ReceiptTarget>(&target);
  if (receipt == nullptr) {
    refuse_ack(target, WireReason::Internal, std::nullopt, decision);
    return;
  }
  outcome::ReceiptOutcome result{outcome::ReceiptOutcome::Kind::Completed, std::nullopt};
  if (refusal) result = {outcome::ReceiptOutcome::Kind::Refused, refusal};
  decision.receipts.emplace_back(*receipt, result);
}

std::optional<model::stream::PendingPrimarySelection>* queued_selection(model::stream::StreamPhase& phase) {
  if (auto* starting = std::get_if<ph::PrimaryStarting>(&phase.value())) return &starting->selection;
  if (auto* confirming = std::get_if<ph::PrimaryConfirming>(&phase.value())) return &confirming->selection;
  return nullptr;
}

}  // namespace

outcome::Decision commit_set_source(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                                    const cmd::SetPrimarySource& set, ReservedRegistrations& reserved) {
  outcome::Decision decision;
  if (!std::holds_alternative<ids::ReceiptTarget>(envelope.outcome)) {
    // The reply is still owed: answered, never left waiting.
    decision.note(outcome::NoteKind::Bookkeeping, "set_source with a reply target");
    refuse_ack(envelope.outcome, WireReason::Internal, std::nullopt, decision);
    return decision;
  }
  const auto* session = find_session(state, envelope.session);
  if (session == nullptr || !session->is_live() || !session->permissions.may_act ||
      !state.control.stable_controller(envelope.session)) {
    answer_receipt(envelope.outcome, Refusal::NotAuthorized, decision);
    return decision;
  }
  const auto source = parse_kind(set.source);
  if (!source) {
    answer_receipt(envelope.outcome, Refusal::SessionTerminal, decision);
    return decision;
  }
  if (!state.next_operation.has_room(1) || !state.next_effect_id.has_room(1)) {
    answer_receipt(envelope.outcome, Refusal::IdSpaceExhausted, decision);
    return decision;
  }
  auto op = operation_for(state, *session, envelope.session, CatalogPurpose::SetSource, envelope.outcome);
  op.host_origin = true;
  op.ticket = model::host::CatalogTicket{*source, std::nullopt};
  const ids::OperationToken token = *state.next_operation.mint();
  op.effect = *state.next_effect_id.mint();
  emit_enumeration(state, envelope.session, std::move(op), token, reserved, decision);
  return decision;
}

CatalogReadyArm set_source_verdict(const HostState& state, const PendingCatalogOperation& op,
                                   const effect::CatalogSnapshot& snapshot) {
  if (!op.ticket) return verdict_of(Verdict::Malformed, "set_source ticket");
  if (stop_changed(state, op)) return refuse_receipt_verdict(Refusal::HostStopping);
  if (secure_changed(state, op)) return refuse_receipt_verdict(Refusal::SecureDesktopActive);
  const SourceSel& source = op.ticket->source;
  if (!in_snapshot(snapshot, source)) return refuse_receipt_verdict(Refusal::SessionTerminal);
  const auto& row = state.primary();
  const auto& phase = row.phase;
  const bool same = row.source == source;
  const bool held = holder_of(state, source, ids::kPrimaryStream).has_value();
  auto dispatch = [&]() {
    if (!generation_advances(row.generation) || !state.next_effect_id.has_room(1)) {
      return refuse_receipt_verdict(Refusal::IdSpaceExhausted);
    }
    CatalogReadyArm arm = verdict_of(Verdict::DispatchRetarget);
    arm.current_source = same;
    return arm;
  };
  if (phase.is<ph::Active>()) {
    if (same) return verdict_of(Verdict::PrimaryNoop);
    if (held) return refuse_receipt_verdict(Refusal::SourceAlreadyOpen);
    return dispatch();
  }
  if (phase.is<ph::Paused>() || phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) {
    if (!same && held) return refuse_receipt_verdict(Refusal::SourceAlreadyOpen);
    return dispatch();
  }
  if (const auto* starting = phase.get_if<ph::PrimaryStarting>(); starting || phase.is<ph::PrimaryConfirming>()) {
    if (!same && held) return refuse_receipt_verdict(Refusal::SourceAlreadyOpen);
    const bool pending =
        starting ? starting->selection.has_value() : phase.get_if<ph::PrimaryConfirming>()->selection.has_value();
    if (pending) return refuse_receipt_verdict(Refusal::ControlTransferPending);
    CatalogReadyArm arm = verdict_of(Verdict::QueueSelection);
    arm.current_source = same;
    return arm;
  }
  if (phase.is<ph::PrimaryDetached>()) {
    if (held) return refuse_receipt_verdict(Refusal::SourceAlreadyOpen);
    return verdict_of(Verdict::ReplaceDetached);
  }
  return refuse_receipt_verdict(Refusal::ControlTransferPending);
}

void execute_set_source_ready(HostState& state, const CatalogReadyArm& arm, const PendingCatalogOperation& op,
                              ids::OperationToken token, const effect::CatalogSnapshot& snapshot,
                              ReservedRegistrations& reserved, outcome::Decision& decision, DomainReducers& domains) {
  const auto& target = *op.outcome;
  switch (arm.verdict) {
    case Verdict::RefuseReceipt: answer_receipt(target, *arm.refusal, decision); return;
    case Verdict::PrimaryNoop: answer_receipt(target, std::nullopt, decision); return;
    case Verdict::QueueSelection:
    case Verdict::ReplaceDetached:
    case Verdict::DispatchRetarget: break;
    default: answer_receipt(target, Refusal::SessionTerminal, decision); return;
  }
  const SourceSel source = op.ticket->source;
  const auto label = catalog_label(snapshot, source);
  if (!label) fault::fatal("present");
  model::stream::PendingPrimarySelection selection{model::stream::SourceClaim::of(source),
                                                   model::stream::OwedOutcome{target, std::nullopt}, op.stop_epoch,
                                                   op.secure_epoch, std::string(*label)};
  auto& row = state.primary();
  if (arm.verdict == Verdict::QueueSelection) {
    auto* slot = queued_selection(row.phase);
    if (slot == nullptr) fault::fatal("checked above");
    if (auto old = std::exchange(*slot, std::move(selection)); old && old->receipt) {
      answer_receipt(old->receipt->target, Refusal::ControlTransferPending, decision);
    }
    return;
  }
  if (arm.verdict == Verdict::ReplaceDetached) {
    auto result = std::move(row.phase).replace_detached_claim(model::stream::SourceClaim::of(source));
    if (!result || !result->next) {
      if (!result) row.phase = std::move(result.error().phase);
      answer_receipt(target, Refusal::ControlTransferPending, decision);
      return;
    }
    row.phase = std::move(*result->next);
    row.source = source;
    row.label = std::string(*label);
    answer_receipt(target, std::nullopt, decision);
    if (primary::demand_holds(state)) {
      primary::raise_demand(state);
      primary::begin_bootstrap_opportunistic(state, reserved, decision);
    }
    publish(state, reserved, decision);
    return;
  }
  // A running primary is retarget like a swapped secondary, answered when the retarget settles.
  if (!generation_advances(row.generation) || !state.next_effect_id.has_room(1)) {
    answer_receipt(target, Refusal::IdSpaceExhausted, decision);
    return;
  }
  const ids::EffectId effect = *state.next_effect_id.mint();
  model::stream::SwapRequest request{
      std::nullopt, arm.current_source ? std::nullopt : std::optional{model::stream::SourceClaim::of(source)},
      model::stream::OwedOutcome{target, std::nullopt}, std::string(*label), token};
  const bool was_not_live = !stream_events::row_live(row.phase);
  auto result = std::move(row.phase).accept_swap(std::move(request));
  if (!result) {
    auto& rejected = result.error();
    state.primary().phase = std::move(rejected.rejection.phase);
    answer_receipt(target, Refusal::ControlTransferPending, decision);
    return;
  }
  if (!result->next) fault::fatal("accept_swap never removes");
  const auto installed = stream_events::apply_row_transition(
      state, ids::kPrimaryStream, was_not_live, std::move(result.value()), {ids::kPrimaryStream}, decision, domains);
  if (!state.primary().phase.is<ph::PendingSwap>()) {
    decision.note(outcome::NoteKind::StaleInput, "primary retarget acceptance");
    return;
  }
  emit_retarget(state, ids::kPrimaryStream, effect, source, std::string(*label), std::nullopt, reserved, decision);
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  set.rederive_delivery = true;
  set.advance_fence = true;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
}

}  // namespace tavric_host_control::actor::workspace::internal
