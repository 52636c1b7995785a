#include "host-control/actor/workspace.h"

#include <limits>
#include <utility>
#include <vector>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/primary.h"
#include "host-control/actor/stream_events.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace {

namespace {

namespace c = effect::completion;
namespace cmd = command;
namespace ph = model::stream::phase;
using model::host::CatalogPurpose;
using model::host::PendingCatalogOperation;
using model::stream::SourceSel;
using outcome::Refusal;
using outcome::WireReason;
using Verdict = CatalogReadyArm::Verdict;

const model::session::SessionRecord* find_session(const HostState& state, ids::SessionId id) {
  auto it = state.sessions.find(id);
  return it == state.sessions.end() ? nullptr : &it->second;
}

// The guard AddStream, RemoveStream and SwapStream share, before any token.
std::optional<WireReason> guard(const HostState& state, ids::SessionId id) {
  const auto* session = find_session(state, id);
  if (session == nullptr || !session->is_live() || !state.control.stable_controller(id) ||
      !session->permissions.may_act) {
    return WireReason::NotAuthorized;
  }
  if (!state.workspace_enabled) return WireReason::Unsupported;
  return std::nullopt;
}

std::optional<SourceSel> parse_kind(const model::stream::SourceRequest& source) {
  if (source.kind == "display") return SourceSel::display(source.id);
  if (source.kind == "window") return SourceSel::window(source.id);
  return std::nullopt;
}

bool in_snapshot(const effect::CatalogSnapshot& snapshot, const SourceSel& source) {
  return catalog_label(snapshot, source).has_value();
}

// The row other than `except` that captures the source, if any.
std::optional<ids::StreamId> holder_of(const HostState& state, const SourceSel& source,
                                       std::optional<ids::StreamId> except = std::nullopt) {
  for (const auto& [sid, row] : state.streams) {
    if (sid == except) continue;
    if (row.phase.holds_source(source)) return sid;
  }
  return std::nullopt;
}

Prepared ready(CatalogReadyArm verdict, effect::EffectSlotRequest slots = {}) {
  return Prepared{Arm::of(ArmKind::CatalogReady, verdict), {}, slots};
}
CatalogReadyArm verdict_of(Verdict verdict, std::string_view kind = {}) {
  CatalogReadyArm arm;
  arm.verdict = verdict;
  arm.kind = kind;
  return arm;
}
CatalogReadyArm refuse_ack_verdict(WireReason reason, std::optional<ids::StreamId> holder = std::nullopt) {
  CatalogReadyArm arm = verdict_of(Verdict::RefuseAck);
  arm.reason = reason;
  arm.holder = holder;
  return arm;
}
CatalogReadyArm refuse_receipt_verdict(Refusal refusal) {
  CatalogReadyArm arm = verdict_of(Verdict::RefuseReceipt);
  arm.refusal = refusal;
  return arm;
}

// Whether the session that asked is still the one that asked: Live under
// the same authorization revision.
bool session_current(const HostState& state, const PendingCatalogOperation& op) {
  const auto* session = op.session ? find_session(state, *op.session) : nullptr;
  return session != nullptr && session->is_live() && session->authorization_revision == op.authorization_revision;
}

bool stop_changed(const HostState& state, const PendingCatalogOperation& op) {
  return state.stop.epoch != op.stop_epoch || state.stop.is_stopping() != op.stopping;
}
bool secure_changed(const HostState& state, const PendingCatalogOperation& op) {
  return state.secure_epoch != op.secure_epoch || state.secure_desktop_active;
}

// The verdict on an Add or a Swap up to its purpose-specific part.
std::optional<CatalogReadyArm> common_request_verdict(const HostState& state, const PendingCatalogOperation& op,
                                                      const effect::CatalogSnapshot& snapshot,
                                                      std::optional<ids::StreamId> except) {
  const bool add = op.purpose == CatalogPurpose::Add;
  if (!op.outcome || !std::holds_alternative<ids::ReplyTarget>(*op.outcome)) {
    return verdict_of(Verdict::Malformed, add ? "add without a reply target" : "swap without a reply target");
  }
  if (!session_current(state, op)) return refuse_ack_verdict(WireReason::SessionGone);
  if (!op.ticket) return verdict_of(Verdict::Malformed, add ? "Add ticket" : "Swap ticket");
  if (stop_changed(state, op)) return refuse_ack_verdict(WireReason::StoppedByHost);
  if (secure_changed(state, op)) return refuse_ack_verdict(WireReason::SecureDesktop);
  if (!in_snapshot(snapshot, op.ticket->source)) return refuse_ack_verdict(WireReason::CaptureFailed);
  if (auto holder = holder_of(state, op.ticket->source, except)) {
    return refuse_ack_verdict(WireReason::AlreadyOpen, holder);
  }
  return std::nullopt;
}

// ---- answers ---------------------------------------------------------------------

void publish(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision) {
  consequences::ConsequenceSet set;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
}

bool admit_publication(const HostState& state, outcome::Decision& decision) {
  consequences::Prospect prospect;
  prospect.workspace = true;
  return consequences::apply_demand(state, prospect).admit(state, decision);
}

// ---- ListCatalog, AddStream -------------------------------------------------------

void emit_enumeration(HostState& state, ids::SessionId session, PendingCatalogOperation op, ids::OperationToken token,
                      ReservedRegistrations& reserved, outcome::Decision& decision) {
  const ids::EffectId effect = op.effect;
  state.catalog_operations.insert_or_assign(token, std::move(op));
  emit(decision, effect, reserved.take_optional(), effect::request::EnumerateCatalog{session, token});
}

PendingCatalogOperation operation_for(const HostState& state, const model::session::SessionRecord& session,
                                      ids::SessionId id, CatalogPurpose purpose,
                                      const cmd::CommandOutcomeTarget& target) {
  PendingCatalogOperation op;
  op.session = id;
  op.outcome = target;
  op.purpose = purpose;
  op.authorization_revision = session.authorization_revision;
  op.stop_epoch = state.stop.epoch;
  op.stopping = state.stop.is_stopping();
  op.secure_epoch = state.secure_epoch;
  return op;
}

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

// ---- SwapStream ------------------------------------------------------------------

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

bool generation_advances(ids::Generation generation) {
  return generation.value() < std::numeric_limits<std::uint32_t>::max();
}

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

void emit_retarget(HostState& state, ids::StreamId sid, ids::EffectId effect, const SourceSel& target,
                   std::string label, std::optional<ids::SessionId> owner, ReservedRegistrations& reserved,
                   outcome::Decision& decision) {
  const auto& row = state.streams.at(sid);
  const auto lease = row.phase.current_lease();
  const auto operation = row.phase.operation();
  if (!lease || !operation) fault::fatal("a swap in flight holds its chain");
  emit(decision, effect, reserved.take_optional(),
       effect::request::RetargetChain{owner, sid, row.generation, ids::Generation{row.generation.value() + 1}, target,
                                      std::move(label), *lease, *operation, state.stop.epoch, state.secure_epoch});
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

// ---- SetPrimarySource --------------------------------------------------------------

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

std::optional<model::stream::PendingPrimarySelection>* queued_selection(model::stream::StreamPhase& phase) {
  if (auto* starting = std::get_if<ph::PrimaryStarting>(&phase.value())) return &starting->selection;
  if (auto* confirming = std::get_if<ph::PrimaryConfirming>(&phase.value())) return &confirming->selection;
  return nullptr;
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

// ---- CatalogReady ------------------------------------------------------------------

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
  state.streams.insert_or_assign(sid, model::stream::StreamRecord{op.session, ticket.source, std::move(start),
                                                                  std::string(*label), sid, generation});
  emit(decision, effect, reserved.take_optional(),
       effect::request::StartChain{op.session, token, sid, generation, ticket.source, std::string(*label), std::nullopt,
                                   state.stop.epoch, state.secure_epoch});
  publish(state, reserved, decision);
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
  PendingCatalogOperation op = std::move(found->second);
  state.catalog_operations.erase(found);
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

// ---- secondary start results ---------------------------------------------------------

struct StartResult {
  ids::StreamId sid;
  ids::OperationToken operation;
  std::optional<ids::ChainLease> lease;  // none: the start failed
};
StartResult start_result_of(const effect::Completion& completion) {
  if (const auto* started = std::get_if<c::ChainStarted>(&completion)) {
    return {started->sid, started->operation, started->lease};
  }
  if (const auto* failed = std::get_if<c::ChainStartFailed>(&completion)) {
    return {failed->sid, failed->operation, std::nullopt};
  }
  fault::unreachable("routed as a secondary start result");
}

outcome::Decision commit_secondary_start(HostState& state, const effect::Completion& completion,
                                         ReservedRegistrations& reserved, DomainReducers& domains) {
  outcome::Decision decision;
  const StartResult result = start_result_of(completion);
  auto row = state.streams.find(result.sid);
  if (row == state.streams.end()) {
    decision.violation("secondary start completion");
    return decision;
  }
  auto& phase = row->second.phase;
  const bool pending = phase.is<ph::PendingStart>();
  if (!pending && !phase.is<ph::CancellingStart>()) {
    decision.violation("secondary start phase");
    return decision;
  }
  if (phase.operation() != result.operation) {
    decision.violation("secondary start operation");
    return decision;
  }
  const bool queued = pending && phase.get_if<ph::PendingStart>()->queued.has_value();

  const bool started = result.lease.has_value();
  const bool deliverable_after = started && pending;
  auto identity = consequences::apply_demand(
      state, consequences::Prospect::for_row_change(row->second, deliverable_after, deliverable_after,
                                                    row->second.generation, state.secure_desktop_active));
  const bool stop_due = started && !pending;
  const bool retarget_due = started && queued;
  identity.effect_ids += (stop_due ? 1U : 0U) + (retarget_due ? 1U : 0U);
  if (retarget_due && !generation_advances(row->second.generation)) {
    decision.exhausted("Generation");
    return decision;
  }
  // What the queued swap asked for, needed once the phase has been consumed.
  std::optional<model::stream::QueuedRetarget> queued_swap;
  if (retarget_due) queued_swap = phase.get_if<ph::PendingStart>()->queued;
  if (!identity.admit(state, decision)) return decision;

  // The viewer that asked is gone: its answer is due now, whatever the start did.
  if (pending) {
    auto& start = std::get<ph::PendingStart>(phase.value());
    const auto* owner = row->second.owner ? find_session(state, *row->second.owner) : nullptr;
    if ((owner == nullptr || !owner->is_live()) && start.outcome) {
      lifecycle::settle_outcome({*std::exchange(start.outcome, std::nullopt), model::stream::SettledKind::Failed},
                                WireReason::SessionGone, {}, decision);
    }
  }

  std::optional<ids::EffectId> stop;
  if (stop_due) stop = *state.next_effect_id.mint();
  const bool was_not_live = !stream_events::row_live(phase);
  auto transition =
      started ? std::move(phase).chain_started(*result.lease, stop) : std::move(phase).chain_start_failed();
  if (!transition) {
    row->second.phase = std::move(transition.error().phase);
    decision.violation("secondary start transition");
    return decision;
  }
  const ids::StreamId sid = row->first;
  const auto installed = stream_events::apply_row_transition(state, sid, was_not_live, std::move(transition.value()),
                                                             {sid}, decision, domains);
  if (stop) {
    const auto lease = state.streams.at(sid).phase.current_lease();
    if (!lease) fault::fatal("a cancelled start stops holding its chain");
    emit_lifecycle(decision, reserved, *stop, effect::request::StopChain{sid, *lease});
  }
  // The swap queued behind the start goes out now that there is a chain to retarget.
  if (queued_swap && state.streams.contains(sid) && state.streams.at(sid).phase.is<ph::PendingSwap>()) {
    const auto& row_now = state.streams.at(sid);
    const SourceSel to = queued_swap->target && queued_swap->target->sel ? *queued_swap->target->sel : row_now.source;
    emit_retarget(state, sid, *state.next_effect_id.mint(), to, queued_swap->requested, queued_swap->owner, reserved,
                  decision);
  }
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  set.rederive_delivery = deliverable_after || installed.lost_live;
  set.advance_fence = set.rederive_delivery;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

// ---- RemoveStream ------------------------------------------------------------------

enum class RemoveClass : std::uint8_t { Stopping, Joining, Unbounded };

std::optional<ids::EffectId> assigned_stop(const model::stream::StreamPhase& phase) {
  if (const auto* claimed = phase.get_if<ph::StoppingClaimed>()) return claimed->stop_effect;
  if (const auto* released = phase.get_if<ph::StoppingReleased>()) return released->stop_effect;
  return std::nullopt;
}

RemoveClass remove_class(const model::stream::StreamPhase& phase) {
  if (phase.is<ph::Active>() || phase.is<ph::Paused>() || phase.is<ph::ConfirmingRetarget>() ||
      phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) {
    return RemoveClass::Stopping;
  }
  if (const auto* held = phase.get_if<ph::FailedHeld>(); held && held->hold == model::stream::Hold::Held) {
    return RemoveClass::Stopping;
  }
  if (phase.is<ph::StoppingClaimed>() || phase.is<ph::StoppingReleased>()) {
    return assigned_stop(phase) ? RemoveClass::Joining : RemoveClass::Stopping;
  }
  return RemoveClass::Unbounded;
}

model::stream::RemoveWaiters* waiters_of_row(model::stream::StreamPhase& phase) {
  if (auto* claimed = std::get_if<ph::StoppingClaimed>(&phase.value())) return &claimed->waiters;
  if (auto* released = std::get_if<ph::StoppingReleased>(&phase.value())) return &released->waiters;
  if (auto* cancelling = std::get_if<ph::CancellingStart>(&phase.value())) return &cancelling->waiters;
  return nullptr;
}

outcome::Decision commit_remove(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                                const cmd::RemoveStream& remove, ReservedRegistrations& reserved, ids::Timestamp now,
                                DomainReducers& domains) {
  outcome::Decision decision;
  const auto* reply = std::get_if<ids::ReplyTarget>(&envelope.outcome);
  if (reply == nullptr) {
    decision.violation("remove without a reply target");
    return decision;
  }
  const auto* session = find_session(state, envelope.session);
  if (session == nullptr || !session->is_live() || !state.control.stable_controller(envelope.session) ||
      !session->permissions.may_act) {
    refuse_ack(envelope.outcome, WireReason::NotAuthorized, std::nullopt, decision);
    return decision;
  }
  // Refused before any token is drawn: the primary is never the viewer's to remove.
  if (remove.sid == ids::kPrimaryStream) {
    refuse_ack(envelope.outcome, WireReason::PrimaryNotRemovable, std::nullopt, decision);
    return decision;
  }
  if (!state.workspace_enabled) {
    refuse_ack(envelope.outcome, WireReason::Unsupported, std::nullopt, decision);
    return decision;
  }
  auto& bucket = state.sessions.at(envelope.session).caps;
  if (bucket.level_at(now.value()) < 1.0) {
    refuse_ack(envelope.outcome, WireReason::RateLimited, std::nullopt, decision);
    return decision;
  }
  auto row = state.streams.find(remove.sid);
  if (row == state.streams.end()) {
    bucket.draw(now.value());
    refuse_ack(envelope.outcome, WireReason::NoSuchStream, std::nullopt, decision);
    return decision;
  }

  auto& phase = row->second.phase;
  const RemoveClass kind = remove_class(phase);
  const bool bounded = kind != RemoveClass::Unbounded;
  const bool stops = kind == RemoveClass::Stopping;
  if (phase.explicit_remove_would_transition()) {
    auto identity = consequences::apply_demand(
        state, consequences::Prospect::for_row_change(row->second, false, false, row->second.generation,
                                                      state.secure_desktop_active));
    if (bounded && !consequences::admits_deadline(now, kRemoveBoundMicros)) {
      decision.exhausted("deadline Timestamp");
      return decision;
    }
    if (bounded && !state.next_deadline_id.has_room(1)) {
      decision.exhausted("DeadlineId");
      return decision;
    }
    const std::uint64_t own = (stops ? 1U : 0U) + (bounded ? 1U : 0U);
    if (!state.next_effect_id.has_room(own + identity.effect_ids)) {
      refuse_ack(envelope.outcome, WireReason::OverBudget, std::nullopt, decision);
      return decision;
    }
    if (!identity.admit(state, decision)) return decision;
  }
  bucket.draw(now.value());
  std::optional<ids::EffectId> stop;
  if (stops) {
    auto minted = state.next_effect_id.mint();
    if (!minted) {
      refuse_ack(envelope.outcome, WireReason::OverBudget, std::nullopt, decision);
      return decision;
    }
    stop = *minted;
  }

  const ids::StreamId sid = row->first;
  const std::uint64_t key = reply->value();
  const bool was_not_live = !stream_events::row_live(phase);
  auto result = std::move(phase).terminal_policy(model::stream::kEndExplicitRemove, stop,
                                                 model::stream::RemoveWaiter{envelope.outcome, key});
  if (!result) {
    row->second.phase = std::move(result.error().phase);
    refuse_ack(envelope.outcome, WireReason::Busy, std::nullopt, decision);
    return decision;
  }
  const auto installed = stream_events::apply_row_transition(state, sid, was_not_live, std::move(result.value()), {sid},
                                                             decision, domains);
  auto kept = state.streams.find(sid);
  if (stop) {
    if (kept == state.streams.end()) fault::fatal("ordinary accepted Remove is stopping");
    const auto lease = kept->second.phase.current_lease();
    if (!lease) fault::fatal("ordinary accepted Remove is stopping");
    emit_lifecycle(decision, reserved, *stop, effect::request::StopChain{sid, *lease});
  }
  if (bounded) {
    if (kept == state.streams.end()) fault::fatal("bounded Remove retains row");
    auto* waiters = waiters_of_row(kept->second.phase);
    const auto stop_effect = assigned_stop(kept->second.phase);
    if (waiters == nullptr || !stop_effect) fault::fatal("bounded Remove retains row");
    if (waiters->contains_key(key)) {
      const auto deadline = state.next_deadline_id.mint();
      if (!deadline) fault::fatal("preflighted Remove deadline");
      const auto schedule = state.next_effect_id.mint();
      if (!schedule) fault::fatal("preflighted Remove deadline effect");
      waiters->bind_bound(key, *deadline);
      emit(decision, *schedule, reserved.take_optional(),
           effect::request::ScheduleDeadline{*deadline, ids::Timestamp{now.value() + kRemoveBoundMicros},
                                             effect::owner::RemoveBound{sid, kept->second.generation, *stop_effect}});
    }
  }
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  consequences::follow_retired_routes(set);
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

outcome::Decision commit_remove_bound(HostState& state, const c::DeadlineElapsed& done) {
  outcome::Decision decision;
  const auto* owner = std::get_if<effect::owner::RemoveBound>(&done.owner);
  if (owner == nullptr) fault::fatal("prepared Remove deadline");
  auto row = state.streams.find(owner->sid);
  if (row == state.streams.end() || row->second.generation != owner->generation ||
      assigned_stop(row->second.phase) != owner->effect) {
    decision.note(outcome::NoteKind::StaleInput, "RemoveBound deadline");
    return decision;
  }
  auto* waiters = waiters_of_row(row->second.phase);
  auto waiter = waiters ? waiters->expire_bound(done.deadline) : std::nullopt;
  if (!waiter) {
    decision.note(outcome::NoteKind::StaleInput, "RemoveBound deadline");
    return decision;
  }
  lifecycle::settle_outcome(
      {model::stream::OwedOutcome{waiter->target, std::nullopt}, model::stream::SettledKind::Failed},
      WireReason::TeardownFailed, {}, decision);
  return decision;
}

}  // namespace

std::optional<std::string_view> catalog_label(const effect::CatalogSnapshot& snapshot, const SourceSel& source) {
  for (const auto* list : {&snapshot.displays, &snapshot.windows}) {
    for (const auto& entry : *list) {
      if (entry.sel == source) return entry.label;
    }
  }
  return std::nullopt;
}

void refuse_ack(const cmd::CommandOutcomeTarget& target, WireReason reason, std::optional<ids::StreamId> holder,
                outcome::Decision& decision) {
  if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
    outcome::WorkspaceAck ack{false, {}, reason};
    if (holder) ack.sids.push_back(*holder);
    decision.replies.emplace_back(*reply, std::move(ack));
    return;
  }
  decision.receipts.emplace_back(
      std::get<ids::ReceiptTarget>(target),
      outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, Refusal::OutcomeMismatch});
  decision.violation("ack-shaped refusal on a receipt target");
}

void refuse_catalog(const cmd::CommandOutcomeTarget& target, Refusal refusal, outcome::Decision& decision) {
  if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&target)) {
    decision.receipts.emplace_back(*receipt, outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, refusal});
    return;
  }
  WireReason reason = WireReason::Internal;
  switch (refusal) {
    case Refusal::RateLimited: reason = WireReason::RateLimited; break;
    case Refusal::NotAuthorized: reason = WireReason::NotAuthorized; break;
    case Refusal::NoSuchStream: reason = WireReason::NoSuchStream; break;
    case Refusal::PrimaryNotRemovable: reason = WireReason::PrimaryNotRemovable; break;
    case Refusal::PrimaryNotSwappable: reason = WireReason::PrimaryNotSwappable; break;
    case Refusal::Superseded: reason = WireReason::Superseded; break;
    case Refusal::SourceAlreadyOpen: reason = WireReason::AlreadyOpen; break;
    case Refusal::CapacityExhausted:
    case Refusal::IdSpaceExhausted: reason = WireReason::OverBudget; break;
    case Refusal::StreamCapExceeded: reason = WireReason::OverCap; break;
    case Refusal::HostStopping: reason = WireReason::StoppedByHost; break;
    case Refusal::SecureDesktopActive: reason = WireReason::SecureDesktop; break;
    case Refusal::SessionTerminal: reason = WireReason::SessionGone; break;
    default: fault::fatal("internal-only refusals are never serialized (D-19)");
  }
  decision.replies.emplace_back(std::get<ids::ReplyTarget>(target), outcome::WorkspaceAck{false, {}, reason});
}

