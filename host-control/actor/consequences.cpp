#include "host-control/actor/consequences.h"

#include <algorithm>
#include <limits>

#include "host-control/actor/emit.h"
#include "host-control/actor/primary.h"
#include "host-control/fault/fault.h"
#include "host-control/model/host/egress_withholding.h"

namespace tavric_host_control::actor::consequences {

namespace {

namespace ph = model::stream::phase;
namespace pr = model::stream::prior;
using model::host::ControlAuthority;
using Kind = SubscriptionMode::Kind;

std::uint32_t limit_of(std::uint32_t max_streams) { return std::max<std::uint32_t>(max_streams, 1); }

bool contains(const std::vector<ids::StreamId>& list, ids::StreamId sid) {
  return std::find(list.begin(), list.end(), sid) != list.end();
}

// Whether the mode leaves sid 0 out of what the session asked for.
bool leaves_primary_out(const SubscriptionMode& mode) {
  switch (mode.kind) {
    case Kind::All: return false;
    case Kind::Secondaries: return true;
    case Kind::Explicit: return !contains(mode.explicit_sids, ids::kPrimaryStream);
  }
  return false;
}

DeliveryTarget pair_with_generations(const HostState& state, const std::vector<ids::StreamId>& sids) {
  DeliveryTarget out;
  for (ids::StreamId sid : sids) {
    auto row = state.streams.find(sid);
    if (row != state.streams.end()) out.emplace_back(sid, row->second.generation);
  }
  return out;
}

DeliveryTarget applied_of(const SessionRecord& session) {
  DeliveryTarget out;
  for (const auto& [sid, lane] : session.lanes) out.emplace_back(sid, lane.generation);
  return out;
}

bool in_target(const DeliveryTarget& target, ids::StreamId sid, ids::Generation generation) {
  return std::find(target.begin(), target.end(), std::make_pair(sid, generation)) != target.end();
}

std::set<ids::StreamId> admitted_sids(const EgressAdmission& admission) {
  std::set<ids::StreamId> out;
  for (const auto& entry : admission) out.insert(entry.first);
  return out;
}

// What the committed policy withholds of an admission's lanes.
std::vector<ids::StreamId> withheld_of(const HostState& state, ids::SessionId session,
                                       const EgressAdmission& admission) {
  DeliveryTarget lanes;
  lanes.reserve(admission.size());
  for (const auto& [sid, lane] : admission) lanes.emplace_back(sid, lane.first);
  return model::host::egress_withheld(state, session, lanes);
}

// The delivery change against a cursor for a target computed from a prospect.
DeliveryChange change_against(const SessionRecord& session, const DeliveryTarget& target) {
  return delivery_change(session, target);
}

}  // namespace

bool admits_deadline(ids::Timestamp now, std::uint64_t after) noexcept {
  return now.value() <= std::numeric_limits<std::uint64_t>::max() - after;
}

// ---- delivery derivation ---------------------------------------------------------

bool deliverable(const model::stream::StreamPhase& phase) noexcept {
  if (phase.is<ph::Active>() || phase.is<ph::Paused>() || phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) {
    return true;
  }
  if (const auto* swap = phase.get_if<ph::PendingSwap>()) {
    return std::holds_alternative<pr::Ready>(swap->prior) || std::holds_alternative<pr::Resuming>(swap->prior) ||
           std::holds_alternative<pr::SecureResuming>(swap->prior);
  }
  return false;
}

std::vector<ids::StreamId> deliverable_sids(const HostState& state) {
  std::vector<ids::StreamId> out;
  for (const auto& [sid, row] : state.streams) {
    if (deliverable(row.phase)) out.push_back(sid);
  }
  return out;
}

std::vector<ids::StreamId> logical_effective_from(const std::vector<ids::StreamId>& deliverable_list,
                                                  bool may_receive_media, std::uint32_t max_streams,
                                                  const SubscriptionMode& mode) {
  std::vector<ids::StreamId> out;
  if (!may_receive_media) return out;
  if (mode.kind == Kind::Explicit) {
    for (ids::StreamId sid : mode.explicit_sids) {
      if (contains(deliverable_list, sid)) out.push_back(sid);
    }
    return out;
  }
  const std::uint32_t limit = limit_of(max_streams);
  if (mode.kind == Kind::All && contains(deliverable_list, ids::kPrimaryStream)) out.push_back(ids::kPrimaryStream);
  for (ids::StreamId sid : deliverable_list) {
    if (out.size() >= limit) break;
    if (sid != ids::kPrimaryStream) out.push_back(sid);
  }
  return out;
}

std::vector<ids::StreamId> logical_effective(const HostState& state, const SessionRecord& session,
                                             const SubscriptionMode& mode) {
  return logical_effective_from(deliverable_sids(state), session.permissions.may_receive_media,
                                session.advertised_max_streams, mode);
}

std::vector<ids::StreamId> effective_target_from(const std::vector<ids::StreamId>& deliverable_list, bool secure,
                                                 bool may_receive_media, std::uint32_t max_streams,
                                                 bool multistream_latched, const SubscriptionMode& mode) {
  const bool has_primary = contains(deliverable_list, ids::kPrimaryStream);
  if (!multistream_latched) {
    if (may_receive_media && has_primary) return {ids::kPrimaryStream};
    return {};
  }
  auto list = logical_effective_from(deliverable_list, may_receive_media, max_streams, mode);
  if (secure && may_receive_media && !contains(list, ids::kPrimaryStream) && has_primary) {
    const std::uint32_t limit = limit_of(max_streams);
    if (list.size() > limit - 1) list.resize(limit - 1);
    list.insert(list.begin(), ids::kPrimaryStream);
  }
  std::sort(list.begin(), list.end());
  return list;
}

DeliveryTarget effective_target(const HostState& state, const SessionRecord& session) {
  auto sids =
      effective_target_from(deliverable_sids(state), state.secure_desktop_active, session.permissions.may_receive_media,
                            session.advertised_max_streams, session.wire_multistream_latched, session.subscription);
  return pair_with_generations(state, sids);
}

DeliveryChange delivery_change(const SessionRecord& session, const DeliveryTarget& target) {
  if (!session.in_flight_reconcile) {
    return applied_of(session) == target ? DeliveryChange::None : DeliveryChange::Differs;
  }
  if (session.in_flight_reconcile->target == target) {
    return session.dirty_delivery ? DeliveryChange::InFlight : DeliveryChange::None;
  }
  return DeliveryChange::InFlight;
}

AdmissionResult egress_admission_for_target(const HostState& state, ids::SessionId session_id,
                                            const DeliveryTarget& target, const ReservedRegistrations& reserved) {
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) fault::fatal("caller validated");
  const SessionRecord& session = it->second;
  AdmissionResult result;
  for (const auto& [sid, lane] : session.lanes) {
    if (in_target(target, sid, lane.generation)) result.admission[sid] = {lane.generation, lane.lane_epoch};
  }
  if (session.in_flight_reconcile) {
    for (const auto& lane : session.in_flight_reconcile->lanes) {
      if (in_target(target, lane.sid, lane.generation)) result.admission[lane.sid] = {lane.generation, lane.lane_epoch};
    }
    result.verdict = AdmissionVerdict::Queue;
    return result;
  }
  for (const auto& [sid, generation] : target) {
    auto present = result.admission.find(sid);
    if (present != result.admission.end()) {
      present->second.first = generation;
      continue;
    }
    if (!state.streams.contains(sid)) continue;
    auto epoch = reserved.lane_epoch(session_id, sid);
    if (!epoch) {
      result.verdict = AdmissionVerdict::MissingEpoch;
      return result;
    }
    result.admission[sid] = {generation, *epoch};
  }
  result.verdict = AdmissionVerdict::Dispatch;
  return result;
}

