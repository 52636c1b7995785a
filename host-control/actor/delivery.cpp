/*
 * Runs a viewer session's subscriptions, focus changes and egress lane ends in two stages: prepare
 * functions read a const state and size what must be reserved, then commit functions change the
 * state and record their results in a Decision. A subscribe either dispatches an egress reconcile
 * or parks its target as dirty delivery, and arms a deadline in both cases. The reconcile's
 * completion, its failure or the deadline then settles the pending subscription. Completions are
 * matched against the ids stored in the session record, so a late one cannot settle newer work.
 * Lane ends are first weighed against the reconcile in flight; after that they end the session or,
 * for a secondary whose source closed, only fail the stream.
 */
#include "host-control/actor/delivery.h"

#include <algorithm>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/primary.h"
#include "host-control/actor/stream_events.h"
#include "host-control/fault/fault.h"
#include "host-control/model/host/egress_withholding.h"
#include "platform/log/log.h"

namespace tavric_host_control::actor::delivery {

namespace {

namespace cmd = command;
namespace c = effect::completion;
namespace n = notification;
using model::session::SessionEndCause;
using model::session::SessionRecord;
using model::session::SubscriptionMode;
using outcome::WireReason;

constexpr std::string_view kTarget = "tavric_host_control::actor::delivery";

// Gives null for an unknown session, which the callers test for. The pointer refers into the
// session map, so it must not be used after the session's entry is erased.
const SessionRecord* find(const HostState& state, ids::SessionId id) {
  auto it = state.sessions.find(id);
  return it == state.sessions.end() ? nullptr : &it->second;
}

// All and Secondaries are decided by kind alone; the explicit list is searched only for the
// remaining kind. This reads what the viewer asked for, not whether the primary is running.
bool includes_primary(const SubscriptionMode& mode) {
  if (mode.kind == SubscriptionMode::Kind::All) return true;
  if (mode.kind == SubscriptionMode::Kind::Secondaries) return false;
  return std::find(mode.explicit_sids.begin(), mode.explicit_sids.end(), ids::kPrimaryStream) !=
         mode.explicit_sids.end();
}

// A requested sid is kept when its row can be delivered. The primary is
// kept in every phase: while it waits for demand, starts, confirms its
// display or stops, the host brings it (back) up by itself for as long as a
// viewer wants it, and a viewer who asked for it then must receive it. A
// secondary that is not live yet is dropped: its AddStream answer tells the
// viewer when to subscribe.
bool kept(const HostState& state, ids::StreamId sid) {
  auto row = state.streams.find(sid);
  if (row == state.streams.end()) return false;
  return sid == ids::kPrimaryStream || consequences::deliverable(row->second.phase);
}

// Answers a command with a failed ack that carries no streams. It leaves the state alone, so a
// caller that refuses must do so before it changes the record.
void refuse(outcome::Decision& decision, ids::ReplyTarget reply, const ids::ClientOperationId& op, WireReason reason) {
  decision.replies.emplace_back(reply, outcome::StreamAck{op, false, {}, reason});
}

const c::ForwardersReconciled* as_reconciled(const effect::Completion& completion) {
  return std::get_if<c::ForwardersReconciled>(&completion);
}

// Accepts a null record and then reports no match. Effect and generation must both agree with the
// stored reconcile, so an answer to an earlier reconcile is not taken for the current one. The
// session task is not compared here; callers that need it add that test themselves.
bool reconcile_matches(const SessionRecord* record, ids::EffectId effect, ids::SubscriptionGeneration generation) {
  return record && record->in_flight_reconcile && record->in_flight_reconcile->effect == effect &&
         record->in_flight_reconcile->generation == generation;
}

// Three things must agree: the session still runs, it holds this sid at the same epoch and
// generation, and the stream's row is still at that generation. A lane bound to a replaced row
// therefore does not match.
bool lane_matches(const HostState& state, const n::EgressLaneBinding& lane) {
  const auto* record = find(state, lane.session);
  if (!record || record->is_terminating()) return false;
  auto bound = record->lanes.find(lane.sid);
  if (bound == record->lanes.end() || bound->second.lane_epoch != lane.lane_epoch ||
      bound->second.generation != lane.generation) {
    return false;
  }
  auto row = state.streams.find(lane.sid);
  return row != state.streams.end() && row->second.generation == lane.generation;
}

// The reconcile in flight leaves this lane out: the lane's end is its own
// doing (the egress port ends the lanes it drops before it answers), not a
// failure of the session's delivery.
bool retired_by_reconcile(const HostState& state, const n::EgressLaneBinding& lane) {
  const auto* record = find(state, lane.session);
  if (!record || !record->in_flight_reconcile) return false;
  // The search is by sid and generation together. With a target of sid 2 at generation 8, a lane
  // for sid 2 at generation 7 counts as retired even though its sid stays wanted. Without a
  // reconcile in flight nothing is retired.
  const auto& target = record->in_flight_reconcile->target;
  return std::find(target.begin(), target.end(), std::pair{lane.sid, lane.generation}) == target.end();
}

// The reconcile in flight minted this lane and has not answered yet, so the
// session does not hold it. The egress port reports a minted lane whose stream
// it could not start as ended before it answers; its end is the reconcile's
// to settle, whichever way it goes.
bool unbound_in_reconcile(const HostState& state, const n::EgressLaneBinding& lane) {
  const auto* record = find(state, lane.session);
  if (!record || record->is_terminating() || !record->in_flight_reconcile) return false;
  // Epoch is compared as well as sid and generation, so an older lane of the same stream is not
  // mistaken for the one just minted.
  const auto& minted = record->in_flight_reconcile->lanes;
  return std::find(minted.begin(), minted.end(),
                   model::session::ReconcileLane{lane.sid, lane.generation, lane.lane_epoch}) != minted.end();
}

bool source_closed(const n::BackendNotification& event) {
  const auto* ended = std::get_if<n::EgressLaneTerminated>(&event);
  return ended && ended->reason.kind == model::stream::EgressLaneEndReason::Kind::SourceClosed;
}

// The primary is excluded on purpose: when its source closes, the lane end takes the
// session-ending path like any other lane failure.
bool secondary_source_closed(const n::EgressLaneBinding& lane, const n::BackendNotification& event) {
  return source_closed(event) && lane.sid != ids::kPrimaryStream;
}

// A secondary lane whose source closed stands for the end of its stream's
// chain: the row meets it as that chain's termination, on its current lease.
n::BackendNotification source_closed_evidence() {
  return n::ChainTerminated{
      model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed, "egress source closed")};
}

// Lets the demand query run on a phase that holds no lease by passing lease 0. The commit side
// does not use this fallback: it reads the lease again and reports a violation if there is none.
ids::ChainLease lease_or_none(const model::stream::StreamPhase& phase) {
  return phase.current_lease().value_or(ids::ChainLease{0});
}

// Shared end cause for the three ways delivery ends a session here: a failed reconcile, a
// subscription deadline that ran out, and a lane that ended.
const SessionEndCause kMediaEnded = SessionEndCause::session_root(model::session::SessionRootEndReason::MediaEnded);

}  // namespace