effect::EffectSlotRequest prepare_remove(const HostState& state, ids::StreamId sid) {
  const std::uint32_t live = consequences::live_sessions(state);
  auto row = state.streams.find(sid);
  if (row == state.streams.end() || sid == ids::kPrimaryStream) return {0, 2 + live};
  switch (remove_class(row->second.phase)) {
    case RemoveClass::Stopping: return {1, 3 + live};
    case RemoveClass::Joining: return {1, 2 + live};
    case RemoveClass::Unbounded: return {0, 2 + live};
  }
  return {0, 2 + live};
}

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

Prepared prepare_secondary_start(const HostState& state, const effect::Completion& completion) {
  const StartResult result = start_result_of(completion);
  auto with = [](effect::EffectSlotRequest slots) {
    return Prepared{Arm::of(ArmKind::WorkspaceSecondaryStart), {}, slots};
  };
  auto row = state.streams.find(result.sid);
  if (row == state.streams.end() || row->second.phase.operation() != result.operation || !result.lease) {
    return with({});
  }
  const auto& phase = row->second.phase;
  if (const auto* pending = phase.get_if<ph::PendingStart>()) {
    return with({pending->queued ? 1U : 0U, consequences::live_sessions(state) + 2});
  }
  if (phase.is<ph::CancellingStart>()) return with({0, 1});
  return with({});
}