void advance_egress_admission(HostState& state, ids::SessionId session_id, const EgressAdmission& admission,
                              outcome::Decision& decision) {
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) fault::fatal("admission session retained");
  it->second.egress_admission = admitted_sids(admission);
  it->second.egress_withheld = withheld_of(state, session_id, admission);
  outcome::runtime_commit::AdvanceEgressAdmission commit{session_id, {}, it->second.egress_withheld};
  for (const auto& [sid, lane] : admission) commit.lanes.push_back({sid, lane.first, lane.second});
  decision.runtime_commits.emplace_back(std::move(commit));
}

void dispatch_reconcile(HostState& state, ids::SessionId session_id, const DeliveryTarget& target,
                        std::optional<ids::SubscriptionGeneration> generation,
                        std::optional<model::resources::EffectRegistration> slot, ReservedRegistrations& reserved,
                        outcome::Decision& decision) {
  auto give_back = [&] {
    if (slot) reserved.return_optional(*slot);
  };
  if (!generation) {
    auto minted = state.next_subscription_generation.mint();
    if (!minted) {
      give_back();
      decision.exhausted("SubscriptionGeneration");
      return;
    }
    generation = *minted;
  }
  auto effect_id = state.next_effect_id.mint();
  if (!effect_id) {
    give_back();
    decision.exhausted("EffectId");
    return;
  }
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) fault::fatal("caller validated");
  SessionRecord& session = it->second;

  // The lanes come from the admission this decision just recorded for the session.
  const outcome::runtime_commit::AdvanceEgressAdmission* recorded = nullptr;
  for (auto c = decision.runtime_commits.rbegin(); c != decision.runtime_commits.rend(); ++c) {
    auto* advance = std::get_if<outcome::runtime_commit::AdvanceEgressAdmission>(&*c);
    if (advance && advance->session == session_id) {
      recorded = advance;
      break;
    }
  }
  std::vector<model::session::ReconcileLane> lanes;
  if (recorded) {
    for (const auto& [sid, gen] : target) {
      for (const auto& lane : recorded->lanes) {
        if (lane.sid == sid && lane.generation == gen) lanes.push_back({sid, gen, lane.lane_epoch});
      }
    }
  }
  session.in_flight_reconcile = model::session::PendingReconcile{target, lanes, *effect_id, *generation};

  std::vector<ids::StreamId> sids;
  for (const auto& entry : target) sids.push_back(entry.first);
  decision.publications.emplace_back(outcome::publication::Subscription{session_id, std::move(sids), *generation});

  effect::request::ReconcileEgress request{
      session_id, target, {}, *generation, model::host::egress_withheld(state, session_id, target)};
  for (const auto& lane : lanes) request.lanes.push_back({lane.sid, lane.generation, lane.lane_epoch});
  const auto registration = slot ? *slot : reserved.take_lifecycle();
  emit(decision, *effect_id, registration, std::move(request));
}

