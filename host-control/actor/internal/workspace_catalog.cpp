#include "host-control/actor/internal/workspace_parts.h"

#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace::internal {

namespace {

void execute_add_start(HostState& state, const PendingCatalogOperation& op, ids::OperationToken token,
                       const effect::CatalogSnapshot& snapshot, ReservedRegistrations& reserved,
                       outcome::Decision& decision) {
  const auto& target = *op.outcome;
  const auto& ticket = *op.ticket;
  const auto label = catalog_label(snapshot, ticket.source);
  if (!label) {
    refuse_ack(target, WireReason::CaptureFailed, std::nullopt, decision);
    return;
  }
  if (state.secondary_in_use >= state.secondary_capacity) {
    refuse_ack(target, WireReason::OverBudget, std::nullopt, decision);
    return;
  }
  if (!state.next_stream_id.has_room(1) || !state.next_effect_id.has_room(1)) {
    refuse_ack(target, WireReason::OverBudget, std::nullopt, decision);
    return;
  }
  ++state.secondary_in_use;
  const ids::StreamId sid = *state.next_stream_id.mint();
  const ids::EffectId effect = *state.next_effect_id.mint();
  ph::PendingStart start{model::stream::SourceClaim::of(ticket.source), model::stream::OwedOutcome{target, ticket.op},
                         std::nullopt, token, true};
  const ids::Generation generation{0};
  // A freshly minted sid names no row yet: the record is built in its place
  // (and would replace one that held it, as an assignment would).
  auto [row, inserted] =
      state.streams.try_emplace(sid, op.session, ticket.source, std::move(start), std::string(*label), sid, generation);
  if (!inserted) {
    row->second =
        model::stream::StreamRecord{op.session, ticket.source, std::move(start), std::string(*label), sid, generation};
  }
  emit(decision, effect, reserved.take_optional(),
       effect::request::StartChain{op.session, token, sid, generation, ticket.source, std::string(*label), std::nullopt,
                                   state.stop.epoch, state.secure_epoch});
  publish(state, reserved, decision);
}

}  // namespace

outcome::Decision commit_list(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                              ReservedRegistrations& reserved) {
  outcome::Decision decision;
  const auto* session = find_session(state, envelope.session);
  if (session == nullptr || !session->is_live()) {
    refuse_catalog(envelope.outcome, Refusal::SessionTerminal, decision);
    return decision;
  }
  if (!session->permissions.may_enumerate_catalog) {
    refuse_catalog(envelope.outcome, Refusal::NotAuthorized, decision);
    return decision;
  }
  if (!state.next_operation.has_room(1) || !state.next_effect_id.has_room(1)) {
    refuse_catalog(envelope.outcome, Refusal::IdSpaceExhausted, decision);
    return decision;
  }
  auto op = operation_for(state, *session, envelope.session, CatalogPurpose::List, envelope.outcome);
  const ids::OperationToken token = *state.next_operation.mint();
  op.effect = *state.next_effect_id.mint();
  emit_enumeration(state, envelope.session, std::move(op), token, reserved, decision);
  return decision;
}

outcome::Decision commit_add(HostState& state, const cmd::SessionCommandEnvelope& envelope, const cmd::AddStream& add,
                             ReservedRegistrations& reserved, ids::Timestamp now) {
  outcome::Decision decision;
  if (auto refused = guard(state, envelope.session)) {
    refuse_ack(envelope.outcome, *refused, std::nullopt, decision);
    return decision;
  }
  auto& session = state.sessions.at(envelope.session);
  if (!session.caps.draw(now.value())) {
    refuse_ack(envelope.outcome, WireReason::RateLimited, std::nullopt, decision);
    return decision;
  }
  // The kind is matched exactly: "Display" is not a display.
  const auto source = parse_kind(add.source);
  if (!source) {
    refuse_ack(envelope.outcome, WireReason::CaptureFailed, std::nullopt, decision);
    return decision;
  }
  if (!state.next_operation.has_room(1) || !state.next_effect_id.has_room(1)) {
    refuse_ack(envelope.outcome, WireReason::OverBudget, std::nullopt, decision);
    return decision;
  }
  auto op = operation_for(state, session, envelope.session, CatalogPurpose::Add, envelope.outcome);
  op.ticket = model::host::CatalogTicket{*source, add.op};
  const ids::OperationToken token = *state.next_operation.mint();
  op.effect = *state.next_effect_id.mint();
  emit_enumeration(state, envelope.session, std::move(op), token, reserved, decision);
  return decision;
}

