/*
 * Settles whether sid 0 captures, in two separate commits. The controller's switch checks the
 * session, rewrites its subscription mode and sets the host's capture flag; maintenance then reads
 * that flag together with demand, the row's phase and the sessions' lanes to stop the chain, or
 * else hands over to the bootstrap. The switch and the stop both price the ids they need and have
 * them admitted before touching state, so a refused admission leaves the subscription and the row
 * as they were.
 */
#include "host-control/actor/primary_capture.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/primary.h"
#include "host-control/actor/stream_events.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::primary_capture {

namespace {

namespace ph = model::stream::phase;
using model::session::SubscriptionMode;
using outcome::WireReason;

// A target that is not a reply holds a receipt, and that gets OutcomeMismatch whether the switch
// was accepted or refused, because the result is a StreamAck and fits a reply alone.
void answer(const command::CommandOutcomeTarget& target, const ids::ClientOperationId& op,
            std::optional<WireReason> refused, bool enabled, outcome::Decision& decision) {
  const auto* reply = std::get_if<ids::ReplyTarget>(&target);
  if (reply == nullptr) {
    decision.receipts.emplace_back(
        std::get<ids::ReceiptTarget>(target),
        outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, outcome::Refusal::OutcomeMismatch});
    return;
  }
  outcome::StreamAck ack{op, !refused.has_value(), {}, refused};
  if (!refused && enabled) ack.sids.push_back(ids::kPrimaryStream);
  decision.replies.emplace_back(*reply, std::move(ack));
}

// Sid 0 is dropped from its old place and put in front, so it cannot appear twice: {3, 0, 5}
// becomes {0, 3, 5} when enabled and {3, 5} when disabled.
SubscriptionMode next_mode(const SubscriptionMode& current, bool enabled) {
  switch (current.kind) {
    case SubscriptionMode::Kind::All:
    case SubscriptionMode::Kind::Secondaries:
      return enabled ? SubscriptionMode::all() : SubscriptionMode::secondaries();
    case SubscriptionMode::Kind::Explicit: {
      std::vector<ids::StreamId> sids;
      if (enabled) sids.push_back(ids::kPrimaryStream);
      for (ids::StreamId sid : current.explicit_sids) {
        if (sid != ids::kPrimaryStream) sids.push_back(sid);
      }
      return SubscriptionMode::of(std::move(sids));
    }
  }
  fault::unreachable("checked above");
}

}  // namespace

bool stop_due(const HostState& state) {
  if (!state.primary_capture_enabled || primary::demand_holds(state)) return false;
  const auto& phase = state.primary().phase;
  // A primary already stopping is in neither phase, so a second maintenance run does not issue
  // another stop.
  if (!phase.is<ph::Active>() && !phase.is<ph::Paused>()) return false;
  // True for an empty session map as well, so a chain left with no sessions at all can stop.
  return std::all_of(state.sessions.begin(), state.sessions.end(), [](const auto& entry) {
    const auto& session = entry.second;
    return !session.lanes.contains(ids::kPrimaryStream) && !session.dirty_delivery && !session.in_flight_reconcile;
  });
}