bool reconcile_settled(HostState& state, const effect::completion::ForwardersReconciled& done,
                       ReservedRegistrations& reserved, outcome::Decision& decision) {
  auto it = state.sessions.find(done.session);
  if (it == state.sessions.end()) return false;
  SessionRecord& session = it->second;
  if (session.is_terminating()) {
    // Its delivery was torn down when it ended: a late settlement is stale, not broken.
    decision.note(outcome::NoteKind::StaleInput, "ForwardersReconciled");
    return false;
  }
  if (!session.in_flight_reconcile || session.in_flight_reconcile->effect != done.effect ||
      session.in_flight_reconcile->generation != done.generation) {
    decision.violation("ForwardersReconciled owner");
    return false;
  }
  session.in_flight_reconcile.reset();
  session.applied_generation = done.generation;
  session.lanes.clear();
  outcome::runtime_commit::SettleAppliedLanes settle{done.session, done.effect, done.generation, {}};
  for (const auto& lane : done.applied) {
    session.lanes[lane.sid] = model::session::LaneBinding{lane.lane_epoch, lane.generation};
    settle.lanes.push_back({lane.sid, lane.generation, lane.lane_epoch});
  }
  decision.runtime_commits.emplace_back(std::move(settle));
  if (!session.dirty_delivery) return true;

  const DeliveryTarget& queued = session.dirty_delivery->target;
  for (const auto& [sid, generation] : queued) {
    auto lane = session.lanes.find(sid);
    const bool applied = lane != session.lanes.end() && lane->second.generation == generation;
    if (!applied && !reserved.lane_epoch(done.session, sid)) {
      decision.fail(
          outcome::FatalReason::invariant_violation("dirty egress growth without its prepare-requested lane epoch"));
      return true;
    }
  }
  model::session::DirtyDesired dirty = std::move(*session.dirty_delivery);
  session.dirty_delivery.reset();
  EgressAdmission admission;
  for (const auto& [sid, generation] : dirty.target) {
    auto lane = session.lanes.find(sid);
    if (lane != session.lanes.end() && lane->second.generation == generation) {
      admission[sid] = {generation, lane->second.lane_epoch};
      continue;
    }
    if (!state.streams.contains(sid)) {
      decision.violation("dirty egress growth for a vanished row");
      continue;
    }
    admission[sid] = {generation, *reserved.lane_epoch(done.session, sid)};
  }
  advance_egress_admission(state, done.session, admission, decision);
  dispatch_reconcile(state, done.session, dirty.target, dirty.generation, dirty.slot, reserved, decision);
  return true;
}