// Stricter than the plain match, since the session task must agree too. The null test inside
// reconcile_matches runs first, which is what makes reading the task afterwards valid.
bool reconcile_in_flight(const HostState& state, ids::SessionId session, ids::SessionTaskLease task,
                         ids::EffectId effect, ids::SubscriptionGeneration generation) {
  const auto* record = find(state, session);
  return reconcile_matches(record, effect, generation) && record->task == task;
}

void end_failed_reconcile(HostState& state, ids::SessionId session, ids::SubscriptionGeneration generation,
                          ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  // Admission comes before the first change. If it is declined, the record keeps its reconcile,
  // dirty delivery and pending subscription exactly as they were.
  if (!lifecycle::admit_terminalize(state, session, now, false, decision)) return;
  SessionRecord& record = state.sessions.at(session);
  record.in_flight_reconcile.reset();
  // Exchange empties the dirty delivery and hands over its contents in one step, so the slot it
  // held goes back to the reservations once and the parked target cannot be dispatched afterwards.
  if (auto dirty = std::exchange(record.dirty_delivery, std::nullopt); dirty && dirty->slot) {
    reserved.return_optional(*dirty->slot);
  }
  // Only a subscription waiting on this very generation is answered with ReconcileFailed. One with
  // another generation was not carried by the failed reconcile and is left in the record for the
  // terminalize call below.
  if (record.pending_subscription && record.pending_subscription->generation == generation) {
    auto taken = std::move(*record.pending_subscription);
    record.pending_subscription.reset();
    decision.directives.emplace_back(effect::directive::CancelDeadline{taken.deadline});
    if (taken.reply) {
      decision.replies.emplace_back(*taken.reply, outcome::StreamAck{taken.op, false, {}, WireReason::ReconcileFailed});
    }
  }
  lifecycle::terminalize(state, session, kMediaEnded, false, reserved, now, decision);
}

