/*
 * Takes input control away from a retiring session in stages and then hands it on or leaves the
 * host vacant. begin_cleanup_transfer withdraws the routes, commit_revocation_applied then has the
 * retiring session's input neutralized, and commit_neutralized grants the routes to the desired
 * session or lets the transfer come to rest. The stage in state.control holds the id of the effect
 * it waits for, so a completion that does not match is noted and dropped. prepare_neutralized and
 * rest_slots predict which branch the commit will take, so their conditions must stay in step with
 * it.
 */
#include "host-control/actor/cleanup_transfer.h"

#include "host-control/actor/consequences.h"
#include "host-control/actor/control.h"
#include "host-control/actor/emit.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::lifecycle {

namespace {

using model::host::ControlAuthority;
using model::host::GrantStage;
using model::host::NeutralizeStage;
using model::host::RevocationStage;

bool quarantined(const HostState& state) { return state.input_recovery.quarantined; }

}  // namespace

// Elects a session only when exactly one other is live and visible. With B and C both visible
// after A leaves, the second match returns nothing; if C is hidden, B is elected.
std::optional<ids::SessionId> elect_survivor(const HostState& state, ids::SessionId leaving) {
  std::optional<ids::SessionId> found;
  for (const auto& [id, session] : state.sessions) {
    if (id == leaving || !session.is_live() || !session.visible) continue;
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

// A dry run: it reports the first shortage in the decision and mints nothing.
bool admit_cleanup_transfer(const HostState& state, ids::SessionId retiring, Successor kind, ids::Timestamp now,
                            outcome::Decision& decision) {
  // An elected successor uses two epochs and two route revisions, one of each for withdrawing the
  // routes and one for the authority that follows.
  const std::uint64_t pairs = kind == Successor::Elected ? 2 : 1;
  if (!state.next_operation.has_room(1) || !state.next_authority_epoch.has_room(pairs) ||
      !state.next_route_revision.has_room(pairs) || !state.next_deadline_id.has_room(1)) {
    decision.exhausted("control transfer");
    return false;
  }
  auto session = state.sessions.find(retiring);
  const bool retiring_live = session != state.sessions.end() && session->second.is_live();
  // Two effects are certain, the routes request and the deadline. A live retiring session adds one
  // for its quality, and quarantine adds one, so the range is 2 to 4.
  const std::uint64_t effects = 2 + (retiring_live ? 1 : 0) + (quarantined(state) ? 1 : 0);
  if (!state.next_effect_id.has_room(effects)) {
    decision.exhausted("EffectId");
    return false;
  }
  if (retiring_live && !state.next_quality_revision.has_room(1)) {
    decision.exhausted("QualityRevision");
    return false;
  }
  if (!consequences::admits_deadline(now)) {
    decision.exhausted("deadline Timestamp");
    return false;
  }
  return true;
}

// Checks again before minting, so a shortage leaves control as it was. Only the two effect ids
// minted here are counted; the extra ones for a live retiring session or for quarantine are
// counted in admit_cleanup_transfer.
void begin_cleanup_transfer(HostState& state, ids::SessionId retiring, Successor kind,
                            std::optional<ids::SessionId> successor, ReservedRegistrations& reserved,
                            ids::Timestamp now, outcome::Decision& decision) {
  const std::uint64_t pairs = kind == Successor::Elected ? 2 : 1;
  if (!state.next_operation.has_room(1) || !state.next_authority_epoch.has_room(pairs) ||
      !state.next_route_revision.has_room(pairs) || !state.next_deadline_id.has_room(1)) {
    decision.exhausted("control transfer");
    return;
  }
  if (!state.next_effect_id.has_room(2)) {
    decision.exhausted("EffectId");
    return;
  }
  if (!consequences::admits_deadline(now)) {
    decision.exhausted("deadline Timestamp");
    return;
  }
  const auto operation = *state.next_operation.mint();
  const auto first_epoch = *state.next_authority_epoch.mint();
  const auto first_revision = *state.next_route_revision.mint();
  const auto deadline = *state.next_deadline_id.mint();
  const auto routes_effect = *state.next_effect_id.mint();
  const auto deadline_effect = *state.next_effect_id.mint();
  auto transfer_epoch = first_epoch;
  auto fence_revision = first_revision;
  // If the next epoch is 8, the routes request carries 8 while control, fence and deadline carry
  // 9. Without an elected successor all of them use 8.
  if (kind == Successor::Elected) {
    transfer_epoch = *state.next_authority_epoch.mint();
    fence_revision = *state.next_route_revision.mint();
  }

  ControlAuthority& control = state.control;
  control.kind = ControlAuthority::Kind::Transferring;
  control.controller.reset();
  // Cleared so that a refusal in an earlier transfer does not bar that viewer from succeeding in
  // this one.
  control.passed_over.reset();
  control.retiring = retiring;
  // With Successor::None the desired session is empty even if the caller passed one.
  control.desired = kind == Successor::None ? std::nullopt : successor;
  control.stage = RevocationStage{routes_effect, first_revision, true};
  control.transfer = operation;
  control.authority_epoch = transfer_epoch;
  control.deadline = deadline;

  decision.publications.emplace_back(outcome::publication::RoleSnapshot{retiring, false, transfer_epoch});
  decision.publications.emplace_back(outcome::publication::FeedbackEligibility{retiring, false, transfer_epoch});
  consequences::republish_quality(state, retiring, transfer_epoch, reserved, decision);

  // Computed once so that the fence and the routes request name the same streams.
  auto aimable = consequences::aimable_set(state);
  consequences::advance_fence_with(state, fence_revision, transfer_epoch, std::nullopt, aimable, decision);
  // The request carries the first revision, the same one stored in RevocationStage;
  // commit_revocation_applied compares the two.
  emit_lifecycle(decision, reserved, routes_effect,
                 effect::request::ReconcileInputRoutes{false, operation, std::nullopt, first_revision, first_epoch,
                                                       consequences::sids_of(aimable)});
  emit_lifecycle(
      decision, reserved, deadline_effect,
      effect::request::ScheduleDeadline{deadline, ids::Timestamp{now.value() + consequences::kTransferDeadlineMicros},
                                        effect::owner::ControlTransfer{operation, transfer_epoch}});
}

// Ends a transfer with no controller. If no route revision is left it returns early and the
// transfer stays in place. The epoch is carried over; everything else in control starts from its
// defaults.
void complete_vacant(HostState& state, outcome::Decision& decision) {
  ControlAuthority& control = state.control;
  if (!control.is_transferring()) fault::unreachable("callers hold a Transferring authority");
  auto revision = state.next_route_revision.mint();
  if (!revision) {
    decision.exhausted("route revision");
    return;
  }
  // Read before the reset below, which would lose the deadline to cancel.
  const ids::DeadlineId deadline = control.deadline;
  const ids::AuthorityEpoch epoch = control.authority_epoch;
  control = ControlAuthority{};
  control.authority_epoch = epoch;
  control.route_revision = *revision;
  consequences::advance_fence(state, *revision, epoch, std::nullopt, decision);
  decision.directives.emplace_back(effect::directive::CancelDeadline{deadline});
}

namespace {

// The one live, visible viewer a transfer at rest hands control to; never
// the one whose grant the input side refused in this transfer.
std::optional<ids::SessionId> rest_successor(const HostState& state) {
  // lone holds a value here, so an empty passed_over cannot equal it and excludes nobody.
  auto lone = control::sole_visible(state);
  if (lone && lone == state.control.passed_over) return std::nullopt;
  return lone;
}

// Ends the transfer with nobody in control, then promotes the viewer left
// alone, if there is one: a transfer that lost its destination (it ended or
// hid, its grant timed out, the former controller's input could not be
// proven released) or never had one (two viewers were left when the
// controller went, and one of them has gone since) would otherwise leave the
// only viewer without control until it claimed it, which the viewer page
// never does.
void rest_vacant(HostState& state, ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  // Must be worked out before complete_vacant, whose reset of control also drops passed_over.
  const auto lone = rest_successor(state);
  // If the promotion does not fit, the transfer is left untouched rather than ended halfway.
  if (lone && !control::admit_vacant_promotion(state, now, decision)) return;
  complete_vacant(state, decision);
  // complete_vacant can fail for want of a route revision, and a promotion may start only from a
  // real vacancy.
  if (decision.fatal || !lone) return;
  control::begin_vacant_promotion(state, *lone, reserved, now, decision);
}

// Both the effect and the transfer must agree, so an answer to an earlier neutralization cannot
// advance this transfer.
bool neutralize_matches(const HostState& state, const effect::completion::InputNeutralized& done) {
  const ControlAuthority& control = state.control;
  const auto* stage = std::get_if<NeutralizeStage>(&control.stage);
  return control.is_transferring() && stage && stage->effect == done.effect && control.transfer == done.transfer;
}

// A quarantined authority means the former input could not be confirmed released, so
// commit_neutralized does not continue the grant within this transfer.
bool may_have_moved(const effect::completion::InputNeutralized& done) {
  return done.disposition == effect::InputNeutralizationDisposition::AuthorityQuarantined;
}

// Requires a visible session that is not terminating, but not a live one: a session still
// Activating can be granted control, which is what completes its admission.
bool grantable(const HostState& state, std::optional<ids::SessionId> desired) {
  if (!desired) return false;
  auto session = state.sessions.find(*desired);
  return session != state.sessions.end() && session->second.visible && !session->second.is_terminating();
}

// Grants the routes to the desired session under a renewed transfer deadline.
void grant_desired(HostState& state, ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  // Callers must have checked grantable, since control.desired is dereferenced below. All four
  // checks come before the first mint, so a shortage uses up no ids.
  ControlAuthority& control = state.control;
  if (!state.next_deadline_id.has_room(1)) return decision.exhausted("DeadlineId");
  if (!state.next_effect_id.has_room(2)) return decision.exhausted("EffectId");
  if (!state.next_route_revision.has_room(1)) return decision.exhausted("route revision");
  if (!consequences::admits_deadline(now)) return decision.exhausted("deadline Timestamp");
  const auto deadline = *state.next_deadline_id.mint();
  const auto grant_effect = *state.next_effect_id.mint();
  const auto deadline_effect = *state.next_effect_id.mint();
  const auto revision = *state.next_route_revision.mint();
  const ids::SessionId desired = *control.desired;
  auto aimable = consequences::aimable_set(state);
  // Records the exact set sent with the request. When the routes are applied, commit_grant_applied
  // compares it with the current set and issues a new grant if they differ.
  control.stage = GrantStage{grant_effect, revision, desired, control.authority_epoch, aimable};
  emit_lifecycle(decision, reserved, grant_effect,
                 effect::request::ReconcileInputRoutes{true, control.transfer, desired, revision,
                                                       control.authority_epoch, consequences::sids_of(aimable)});
  control::renew_transfer_deadline(
      state,
      control::NewDeadline{deadline, deadline_effect,
                           ids::Timestamp{now.value() + consequences::kTransferDeadlineMicros}},
      reserved, decision);
}

bool activating(const HostState& state, std::optional<ids::SessionId> session) {
  if (!session) return false;
  auto it = state.sessions.find(*session);
  return it != state.sessions.end() && it->second.phase == model::session::SessionPhase::Activating;
}

}  // namespace

void commit_revocation_applied(HostState& state, const effect::completion::InputRoutesApplied& done,
                               ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  ControlAuthority& control = state.control;
  // Points into control.stage, so it must not be read after the stage is replaced below.
  const auto* stage = std::get_if<RevocationStage>(&control.stage);
  if (!control.is_transferring() || !stage || stage->effect != done.effect || stage->revision != done.revision) {
    decision.note(outcome::NoteKind::StaleInput, "no-controller InputRoutesApplied");
    return;
  }
  if (!control.retiring) {
    // Nobody's input is owed a clean-up: a desired session (one admitted
    // while the transfer ran) is granted now rather than left waiting.
    if (grantable(state, control.desired)) return grant_desired(state, reserved, now, decision);
    rest_vacant(state, reserved, now, decision);
    return;
  }
  // If no effect id is left, the stage remains RevocationStage and nothing is sent.
  auto effect_id = state.next_effect_id.mint();
  if (!effect_id) {
    decision.exhausted("EffectId");
    return;
  }
  // Replacing the stage makes a repeated routes completion stale and gives neutralize_matches the
  // id to look for.
  control.stage = NeutralizeStage{*effect_id};
  // The epoch is taken from the completion, because control may already hold the later epoch of an
  // elected successor.
  emit_lifecycle(decision, reserved, *effect_id,
                 effect::request::NeutralizeInputAuthority{
                     *control.retiring, control.transfer.value_or(ids::OperationToken{}), done.authority_epoch});
}

// Coming to rest needs slots only when a lone viewer is promoted afterwards; the vacancy itself
// sends no lifecycle effect.
std::uint32_t rest_slots(const HostState& state) {
  return rest_successor(state) ? control::vacant_promotion_slots(state) : 0;
}

Prepared prepare_neutralized(const HostState& state, const effect::completion::InputNeutralized& done) {
  const auto desired = state.control.desired;
  std::uint32_t slots = 0;
  if (neutralize_matches(state, done)) {
    // A normal completion with a grantable desired session gets promotion slots. Under quarantine
    // only an Activating session does; a live one falls back to rest_slots, which is zero if no
    // viewer can be promoted. A stale completion reserves nothing.
    const bool grants = grantable(state, desired) && (!may_have_moved(done) || activating(state, desired));
    slots = grants ? control::vacant_promotion_slots(state) : rest_slots(state);
  }
  return Prepared{Arm::of(ArmKind::LifecycleNeutralized), {}, {0, slots}};
}

void commit_neutralized(HostState& state, const effect::completion::InputNeutralized& done,
                        ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  if (!neutralize_matches(state, done)) {
    decision.note(outcome::NoteKind::StaleInput, "InputNeutralized");
    return;
  }
  ControlAuthority& control = state.control;
  if (may_have_moved(done)) {
    // Remembered because the next line clears it: a live desired session loses its place in this
    // transfer, and only an Activating one is taken up again below.
    const auto former = control.desired;
    control.desired.reset();
    if (!activating(state, former) || !grantable(state, former)) return rest_vacant(state, reserved, now, decision);
    complete_vacant(state, decision);
    // An activating session waits for a grant: it starts over from the vacancy.
    if (!decision.fatal && control::admit_vacant_promotion(state, now, decision)) {
      control::begin_vacant_promotion(state, *former, reserved, now, decision);
    }
    return;
  }
  // The desired session may have ended or been hidden while the input was being neutralized, so it
  // is checked again before the grant.
  if (!grantable(state, control.desired)) return rest_vacant(state, reserved, now, decision);
  grant_desired(state, reserved, now, decision);
}

}  // namespace tavric_host_control::actor::lifecycle