void rederive_session_delivery(HostState& state, ids::SessionId session_id, ReservedRegistrations& reserved,
                               outcome::Decision& decision) {
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end() || !it->second.is_live()) return;
  const DeliveryTarget target = effective_target(state, it->second);
  const DeliveryChange change = delivery_change(it->second, target);
  AdmissionResult admitted = egress_admission_for_target(state, session_id, target, reserved);
  if (admitted.verdict == AdmissionVerdict::MissingEpoch) {
    decision.fail(
        outcome::FatalReason::invariant_violation("rederived egress growth without its prepare-requested lane epoch"));
    return;
  }
  if (change == DeliveryChange::None) {
    // The lanes stay; what the policy withholds of them may still have moved.
    if (admitted_sids(admitted.admission) != it->second.egress_admission ||
        withheld_of(state, session_id, admitted.admission) != it->second.egress_withheld) {
      advance_egress_admission(state, session_id, admitted.admission, decision);
    }
    return;
  }
  advance_egress_admission(state, session_id, admitted.admission, decision);
  if (admitted.verdict == AdmissionVerdict::Dispatch) {
    dispatch_reconcile(state, session_id, target, std::nullopt, std::nullopt, reserved, decision);
    return;
  }
  SessionRecord& session = state.sessions.at(session_id);
  if (session.dirty_delivery && session.dirty_delivery->slot) reserved.return_optional(*session.dirty_delivery->slot);
  session.dirty_delivery = model::session::DirtyDesired{std::nullopt, std::nullopt, target};
}

void rederive_all_delivery(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision) {
  std::vector<ids::SessionId> live;
  for (const auto& [id, session] : state.sessions) {
    if (session.is_live()) live.push_back(id);
  }
  for (ids::SessionId id : live) {
    if (decision.fatal) return;
    rederive_session_delivery(state, id, reserved, decision);
  }
}

EgressGrowth egress_growth_upper(const HostState& state) {
  EgressGrowth out;
  for (const auto& [id, session] : state.sessions) {
    if (session.is_terminating()) continue;
    for (const auto& [sid, row] : state.streams) {
      auto lane = session.lanes.find(sid);
      if (lane != session.lanes.end() && lane->second.generation == row.generation) continue;
      out.emplace_back(id, sid);
    }
  }
  return out;
}

// ---- input fence ---------------------------------------------------------------

AimableSet aimable_set(const HostState& state) {
  return aimable_set_with(state, AimableFacts{state.secure_desktop_active, state.primary_capture_enabled, {}});
}

AimableSet aimable_set_with(const HostState& state, const AimableFacts& facts) {
  bool exclude_primary = false;
  const auto& control = state.control;
  if (!facts.secure && facts.primary_capture && control.is_stable() && control.controller) {
    auto controller = state.sessions.find(*control.controller);
    if (controller != state.sessions.end()) {
      exclude_primary = leaves_primary_out(facts.controller_mode.value_or(controller->second.subscription));
    }
  }
  AimableSet out;
  for (const auto& [sid, row] : state.streams) {
    bool qualifies = row.phase.is<ph::Active>();
    if (const auto* swap = row.phase.get_if<ph::PendingSwap>()) {
      const auto* ready = std::get_if<pr::Ready>(&swap->prior);
      qualifies = ready && ready->activity.is_running();
    }
    if (!qualifies) continue;
    if (sid == ids::kPrimaryStream && exclude_primary) continue;
    if (facts.secure && sid != ids::kPrimaryStream) continue;
    out.emplace(sid, row.generation);
  }
  return out;
}