outcome::Decision commit(HostState& state, const DomainPlan& plan, ReservedRegistrations& reserved, ids::Timestamp now,
                         DomainReducers& domains) {
  const auto* session = std::get_if<cmd::SessionCommandEnvelope>(&plan.payload);
  const auto* completion = std::get_if<effect::Completion>(&plan.payload);
  switch (plan.arm.kind) {
    case ArmKind::WorkspaceList:
      if (session == nullptr) break;
      return commit_list(state, *session, reserved);
    case ArmKind::WorkspaceAdd:
      if (session == nullptr) break;
      return commit_add(state, *session, std::get<cmd::AddStream>(session->command), reserved, now);
    case ArmKind::PrimarySelect:
      if (session == nullptr) break;
      return commit_set_source(state, *session, std::get<cmd::SetPrimarySource>(session->command), reserved);
    case ArmKind::WorkspaceSwap:
      if (session == nullptr) break;
      return commit_swap_accept(state, *session, std::get<cmd::SwapStream>(session->command), reserved, now);
    case ArmKind::WorkspaceRemove:
      if (session == nullptr) break;
      return commit_remove(state, *session, std::get<cmd::RemoveStream>(session->command), reserved, now, domains);
    case ArmKind::CatalogReady: {
      const auto* done = completion ? std::get_if<c::CatalogReady>(completion) : nullptr;
      if (done == nullptr) fault::unreachable("prepared as CatalogReady");
      return commit_catalog_ready(state, *done, std::get<CatalogReadyArm>(plan.arm.data), reserved, domains);
    }
    case ArmKind::WorkspaceSecondaryStart:
      if (completion == nullptr) break;
      return commit_secondary_start(state, *completion, reserved, domains);
    case ArmKind::WorkspaceRemoveDeadline: {
      const auto* done = completion ? std::get_if<c::DeadlineElapsed>(completion) : nullptr;
      if (done == nullptr) break;
      return commit_remove_bound(state, *done);
    }
    default: break;
  }
  fault::unreachable("routed by prepare");
}

}  // namespace tavric_host_control::actor::workspace