outcome::Decision commit_catalog_ready(HostState& state, const c::CatalogReady& done, const CatalogReadyArm& arm,
                                       ReservedRegistrations& reserved, DomainReducers& domains) {
  outcome::Decision decision;
  if (arm.verdict == Verdict::Stale) {
    decision.note(outcome::NoteKind::StaleInput, arm.kind);
    return decision;
  }
  if (arm.verdict == Verdict::Publish || arm.verdict == Verdict::StartAdd || arm.verdict == Verdict::ReplaceDetached) {
    if (!admit_publication(state, decision)) return decision;
  }
  if (arm.verdict == Verdict::QueueSwap || arm.verdict == Verdict::DispatchRetarget) {
    const auto pending = state.catalog_operations.find(done.operation);
    const auto row = pending == state.catalog_operations.end()              ? state.streams.end()
                     : pending->second.purpose == CatalogPurpose::SetSource ? state.streams.find(ids::kPrimaryStream)
                     : pending->second.target ? state.streams.find(*pending->second.target)
                                              : state.streams.end();
    if (row != state.streams.end()) {
      auto identity = consequences::apply_demand(
          state, consequences::Prospect::for_row_change(row->second, row->second.phase.current_prospect().live,
                                                        row->second.phase.current_prospect().running,
                                                        row->second.generation, state.secure_desktop_active));
      identity.effect_ids += 1;
      if (!identity.admit(state, decision)) return decision;
    }
  }
  auto found = state.catalog_operations.find(done.operation);
  if (found == state.catalog_operations.end()) {
    decision.violation("CatalogReady operation");
    return decision;
  }
  // The operation leaves the table in its own node: read there, not moved out.
  const auto node = state.catalog_operations.extract(found);
  const PendingCatalogOperation& op = node.mapped();
  if (!op.outcome) {
    decision.violation("CatalogReady without its outcome");
    return decision;
  }
  const auto& target = *op.outcome;
  if (arm.verdict == Verdict::Malformed) {
    decision.violation(arm.kind);
    if (std::holds_alternative<ids::ReplyTarget>(target)) {
      refuse_ack(target, WireReason::CaptureFailed, std::nullopt, decision);
    } else {
      refuse_catalog(target, Refusal::OutcomeMismatch, decision);
    }
    return decision;
  }
  switch (op.purpose) {
    case CatalogPurpose::List:
      if (arm.verdict == Verdict::Publish) {
        if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&target)) {
          decision.catalog_deliveries.push_back({*receipt, done.catalog, *op.session});
        } else {
          refuse_ack(target, WireReason::Internal, std::nullopt, decision);
        }
        publish(state, reserved, decision);
        return decision;
      }
      refuse_catalog(target, arm.verdict == Verdict::RefuseReceipt ? *arm.refusal : Refusal::SessionTerminal, decision);
      return decision;
    case CatalogPurpose::Add:
      if (arm.verdict == Verdict::StartAdd) {
        execute_add_start(state, op, done.operation, done.catalog, reserved, decision);
      } else if (arm.verdict == Verdict::RefuseAck) {
        refuse_ack(target, *arm.reason, arm.holder, decision);
      } else {
        refuse_ack(target, WireReason::CaptureFailed, std::nullopt, decision);
      }
      return decision;
    case CatalogPurpose::Swap:
      execute_swap_ready(state, arm, op, done.operation, done.catalog, reserved, decision, domains);
      return decision;
    case CatalogPurpose::SetSource:
      execute_set_source_ready(state, arm, op, done.operation, done.catalog, reserved, decision, domains);
      return decision;
  }
  fault::unreachable("checked above");
}

}  // namespace tavric_host_control::actor::workspace::internal