Prepared prepare_subscription(const HostState& state, const std::vector<std::uint32_t>& raw_sids) {
  // Two optional slots cover the takes in commit_subscribe: one for the reconcile or the parked
  // target, one for the deadline. A third is asked for when the primary is detached and named in
  // the request, because the commit may then start its bootstrap. For example, sids 0 and 2 with a
  // detached primary give 3, and sid 2 alone gives 2.
  const bool primary = primary::sid0_detached(state) &&
                       std::find(raw_sids.begin(), raw_sids.end(), ids::kPrimaryStream.value()) != raw_sids.end();
  return Prepared{Arm::of(ArmKind::DeliverySubscribe), {}, {primary ? 3u : 2u, 0}};
}

Prepared prepare_reconcile(const HostState& state, const effect::Completion& completion) {
  if (const auto* done = as_reconciled(completion)) {
    const auto* record = find(state, done->session);
    // An answer that matches no reconcile reserves nothing; the commit side still sees it and
    // decides how to report it.
    if (!reconcile_matches(record, done->effect, done->generation)) {
      return Prepared{Arm::of(ArmKind::DeliveryReconcile), {}, {}};
    }
    EgressGrowth growth;
    std::uint32_t lifecycle = 0;
    // Settling this reconcile can make the parked target the next one to send, so a lane epoch is
    // requested for every stream in it. A slot is added only if the parked entry holds none. A
    // parked target of sids 0 and 2 that already has its slot yields two growth entries and no
    // extra slot.
    if (record->dirty_delivery) {
      if (!record->dirty_delivery->slot) lifecycle = 1;
      for (const auto& entry : record->dirty_delivery->target) growth.emplace_back(done->session, entry.first);
    }
    return Prepared{Arm::of(ArmKind::DeliveryReconcile), std::move(growth), {0, lifecycle}};
  }
  const auto* failed = std::get_if<c::EgressReconcileFailed>(&completion);
  if (!failed) fault::unreachable("routed by prepare");
  const auto* record = find(state, failed->session);
  // The failure path also compares the task, as commit_reconcile_failed does. Reservation and
  // commit must agree here, because a match ends the session and needs the slots sized below.
  if (!reconcile_matches(record, failed->effect, failed->generation) || record->task != failed->task) {
    return Prepared{Arm::of(ArmKind::DeliveryReconcile), {}, {}};
  }
  return Prepared{Arm::of(ArmKind::DeliveryReconcile), {}, {0, lifecycle::terminalize_slots(state, failed->session)}};
}

Prepared prepare_sub_deadline(const HostState& state, const c::DeadlineElapsed& done) {
  const auto* owner = std::get_if<effect::owner::Subscription>(&done.owner);
  std::uint32_t slots = 0;
  if (owner) {
    const auto* record = find(state, owner->session);
    // These are the tests commit_sub_deadline repeats before it ends the session. A firing for a
    // settled or replaced subscription keeps the count at zero, since its commit just leaves a
    // note.
    if (record && record->pending_subscription && record->pending_subscription->generation == owner->generation &&
        record->pending_subscription->deadline == done.deadline) {
      slots = lifecycle::terminalize_slots(state, owner->session);
    }
  }
  return Prepared{Arm::of(ArmKind::DeliverySubDeadline), {}, {0, slots}};
}

Prepared prepare_lane_terminal(const HostState& state, const n::BackendNotificationEnvelope& item) {
  const auto* lane = std::get_if<n::EgressLaneBinding>(&item.binding);
  if (!lane) fault::unreachable("routed by prepare");
  // Must be asked before the match below. A lane the reconcile drops may still be bound in the
  // record, and would otherwise be sized as one that ends its session.
  if (retired_by_reconcile(state, *lane)) {
    return Prepared{Arm::of(ArmKind::DeliveryLaneTerminal, arm_data::LaneDemand{}), {}, {}};
  }
  if (!lane_matches(state, *lane)) {
    // Only a lane that failed on its way in ends the session.
    const bool ends = unbound_in_reconcile(state, *lane) && !source_closed(item.event);
    return Prepared{Arm::of(ArmKind::DeliveryLaneTerminal, arm_data::LaneDemand{}),
                    {},
                    {0, ends ? lifecycle::terminalize_slots(state, lane->session) : 0}};
  }
  if (secondary_source_closed(*lane, item.event)) {
    const auto& row = state.streams.at(lane->sid);
    // The row is asked what this evidence would change, and the answer travels in the arm data to
    // fail_secondary_stream. Reservation and commit thus follow the same verdict; only Consequence
    // needs lifecycle slots.
    const auto demand = row.phase.chain_evidence_demand(row.generation, lane->generation, lease_or_none(row.phase),
                                                        source_closed_evidence(), std::nullopt);
    const std::uint32_t lifecycle =
        demand == model::stream::EvidenceDemand::Consequence ? consequences::size_upper(state, 1).lifecycle : 0;
    return Prepared{Arm::of(ArmKind::DeliveryLaneTerminal, arm_data::LaneDemand{demand}), {}, {0, lifecycle}};
  }
  return Prepared{Arm::of(ArmKind::DeliveryLaneTerminal, arm_data::LaneDemand{}),
                  {},
                  {0, lifecycle::terminalize_slots(state, lane->session)}};
}