std::vector<ids::StreamId> sids_of(const AimableSet& set) {
  std::vector<ids::StreamId> out;
  for (const auto& entry : set) out.push_back(entry.first);
  return out;
}

model::host::GrantStage advance_fence_with(HostState& state, ids::InputRouteRevision revision,
                                           ids::AuthorityEpoch epoch, std::optional<ids::SessionId> controller,
                                           AimableSet aimable, outcome::Decision& decision) {
  state.input_fence = model::host::InputFence{controller.has_value(), controller, epoch, aimable};
  decision.runtime_commits.emplace_back(outcome::runtime_commit::AdvanceInputAdmission{
      controller.has_value(), controller, revision, epoch, {aimable.begin(), aimable.end()}});
  return model::host::GrantStage{{}, revision, controller.value_or(ids::SessionId{}), epoch, std::move(aimable)};
}

model::host::GrantStage advance_fence(HostState& state, ids::InputRouteRevision revision, ids::AuthorityEpoch epoch,
                                      std::optional<ids::SessionId> controller, outcome::Decision& decision) {
  return advance_fence_with(state, revision, epoch, controller, aimable_set(state), decision);
}

void adopt_fence(HostState& state, const model::host::GrantStage& grant, outcome::Decision& decision) {
  advance_fence_with(state, grant.revision, grant.epoch, grant.controller, grant.aimable, decision);
}

namespace {

void apply_fence(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision) {
  const ControlAuthority& control = state.control;
  const AimableSet current = aimable_set(state);
  if (!control.is_transferring()) {
    const std::optional<ids::SessionId> controller =
        control.is_stable() ? control.controller : std::optional<ids::SessionId>{};
    const auto& fence = state.input_fence;
    if (fence && fence->grant == controller.has_value() && fence->controller == controller &&
        fence->authority_epoch == control.authority_epoch && fence->aimable == current) {
      return;
    }
    if (!state.next_route_revision.has_room(1) || !state.next_effect_id.has_room(1)) {
      decision.exhausted("route revision");
      return;
    }
    const auto revision = *state.next_route_revision.mint();
    const auto effect_id = *state.next_effect_id.mint();
    auto snapshot = advance_fence_with(state, revision, control.authority_epoch, controller, current, decision);
    emit_lifecycle(decision, reserved, effect_id,
                   effect::request::ReconcileInputRoutes{controller.has_value(), std::nullopt, controller, revision,
                                                         snapshot.epoch, sids_of(snapshot.aimable)});
    return;
  }
  if (!state.input_fence) return;
  // During a transfer the fence only loses entries; the transfer reconciles the routes itself.
  AimableSet restricted;
  for (const auto& entry : state.input_fence->aimable) {
    if (current.contains(entry)) restricted.insert(entry);
  }
  if (restricted == state.input_fence->aimable) return;
  auto revision = state.next_route_revision.mint();
  if (!revision) {
    decision.exhausted("route revision");
    return;
  }
  const auto fence = *state.input_fence;
  advance_fence_with(state, *revision, fence.authority_epoch, fence.controller, std::move(restricted), decision);
}

}  // namespace

void apply(HostState& state, const ConsequenceSet& set, ReservedRegistrations& reserved, outcome::Decision& decision) {
  if (decision.fatal) return;
  if (set.advance_fence || !set.retired_routes.empty()) apply_fence(state, reserved, decision);
  if (decision.fatal) return;
  for (const auto& [sid, generation] : set.retired_routes) {
    auto effect_id = state.next_effect_id.mint();
    if (!effect_id) {
      decision.exhausted("EffectId");
      return;
    }
    emit_lifecycle(decision, reserved, *effect_id,
                   effect::request::RetireInputRoute{sid, generation, state.control.authority_epoch});
  }
  if (set.rederive_delivery) rederive_all_delivery(state, reserved, decision);
  if (decision.fatal) return;
  // Room for both publications at once rather than a second growth of an empty list.
  if (decision.publications.empty()) {
    decision.publications.reserve((set.publish_workspace ? 1 : 0) + (set.publish_status ? 1 : 0));
  }
  if (set.publish_workspace) primary::publish_workspace(state, decision);
  if (decision.fatal) return;
  if (set.publish_status) publish_status(state, decision);
}