namespace tavric_host_control::actor::workspace {

using namespace internal;  // the workspace's own helpers

Prepared prepare_catalog_ready(const HostState& state, const c::CatalogReady& done) {
  auto found = state.catalog_operations.find(done.operation);
  if (found == state.catalog_operations.end()) return ready(verdict_of(Verdict::Stale, "CatalogReady operation"));
  const PendingCatalogOperation& op = found->second;
  if (op.effect != done.effect) return ready(verdict_of(Verdict::Stale, "CatalogReady effect"));
  if (op.host_origin) {
    if (op.purpose != CatalogPurpose::SetSource) return ready(verdict_of(Verdict::Malformed, "host-intent purpose"));
    if (!op.outcome) return ready(verdict_of(Verdict::Malformed, "set_source outcome"));
  }
  switch (op.purpose) {
    case CatalogPurpose::List: {
      if (!session_current(state, op)) return ready(refuse_receipt_verdict(Refusal::SessionTerminal));
      if (!state.sessions.at(*op.session).permissions.may_enumerate_catalog) {
        return ready(refuse_receipt_verdict(Refusal::NotAuthorized));
      }
      return ready(verdict_of(Verdict::Publish));
    }
    case CatalogPurpose::Add: {
      if (auto refused = common_request_verdict(state, op, done.catalog, std::nullopt)) return ready(*refused);
      if (!state.next_effect_id.has_room(1) || !state.next_stream_id.has_room(1) ||
          state.secondary_in_use >= state.secondary_capacity) {
        return ready(refuse_ack_verdict(WireReason::OverBudget));
      }
      return ready(verdict_of(Verdict::StartAdd), {1, 0});
    }
    case CatalogPurpose::Swap: {
      // The row being swapped may hold the requested source itself.
      if (auto refused = common_request_verdict(state, op, done.catalog, op.target)) return ready(*refused);
      const auto row = op.target ? state.streams.find(*op.target) : state.streams.end();
      if (row == state.streams.end()) return ready(refuse_ack_verdict(WireReason::NoSuchStream));
      const auto& phase = row->second.phase;
      const auto* held = phase.get_if<ph::FailedHeld>();
      const auto* pending = phase.get_if<ph::PendingStart>();
      const bool running = phase.is<ph::Active>() || phase.is<ph::Paused>() || phase.is<ph::ConfirmingRetarget>() ||
                           phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>() ||
                           (held && held->hold == model::stream::Hold::Held);
      if (held && held->hold == model::stream::Hold::Terminal) {
        return ready(refuse_ack_verdict(WireReason::CaptureFailed));
      }
      if (!running && (pending == nullptr || pending->queued)) return ready(refuse_ack_verdict(WireReason::Busy));
      if (!generation_advances(row->second.generation) || !state.next_effect_id.has_room(1)) {
        return ready(refuse_ack_verdict(WireReason::OverBudget));
      }
      CatalogReadyArm arm = verdict_of(running ? Verdict::DispatchRetarget : Verdict::QueueSwap);
      arm.current_source = row->second.source == op.ticket->source;
      const std::uint32_t live = consequences::live_sessions(state);
      return ready(arm, running ? effect::EffectSlotRequest{1, live} : effect::EffectSlotRequest{0, live});
    }
    case CatalogPurpose::SetSource: {
      const CatalogReadyArm arm = set_source_verdict(state, op, done.catalog);
      if (arm.verdict == Verdict::DispatchRetarget) {
        return ready(arm, {1, consequences::live_sessions(state)});
      }
      if (arm.verdict == Verdict::ReplaceDetached) return ready(arm, {1, 0});
      return ready(arm);
    }
  }
  fault::unreachable("checked above");
}

}  // namespace tavric_host_control::actor::workspace