namespace {

void commit_subscribe(HostState& state, const cmd::SessionCommandEnvelope& envelope, const cmd::SetSubscription& sub,
                      ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  const auto* reply = std::get_if<ids::ReplyTarget>(&envelope.outcome);
  if (!reply) {
    decision.violation("sub without a reply target");
    return;
  }
  auto it = state.sessions.find(envelope.session);
  if (it == state.sessions.end() || !it->second.is_live())
    return refuse(decision, *reply, sub.op, WireReason::SessionGone);
  SessionRecord& record = it->second;
  if (!record.wire_multistream_latched) return refuse(decision, *reply, sub.op, WireReason::NoMultistreamWire);
  // The limit applies to the list as sent, before duplicates are removed, which also bounds the
  // copy and sort below.
  if (sub.raw_sids.size() > kMaxRawSids) return refuse(decision, *reply, sub.op, WireReason::TooMany);

  // Sorting first brings equal values together, which unique needs in order to remove them. Raw
  // sids 2, 0, 2 become 0, 2; if sid 2 has no deliverable row, only 0 is left, and the stream cap
  // below is compared with that shorter list.
  std::vector<std::uint32_t> raw = sub.raw_sids;
  std::stable_sort(raw.begin(), raw.end());
  raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
  std::vector<ids::StreamId> requested;
  for (std::uint32_t value : raw) {
    if (kept(state, ids::StreamId{value})) requested.emplace_back(value);
  }
  if (requested.size() > record.advertised_max_streams) return refuse(decision, *reply, sub.op, WireReason::OverCap);

  const auto wanted = SubscriptionMode::of(requested);
  // The draw is spent only when the effective streams would change, so repeating the current
  // subscription is not rate limited. The comparison needs the old subscription, which is why the
  // record is not updated yet.
  const auto effective = consequences::logical_effective(state, record, wanted);
  if (effective != consequences::logical_effective(state, record, record.subscription) &&
      !record.caps.draw(now.value())) {
    return refuse(decision, *reply, sub.op, WireReason::RateLimited);
  }
  // One subscription may wait at a time. The record has a single pending entry, so accepting a
  // second would drop the first one's reply and deadline.
  if (record.pending_subscription) return refuse(decision, *reply, sub.op, WireReason::Busy);

  // Each id is minted only if the one before it succeeded, and a failure is passed down the chain.
  // Testing the last one therefore proves that all four hold values, which the dereferences
  // further down rely on.
  auto generation = state.next_subscription_generation.mint();
  auto reconcile_effect = generation ? state.next_effect_id.mint() : std::unexpected(ids::IdSpaceExhausted{});
  auto deadline_effect = reconcile_effect ? state.next_effect_id.mint() : std::unexpected(ids::IdSpaceExhausted{});
  auto deadline = deadline_effect ? state.next_deadline_id.mint() : std::unexpected(ids::IdSpaceExhausted{});
  if (!deadline) return refuse(decision, *reply, sub.op, WireReason::OverBudget);
  // The time allowed grows with the session's peak stream count rather than with the size of this
  // request. The sum is checked against the clock before the record changes, because the schedule
  // request adds it to now.
  const std::uint64_t after =
      kSubscriptionBaseMicros + kSubscriptionPerStreamMicros * static_cast<std::uint64_t>(record.peak_max_streams);
  if (!consequences::admits_deadline(now, after)) {
    decision.exhausted("deadline Timestamp");
    return;
  }

  // Read before the subscription is overwritten; the last step compares it with the new mode to
  // see whether primary demand is new.
  const bool had_primary = includes_primary(record.subscription);
  record.subscription = wanted;
  // Computed from the record, so the new subscription has to be stored first. This is the set of
  // streams and generations to deliver, while the effective list computed earlier is what the
  // viewer's ack will name.
  const auto target = consequences::effective_target(state, record);
  auto admitted = consequences::egress_admission_for_target(state, envelope.session, target, reserved);
  if (admitted.verdict == consequences::AdmissionVerdict::MissingEpoch) {
    decision.fail(outcome::FatalReason::invariant_violation(
        "subscription egress growth without its prepare-requested lane epoch"));
    return;
  }
  // The generation ties this entry to its reconcile and its deadline. Whichever of them settles it
  // uses that number to tell this subscription from an older or newer one.
  record.pending_subscription = model::session::PendingSubscription{*reply, sub.op, effective, *generation, *deadline};
  consequences::advance_egress_admission(state, envelope.session, admitted.admission, decision);
  if (admitted.verdict == consequences::AdmissionVerdict::Dispatch) {
    std::vector<model::session::ReconcileLane> lanes;
    effect::request::ReconcileEgress request{
        envelope.session, target, {}, *generation, model::host::egress_withheld(state, envelope.session, target)};
    // The request names the whole target, but lanes are listed only for streams admitted at this
    // exact generation. If the target holds sids 0 and 2 and just sid 2 was admitted, both stay in
    // the target and one lane is sent. The record keeps the same lists, which later decide whether
    // an ending lane was dropped or not yet bound.
    for (const auto& [sid, generation_of] : target) {
      auto lane = admitted.admission.find(sid);
      if (lane == admitted.admission.end() || lane->second.first != generation_of) continue;
      lanes.push_back({sid, generation_of, lane->second.second});
      request.lanes.push_back({sid, generation_of, lane->second.second});
    }
    record.in_flight_reconcile = model::session::PendingReconcile{target, lanes, *reconcile_effect, *generation};
    std::vector<ids::StreamId> sids;
    for (const auto& entry : target) sids.push_back(entry.first);
    decision.publications.emplace_back(
        outcome::publication::Subscription{envelope.session, std::move(sids), *generation});
    emit(decision, *reconcile_effect, reserved.take_optional(), std::move(request));
  } else {
    // A newer target replaces the parked one. The old entry's slot is returned before the
    // overwrite, or the reservation would be lost with it; the new entry then takes a slot of its
    // own to hold until it can be sent.
    if (record.dirty_delivery && record.dirty_delivery->slot) reserved.return_optional(*record.dirty_delivery->slot);
    record.dirty_delivery = model::session::DirtyDesired{*generation, reserved.take_optional(), target};
  }
  // Armed for a parked target as well as a dispatched one, so a subscription waiting behind
  // another reconcile is also bounded in time.
  emit(decision, *deadline_effect, reserved.take_optional(),
       effect::request::ScheduleDeadline{*deadline, ids::Timestamp{now.value() + after},
                                         effect::owner::Subscription{envelope.session, *generation}});
  // Demand is raised only on the change from not wanting the primary to wanting it. Going from All
  // to an explicit list with sid 0 leaves it alone.
  if (includes_primary(wanted) && !had_primary) {
    primary::raise_demand(state);
    primary::begin_bootstrap_opportunistic(state, reserved, decision);
  }
}

void commit_focus(HostState& state, const cmd::SessionCommandEnvelope& envelope, const cmd::SetFocus& focus,
                  ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  const auto* reply = std::get_if<ids::ReplyTarget>(&envelope.outcome);
  if (!reply) {
    decision.violation("focus without a reply target");
    return;
  }
  auto it = state.sessions.find(envelope.session);
  // An unknown session gets the same NotAuthorized answer as one that lacks control or permission,
  // so the reply does not tell these cases apart.
  if (it == state.sessions.end() || !it->second.is_live() || !state.control.stable_controller(envelope.session) ||
      !it->second.permissions.may_act) {
    return refuse(decision, *reply, focus.op, WireReason::NotAuthorized);
  }
  SessionRecord& record = it->second;
  // Focus needs a lane that is already bound. A stream that is subscribed but whose reconcile has
  // not settled is still refused.
  if (!record.lanes.contains(focus.sid)) return refuse(decision, *reply, focus.op, WireReason::NoSuchStream);
  if (!record.focus_bucket.draw(now.value())) return refuse(decision, *reply, focus.op, WireReason::RateLimited);
  // Both counters are checked before either is used, so the two mints below can be dereferenced
  // directly and no revision is spent without its effect.
  if (!state.next_quality_revision.has_room(1) || !state.next_effect_id.has_room(1)) {
    decision.exhausted("QualityRevision");
    return;
  }
  const auto revision = *state.next_quality_revision.mint();
  const auto effect_id = *state.next_effect_id.mint();
  record.focus = focus.sid;
  const auto epoch = state.control.authority_epoch;
  decision.publications.emplace_back(outcome::publication::QualityPolicy{envelope.session, focus.sid, revision, epoch});
  emit(decision, effect_id, reserved.take_optional(),
       effect::request::ReconcileQualityPolicy{envelope.session, focus.sid, revision, epoch});
  // The ack confirms that the focus was recorded and the policy effect emitted; it does not wait
  // for that effect to complete.
  decision.replies.emplace_back(*reply, outcome::StreamAck{focus.op, true, {focus.sid}, std::nullopt});
}

void commit_reconciled(HostState& state, const c::ForwardersReconciled& done, ReservedRegistrations& reserved,
                       outcome::Decision& decision) {
  const auto* record = find(state, done.session);
  // Room is checked before reconcile_settled changes anything, so running out of ids leaves the
  // reconcile in flight. A parked target without a generation of its own needs a fresh one, hence
  // the second check.
  if (reconcile_matches(record, done.effect, done.generation)) {
    if (!state.next_effect_id.has_room(1)) return decision.exhausted("EffectId");
    if (record->dirty_delivery && !record->dirty_delivery->generation &&
        !state.next_subscription_generation.has_room(1)) {
      return decision.exhausted("SubscriptionGeneration");
    }
  }
  if (!consequences::reconcile_settled(state, done, reserved, decision)) return;
  // Looked up again because settling receives the mutable state; the record pointer from above is
  // not used past that call.
  auto it = state.sessions.find(done.session);
  if (it == state.sessions.end()) return;
  auto& pending = it->second.pending_subscription;
  // With a pending generation of 7, an answer for 6 leaves it waiting, an answer for 7 acks it
  // with its streams, and an answer for 8 means later delivery overtook it, so it is refused as
  // Superseded.
  if (!pending || pending->generation > done.generation) return;
  auto taken = std::move(*pending);
  pending.reset();
  decision.directives.emplace_back(effect::directive::CancelDeadline{taken.deadline});
  if (!taken.reply) return;
  if (taken.generation == done.generation) {
    decision.replies.emplace_back(*taken.reply, outcome::StreamAck{taken.op, true, taken.sids, std::nullopt});
  } else {
    decision.replies.emplace_back(*taken.reply, outcome::StreamAck{taken.op, false, {}, WireReason::Superseded});
  }
}

void commit_reconcile_failed(HostState& state, const c::EgressReconcileFailed& failed, ReservedRegistrations& reserved,
                             ids::Timestamp now, outcome::Decision& decision) {
  auto it = state.sessions.find(failed.session);
  // A failure that arrives after the session ended is expected and only noted. One that reaches a
  // running session but names another reconcile or task is a violation.
  if (it == state.sessions.end() || it->second.is_terminating()) {
    decision.note(outcome::NoteKind::StaleInput, "EgressReconcileFailed");
    return;
  }
  if (!reconcile_matches(&it->second, failed.effect, failed.generation) || it->second.task != failed.task) {
    decision.violation("EgressReconcileFailed owner");
    return;
  }
  end_failed_reconcile(state, failed.session, failed.generation, reserved, now, decision);
}

void commit_sub_deadline(HostState& state, const c::DeadlineElapsed& done, ReservedRegistrations& reserved,
                         ids::Timestamp now, outcome::Decision& decision) {
  const auto* owner = std::get_if<effect::owner::Subscription>(&done.owner);
  if (!owner) fault::unreachable("routed by prepare");
  auto it = state.sessions.find(owner->session);
  // A settled or ended subscription cancelled its deadline; a firing that
  // raced the cancel is stale, not a broken promise.
  if (it == state.sessions.end() || it->second.is_terminating() || !it->second.pending_subscription ||
      it->second.pending_subscription->generation != owner->generation ||
      it->second.pending_subscription->deadline != done.deadline) {
    decision.note(outcome::NoteKind::StaleInput, "Subscription deadline");
    return;
  }
  // Admission is settled before the pending entry is taken, so a declined end loses neither the
  // entry nor its reply. No cancel is issued, as this deadline has already fired.
  if (!lifecycle::admit_terminalize(state, owner->session, now, false, decision)) return;
  auto taken = std::move(*it->second.pending_subscription);
  it->second.pending_subscription.reset();
  if (taken.reply) {
    decision.replies.emplace_back(*taken.reply, outcome::StreamAck{taken.op, false, {}, WireReason::ReconcileTimeout});
  }
  lifecycle::terminalize(state, owner->session, kMediaEnded, false, reserved, now, decision);
}

std::string_view lane_detail(const n::BackendNotification& event) {
  const auto* ended = std::get_if<n::EgressLaneTerminated>(&event);
  // Any event other than a lane termination is logged under this label; the text is used for
  // logging and decides nothing.
  if (!ended) return "observer-lost";
  switch (ended->reason.kind) {
    case model::stream::EgressLaneEndReason::Kind::SourceClosed: return "lane-terminated:source-closed";
    case model::stream::EgressLaneEndReason::Kind::TransportFailed: return "lane-terminated:transport-failed";
    case model::stream::EgressLaneEndReason::Kind::Aborted: return "lane-terminated:aborted";
  }
  return "lane-terminated";
}

// The stream of a secondary lane whose source closed fails; the session
// stays. Evidence the row no longer waits for changes nothing.
void fail_secondary_stream(HostState& state, const n::EgressLaneBinding& lane,
                           std::optional<model::stream::EvidenceDemand> demand, ReservedRegistrations& reserved,
                           outcome::Decision& decision, DomainReducers& domains) {
  using model::stream::EvidenceDemand;
  auto row = state.streams.find(lane.sid);
  if (row == state.streams.end()) {
    decision.violation("lane terminal sid");
    return;
  }
  if (!demand) {
    decision.violation("lane terminal demand");
    return;
  }
  if (*demand == EvidenceDemand::Stale) {
    // A row that is stopping or already failed has given its chain up; its
    // chain's own end may have come in first.
    decision.note(outcome::NoteKind::StaleInput, "egress source closed on a stream that no longer waits for it");
    return;
  }
  const auto lease = row->second.phase.current_lease();
  if (!lease) {
    decision.violation("lane terminal phase");
    return;
  }
  const auto evidence = source_closed_evidence();
  // Admission differs by demand. A consequence is judged on the row as it would be after the
  // failure, a projection only on the workspace, and an internal change needs none. It must come
  // first because the transition below consumes the phase.
  if (*demand == EvidenceDemand::Consequence) {
    const auto prospect = row->second.phase.evidence_prospect(evidence);
    const auto identity = consequences::apply_demand(
        state, consequences::Prospect::for_row_change(row->second, prospect.live, prospect.running,
                                                      row->second.generation, state.secure_desktop_active));
    if (!identity.admit(state, decision)) return;
  } else if (*demand == EvidenceDemand::ProjectionOnly) {
    consequences::Prospect projection;
    projection.workspace = true;
    if (!consequences::apply_demand(state, projection).admit(state, decision)) return;
  }

  // Taken before the phase is moved from, since the transition needs to know whether the row was
  // live beforehand.
  const bool was_not_live = !stream_events::row_live(row->second.phase);
  auto result = std::move(row->second.phase).chain_terminated(*lease, std::get<n::ChainTerminated>(evidence).reason);
  if (!result) {
    // The failed transition hands the phase back inside its error. Storing it again keeps the row
    // from being left with a moved-from phase.
    row->second.phase = std::move(result.error().phase);
    decision.violation("lane terminal");
    return;
  }
  TAVRIC_INFO(kTarget, "egress source closed fails its stream", {"session", lane.session.value()},
              {"sid", lane.sid.value()}, {"generation", lane.generation.value()}, {"lease", lease->value()});
  stream_events::apply_row_transition(state, lane.sid, was_not_live, std::move(result.value()), {}, decision, domains);
  // An internal change stops at the row. The other two publish workspace and status, and a
  // Consequence also retires the lane's route, derives delivery again and advances the fence.
  if (*demand == EvidenceDemand::Internal) return;
  consequences::ConsequenceSet set;
  set.publish_workspace = true;
  set.publish_status = true;
  if (*demand == EvidenceDemand::Consequence) {
    set.retired_routes.emplace_back(lane.sid, lane.generation);
    set.rederive_delivery = true;
    set.advance_fence = true;
  }
  consequences::apply(state, set, reserved, decision);
}

void end_with_lane(HostState& state, const n::EgressLaneBinding& lane, const n::BackendNotification& event,
                   ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  TAVRIC_INFO(kTarget, "egress lane terminal ends its session", {"session", lane.session.value()},
              {"sid", lane.sid.value()}, {"generation", lane.generation.value()},
              {"lane_epoch", lane.lane_epoch.value()}, {"detail", lane_detail(event)});
  lifecycle::terminalize(state, lane.session, kMediaEnded, false, reserved, now, decision);
}

}  // namespace