outcome::Decision commit_set_capture(HostState& state, const command::SessionCommandEnvelope& envelope,
                                     const command::SetPrimaryCapture& set, ReservedRegistrations& reserved) {
  outcome::Decision decision;
  auto found = state.sessions.find(envelope.session);
  if (found == state.sessions.end() || !found->second.is_live() || !found->second.permissions.may_act ||
      !state.control.stable_controller(envelope.session)) {
    answer(envelope.outcome, set.op, WireReason::NotAuthorized, set.enabled, decision);
    return decision;
  }
  auto& session = found->second;
  if (!session.wire_multistream_latched) {
    answer(envelope.outcome, set.op, WireReason::NoMultistreamWire, set.enabled, decision);
    return decision;
  }
  if (session.pending_subscription) {
    answer(envelope.outcome, set.op, WireReason::Busy, set.enabled, decision);
    return decision;
  }
  SubscriptionMode mode = next_mode(session.subscription, set.enabled);
  // The cap is compared with the list after sid 0 went in: two secondaries under a cap of 2 make
  // three entries and are refused. All and Secondaries carry no list and are not checked here.
  if (mode.kind == SubscriptionMode::Kind::Explicit && mode.explicit_sids.size() > session.advertised_max_streams) {
    answer(envelope.outcome, set.op, WireReason::OverCap, set.enabled, decision);
    return decision;
  }

  consequences::Prospect prospect;
  prospect.mode_change = std::make_pair(envelope.session, mode);
  prospect.primary_capture = true;
  prospect.rederive = true;
  if (!consequences::apply_demand(state, prospect).admit(state, decision)) return decision;
  // A detached primary may already have spent its one bootstrap attempt for this revision; a new
  // revision makes it due again. Room is checked first because the minted value is dereferenced
  // unchecked.
  if (set.enabled && primary::sid0_detached(state)) {
    if (!state.next_demand_revision.has_room(1)) {
      decision.exhausted("PrimaryDemandRevision");
      return decision;
    }
    state.demand_revision = *state.next_demand_revision.mint();
  }

  session.subscription = std::move(mode);
  // Set by a disable too: it records that the controller has used the switch, not that capture is
  // on. Without it stop_due would stay false after switching off.
  state.primary_capture_enabled = true;
  consequences::ConsequenceSet consequences_set;
  consequences_set.rederive_delivery = true;
  consequences_set.advance_fence = true;
  consequences_set.publish_status = true;
  consequences::apply(state, consequences_set, reserved, decision);
  if (!state.sessions.contains(envelope.session)) fault::fatal("authorized session");
  answer(envelope.outcome, set.op, std::nullopt, set.enabled, decision);
  return decision;
}

outcome::Decision commit_maintenance(HostState& state, ReservedRegistrations& reserved) {
  outcome::Decision decision;
  if (!stop_due(state)) {
    primary::begin_bootstrap_opportunistic(state, reserved, decision);
    return decision;
  }
  auto& row = state.primary();
  auto identity = consequences::apply_demand(
      state, consequences::Prospect::for_row_change(row, false, false, row.generation, state.secure_desktop_active));
  // One id more than the row change itself needs, for the StopChain minted just below without a
  // check.
  identity.effect_ids += 1;
  if (!identity.admit(state, decision)) return decision;
  const ids::EffectId stop = *state.next_effect_id.mint();
  const auto lease = row.phase.current_lease();
  if (!lease) fault::fatal("running primary");
  const bool was_not_live = !stream_events::row_live(row.phase);
  auto result = std::move(row.phase).terminal_policy(stream_events::kEndPrimaryCaptureChange, stop, std::nullopt);
  // The phase was moved out of the row for the attempt, so a refusal has to put it back before
  // returning.
  if (!result) {
    state.primary().phase = std::move(result.error().phase);
    decision.note(outcome::NoteKind::StaleInput, "primary capture stop");
    return decision;
  }
  if (result->released.selection) fault::fatal("installed.selection.is_none()");
  if (!result->next) fault::fatal("primary row");
  const bool live_after = stream_events::row_live(*result->next);
  row.phase = std::move(*result->next);
  for (ids::DeadlineId deadline : result->released.cancelled_deadlines) {
    decision.directives.emplace_back(effect::directive::CancelDeadline{deadline});
  }
  decision.closed_episodes.insert(decision.closed_episodes.end(), result->released.retired_episodes.begin(),
                                  result->released.retired_episodes.end());
  const auto stopping_lease = row.phase.current_lease();
  emit_lifecycle(decision, reserved, stop,
                 effect::request::StopChain{ids::kPrimaryStream, stopping_lease.value_or(*lease)});
  consequences::ConsequenceSet set;
  // The route is retired only when the row went from live to not live; was_not_live holds the
  // negated old state, hence the double negative.
  if (!was_not_live && !live_after) set.retired_routes.emplace_back(ids::kPrimaryStream, row.generation);
  consequences::follow_retired_routes(set);
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

}  // namespace tavric_host_control::actor::primary_capture