void follow_retired_routes(ConsequenceSet& set) noexcept {
  if (set.retired_routes.empty()) return;
  set.advance_fence = true;
  set.rederive_delivery = true;
  set.publish_workspace = true;
}

std::uint32_t live_sessions(const HostState& state) {
  return static_cast<std::uint32_t>(std::count_if(state.sessions.begin(), state.sessions.end(),
                                                  [](const auto& entry) { return entry.second.is_live(); }));
}

void publish_status(const HostState& state, outcome::Decision& decision) {
  decision.publications.emplace_back(outcome::publication::HostStatus{state.workspace_revision, live_sessions(state),
                                                                      state.streams.size(), state.stop.is_stopping(),
                                                                      state.secure_desktop_active});
}

void republish_quality(HostState& state, ids::SessionId session_id, ids::AuthorityEpoch epoch,
                       ReservedRegistrations& reserved, outcome::Decision& decision) {
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end() || !it->second.is_live()) return;
  if (!state.next_quality_revision.has_room(1) || !state.next_effect_id.has_room(1)) {
    decision.exhausted("QualityRevision");
    return;
  }
  const auto revision = *state.next_quality_revision.mint();
  const auto effect_id = *state.next_effect_id.mint();
  auto again = state.sessions.find(session_id);
  if (again == state.sessions.end()) fault::fatal("caller validated the session");
  const auto focus = again->second.focus;
  decision.publications.emplace_back(outcome::publication::QualityPolicy{session_id, focus, revision, epoch});
  emit_lifecycle(decision, reserved, effect_id,
                 effect::request::ReconcileQualityPolicy{session_id, focus, revision, epoch});
}

effect::EffectSlotRequest size_upper(const HostState& state, std::uint32_t extra) {
  return effect::EffectSlotRequest{0, extra + live_sessions(state) + 1};
}

// ---- identity demand ---------------------------------------------------------------

IdentityDemand& IdentityDemand::operator+=(const IdentityDemand& other) noexcept {
  effect_ids += other.effect_ids;
  route_revisions += other.route_revisions;
  subscription_generations += other.subscription_generations;
  workspace_revisions += other.workspace_revisions;
  quality_revisions += other.quality_revisions;
  return *this;
}

bool IdentityDemand::admit(const HostState& state, outcome::Decision& decision) const {
  if (!state.next_effect_id.has_room(effect_ids)) {
    decision.exhausted("EffectId");
    return false;
  }
  if (!state.next_route_revision.has_room(route_revisions)) {
    decision.exhausted("route revision");
    return false;
  }
  if (!state.next_subscription_generation.has_room(subscription_generations)) {
    decision.exhausted("SubscriptionGeneration");
    return false;
  }
  if (!state.next_workspace_revision.has_room(workspace_revisions)) {
    decision.exhausted("WorkspaceRevision");
    return false;
  }
  if (!state.next_quality_revision.has_room(quality_revisions)) {
    decision.exhausted("QualityRevision");
    return false;
  }
  return true;
}

Prospect Prospect::for_row_change(const model::stream::StreamRecord& row, bool deliverable_after, bool aimable_after,
                                  ids::Generation generation, bool secure) {
  Prospect out;
  out.base_effects = deliverable(row.phase) && !deliverable_after ? 1 : 0;
  out.departing = {row.sid};
  if (deliverable_after) out.arriving = {{row.sid, generation}};
  out.unaimed = {row.sid};
  if (aimable_after && !(secure && row.sid != ids::kPrimaryStream)) out.aimed = {{row.sid, generation}};
  out.fence_forced = true;
  out.rederive = true;
  out.workspace = true;
  return out;
}