// The arm chosen at prepare time picks the handler, and std::get throws if the command does not
// hold the matching alternative.
outcome::Decision commit_command(HostState& state, ArmKind arm, const cmd::SessionCommandEnvelope& envelope,
                                 ReservedRegistrations& reserved, ids::Timestamp now) {
  outcome::Decision decision;
  if (arm == ArmKind::DeliverySubscribe) {
    commit_subscribe(state, envelope, std::get<cmd::SetSubscription>(envelope.command), reserved, now, decision);
  } else if (arm == ArmKind::DeliveryFocus) {
    commit_focus(state, envelope, std::get<cmd::SetFocus>(envelope.command), reserved, now, decision);
  } else {
    fault::unreachable("routed by prepare");
  }
  return decision;
}

outcome::Decision commit_completion(HostState& state, ArmKind arm, const effect::Completion& completion,
                                    ReservedRegistrations& reserved, ids::Timestamp now) {
  outcome::Decision decision;
  if (arm == ArmKind::DeliveryReconcile) {
    if (const auto* done = as_reconciled(completion)) {
      commit_reconciled(state, *done, reserved, decision);
    } else if (const auto* failed = std::get_if<c::EgressReconcileFailed>(&completion)) {
      commit_reconcile_failed(state, *failed, reserved, now, decision);
    } else {
      fault::unreachable("prepared with their completion variants");
    }
  } else if (arm == ArmKind::DeliverySubDeadline) {
    const auto* done = std::get_if<c::DeadlineElapsed>(&completion);
    if (!done) fault::unreachable("prepared with their completion variants");
    commit_sub_deadline(state, *done, reserved, now, decision);
  } else {
    fault::unreachable("routed by prepare");
  }
  return decision;
}

