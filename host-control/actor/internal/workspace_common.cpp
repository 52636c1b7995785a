#include "host-control/actor/internal/workspace_parts.h"

#include <limits>
#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace::internal {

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
                                       std::optional<ids::StreamId> except) {
  for (const auto& [sid, row] : state.streams) {
    if (sid == except) continue;
    if (row.phase.holds_source(source)) return sid;
  }
  return std::nullopt;
}

Prepared ready(CatalogReadyArm verdict, effect::EffectSlotRequest slots) {
  return Prepared{Arm::of(ArmKind::CatalogReady, verdict), {}, slots};
}
CatalogReadyArm verdict_of(Verdict verdict, std::string_view kind) {
  CatalogReadyArm arm;
  arm.verdict = verdict;
  arm.kind = kind;
  return arm;
}
CatalogReadyArm refuse_ack_verdict(WireReason reason, std::optional<ids::StreamId> holder) {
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

bool generation_advances(ids::Generation generation) {
  return generation.value() < std::numeric_limits<std::uint32_t>::max();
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

}  // namespace tavric_host_control::actor::workspace::internal
