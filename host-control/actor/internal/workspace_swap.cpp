#include "host-control/actor/internal/workspace_parts.h"

#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/stream_events.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace::internal {

namespace {

// Every swap answer echoes the command's op; a receipt cannot carry it.
void refuse_swap(const cmd::CommandOutcomeTarget& target, const ids::ClientOperationId& op, WireReason reason,
                 std::optional<ids::StreamId> holder, outcome::Decision& decision) {
  if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
    outcome::StreamAck ack{op, false, {}, reason};
    if (holder) ack.sids.push_back(*holder);
    decision.replies.emplace_back(*reply, std::move(ack));
    return;
  }
  refuse_catalog(target, Refusal::SessionTerminal, decision);
}

}  // namespace

outcome::Decision commit_swap_accept(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                                     const cmd::SwapStream& swap, ReservedRegistrations& reserved, ids::Timestamp now) {
  outcome::Decision decision;
  const auto* session = find_session(state, envelope.session);
  if (session == nullptr || !session->is_live() || !state.control.stable_controller(envelope.session) ||
      !session->permissions.may_act) {
    refuse_swap(envelope.outcome, swap.op, WireReason::NotAuthorized, std::nullopt, decision);
    return decision;
  }
  // Refused before any token is drawn: the primary's source is the host's to choose.
  if (swap.sid == ids::kPrimaryStream) {
    refuse_swap(envelope.outcome, swap.op, WireReason::PrimaryNotSwappable, std::nullopt, decision);
    return decision;
  }
  if (!state.workspace_enabled) {
    refuse_swap(envelope.outcome, swap.op, WireReason::Unsupported, std::nullopt, decision);
    return decision;
  }
  if (!state.sessions.at(envelope.session).caps.draw(now.value())) {
    refuse_swap(envelope.outcome, swap.op, WireReason::RateLimited, std::nullopt, decision);
    return decision;
  }
  const auto source = parse_kind(swap.source);
  if (!source) {
    refuse_swap(envelope.outcome, swap.op, WireReason::CaptureFailed, std::nullopt, decision);
    return decision;
  }
  if (!state.next_operation.has_room(1) || !state.next_effect_id.has_room(1)) {
    refuse_swap(envelope.outcome, swap.op, WireReason::OverBudget, std::nullopt, decision);
    return decision;
  }
  auto op = operation_for(state, *session, envelope.session, CatalogPurpose::Swap, envelope.outcome);
  op.ticket = model::host::CatalogTicket{*source, swap.op};
  op.target = swap.sid;
  const ids::OperationToken token = *state.next_operation.mint();
  op.effect = *state.next_effect_id.mint();
  emit_enumeration(state, envelope.session, std::move(op), token, reserved, decision);
  return decision;
}

void execute_swap_ready(HostState& state, const CatalogReadyArm& arm, const PendingCatalogOperation& op,
                        ids::OperationToken token, const effect::CatalogSnapshot& snapshot,
                        ReservedRegistrations& reserved, outcome::Decision& decision, DomainReducers& domains) {
  const auto& target = *op.outcome;
  if (!std::holds_alternative<ids::ReplyTarget>(target)) {
    decision.violation("swap without a reply target");
    return;
  }
  const auto& ticket = *op.ticket;
  const auto client_op = ticket.op.value_or(ids::ClientOperationId{});
  if (arm.verdict == Verdict::RefuseAck) {
    refuse_swap(target, client_op, *arm.reason, arm.holder, decision);
    return;
  }
  if (arm.verdict != Verdict::QueueSwap && arm.verdict != Verdict::DispatchRetarget) {
    refuse_swap(target, client_op, WireReason::CaptureFailed, std::nullopt, decision);
    return;
  }
  const auto label = catalog_label(snapshot, ticket.source);
  if (!label) fault::fatal("present");
  auto row = op.target ? state.streams.find(*op.target) : state.streams.end();
  if (row == state.streams.end() || !generation_advances(row->second.generation) || !state.next_effect_id.has_room(1)) {
    refuse_swap(target, client_op, WireReason::OverBudget, std::nullopt, decision);
    return;
  }
  const ids::StreamId sid = row->first;
  const bool dispatch = arm.verdict == Verdict::DispatchRetarget;
  std::optional<ids::EffectId> effect;
  if (dispatch) effect = *state.next_effect_id.mint();
  model::stream::SwapRequest request{
      op.session, arm.current_source ? std::nullopt : std::optional{model::stream::SourceClaim::of(ticket.source)},
      model::stream::OwedOutcome{target, ticket.op}, std::string(*label), token};
  const bool was_not_live = !stream_events::row_live(row->second.phase);
  auto result = std::move(row->second.phase).accept_swap(std::move(request));
  if (!result) {
    auto& rejected = result.error();
    row->second.phase = std::move(rejected.rejection.phase);
    const WireReason reason = rejected.rejection.kind == model::stream::RejectionKind::TerminalFailure
                                  ? WireReason::CaptureFailed
                                  : WireReason::Busy;
    refuse_swap(target, client_op, reason, std::nullopt, decision);
    return;
  }
  if (!result->next) fault::fatal("accept_swap never removes");
  const auto installed = stream_events::apply_row_transition(state, sid, was_not_live, std::move(result.value()), {sid},
                                                             decision, domains);
  const auto& phase = state.streams.at(sid).phase;
  if (effect && (phase.is<ph::PendingSwap>() || phase.is<ph::RetryingSwap>())) {
    emit_retarget(state, sid, *effect, ticket.source, std::string(*label), op.session, reserved, decision);
  }
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  set.rederive_delivery = true;
  set.advance_fence = true;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
}

}  // namespace tavric_host_control::actor::workspace::internal