outcome::Decision commit_lane_terminal(HostState& state, const n::BackendNotificationEnvelope& item,
                                       std::optional<model::stream::EvidenceDemand> demand,
                                       ReservedRegistrations& reserved, ids::Timestamp now, DomainReducers& domains) {
  outcome::Decision decision;
  const auto* lane = std::get_if<n::EgressLaneBinding>(&item.binding);
  if (!lane) fault::unreachable("routed by prepare");
  const auto* record = find(state, lane->session);
  if (!record || record->is_terminating()) {
    // The session's lanes are retired with it; a lane end after that is stale.
    decision.note(outcome::NoteKind::StaleInput, "egress lane terminal");
    return decision;
  }
  // Checked before the bound lookup: a dropped lane can still be in the record, and without this
  // its expected end would terminate the whole session.
  if (retired_by_reconcile(state, *lane)) {
    decision.note(outcome::NoteKind::StaleInput, "egress lane terminal of a lane the reconcile in flight drops");
    return decision;
  }
  auto bound = record->lanes.find(lane->sid);
  if (bound == record->lanes.end() || bound->second.lane_epoch != lane->lane_epoch ||
      bound->second.generation != lane->generation) {
    // A lane the session does not hold is acceptable only if the reconcile in flight minted it.
    // Anything else names a lane this session cannot account for and is reported as a violation.
    if (!unbound_in_reconcile(state, *lane)) {
      decision.violation("egress lane terminal");
      return decision;
    }
    if (source_closed(item.event)) {
      // Not started: the reconcile's answer says whether the session goes on without it.
      decision.note(outcome::NoteKind::StaleInput,
                    "egress lane terminal of a lane the reconcile in flight has not bound");
      return decision;
    }
    // A lane that failed on its way in ends the session as a bound one would.
    end_with_lane(state, *lane, item.event, reserved, now, decision);
    return decision;
  }
  auto row = state.streams.find(lane->sid);
  // The session still holds the lane but the row has gone or moved to another generation, so
  // neither the stream nor the session is failed on its evidence.
  if (row == state.streams.end() || row->second.generation != lane->generation) {
    decision.violation("egress lane generation");
    return decision;
  }
  if (secondary_source_closed(*lane, item.event)) {
    fail_secondary_stream(state, *lane, demand, reserved, decision, domains);
    return decision;
  }
  end_with_lane(state, *lane, item.event, reserved, now, decision);
  return decision;
}

}  // namespace tavric_host_control::actor::delivery