IdentityDemand apply_demand(const HostState& state, const Prospect& prospect) {
  IdentityDemand demand;
  demand.effect_ids = prospect.base_effects;
  const bool secure = prospect.secure.value_or(state.secure_desktop_active);
  const bool primary_capture = state.primary_capture_enabled || prospect.primary_capture;

  const auto& control = state.control;
  // The prospective aimable set only matters to the fence, so it is built only when the fence is looked at.
  if ((demand.effect_ids != 0 || prospect.fence_forced) && !prospect.fence_suppressed) {
    AimableFacts facts{secure, primary_capture, {}};
    if (prospect.mode_change && control.is_stable() && control.controller == prospect.mode_change->first) {
      facts.controller_mode = prospect.mode_change->second;
    }
    AimableSet aimable = aimable_set_with(state, facts);
    for (ids::StreamId sid : prospect.unaimed) {
      std::erase_if(aimable, [&](const auto& entry) { return entry.first == sid; });
    }
    for (const auto& [sid, generation] : prospect.aimed) {
      std::erase_if(aimable, [&](const auto& entry) { return entry.first == sid; });
      aimable.emplace(sid, generation);
    }

    const auto& fence = state.input_fence;
    if (!control.is_transferring()) {
      const std::optional<ids::SessionId> controller =
          control.is_stable() ? control.controller : std::optional<ids::SessionId>{};
      const bool changed = !fence || fence->grant != controller.has_value() || fence->controller != controller ||
                           fence->authority_epoch != control.authority_epoch || fence->aimable != aimable;
      if (changed) {
        demand.route_revisions = 1;
        demand.effect_ids += 1;
      }
    } else if (fence) {
      const bool shrinks = std::any_of(fence->aimable.begin(), fence->aimable.end(),
                                       [&](const auto& entry) { return !aimable.contains(entry); });
      if (shrinks) demand.route_revisions = 1;
    }
  }

  if (prospect.rederive) {
    std::vector<ids::StreamId> prospective;
    std::map<ids::StreamId, ids::Generation> generations;
    for (const auto& [sid, row] : state.streams) generations[sid] = row.generation;
    for (ids::StreamId sid : deliverable_sids(state)) {
      if (!contains(prospect.departing, sid)) prospective.push_back(sid);
    }
    for (const auto& [sid, generation] : prospect.arriving) {
      generations[sid] = generation;
      if (!contains(prospective, sid)) prospective.push_back(sid);
    }
    std::sort(prospective.begin(), prospective.end());

    for (const auto& [id, session] : state.sessions) {
      const bool counted = session.is_live() || prospect.admitted_session == id;
      if (!counted || prospect.excluded_session == id) continue;
      std::uint32_t cap = session.advertised_max_streams;
      if (prospect.cap_change && prospect.cap_change->first == id) cap = prospect.cap_change->second;
      bool latched = session.wire_multistream_latched;
      if (!latched && prospect.latch_change && prospect.latch_change->first == id)
        latched = prospect.latch_change->second;
      SubscriptionMode mode = session.subscription;
      if (prospect.mode_change && prospect.mode_change->first == id) {
        mode = prospect.mode_change->second;
      } else if (prospect.cap_change && prospect.cap_change->first == id && mode.kind == Kind::Explicit) {
        const std::size_t keep = limit_of(cap);
        if (mode.explicit_sids.size() > keep) mode.explicit_sids.resize(keep);
      }
      auto sids = effective_target_from(prospective, secure, session.permissions.may_receive_media, cap, latched, mode);
      DeliveryTarget target;
      for (ids::StreamId sid : sids) target.emplace_back(sid, generations[sid]);
      if (change_against(session, target) == DeliveryChange::Differs) {
        demand.effect_ids += 1;
        demand.subscription_generations += 1;
      }
    }
    if (prospect.primary.value_or(false) && contains(prospective, ids::kPrimaryStream)) {
      demand.effect_ids += 1;
      demand.subscription_generations += 1;
    }
  }
  if (prospect.workspace) demand.workspace_revisions = 1;
  return demand;
}

}  // namespace tavric_host_control::actor::consequences
