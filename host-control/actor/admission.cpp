/*
 * Every change here has two halves: a prepare function reads the state and counts the slots the
 * change may use, and the matching commit function changes HostState and gathers replies, effects
 * and publications in a Decision. commit_admit follows the state of control: a vacant host starts
 * a promotion, a stable or already chosen controller lets the session go live at once, and a
 * transfer without a destination adopts it. A promoted session stays Activating until
 * commit_grant_applied matches the completion to the current grant through grant_target. Prepare
 * and commit branch on the same conditions, so a change to one needs the same change in the other.
 * Commits test their counters before they mint ids or alter records.
 */
#include "host-control/actor/admission.h"

#include <algorithm>

#include "host-control/actor/consequences.h"
#include "host-control/actor/control.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/primary.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::admission {

namespace {

namespace cmd = command;
using model::host::ControlAuthority;
using model::host::GrantStage;
using model::session::SessionPhase;
using model::session::SessionRecord;

// A number rather than a bool because it is added to slot and effect id counts: 2 + q is 2
// normally and 3 under quarantine.
std::uint64_t q_of(const HostState& state) { return state.input_recovery.quarantined ? 1 : 0; }

// True for All, and for Explicit only when the primary stream is listed; an Explicit mode with an
// empty list asks for nothing.
bool asks_for_primary(const model::session::SubscriptionMode& mode) {
  using Kind = model::session::SubscriptionMode::Kind;
  if (mode.kind == Kind::All) return true;
  return mode.kind == Kind::Explicit && std::find(mode.explicit_sids.begin(), mode.explicit_sids.end(),
                                                  ids::kPrimaryStream) != mode.explicit_sids.end();
}

// Only builds the record; commit_admit inserts it once its capacity checks have passed.
SessionRecord new_record(const HostState& state, const cmd::AdmitSession& admit, ids::ReplyTarget reply,
                         ids::Timestamp now) {
  SessionRecord record;
  record.phase = SessionPhase::Activating;
  // Kept in the record because acceptance may have to wait for a grant; activate takes it out and
  // answers.
  record.admission_reply = reply;
  record.task = admit.task;
  record.incarnation = admit.admission.authorization_incarnation;
  record.authorization_revision = admit.admission.authorization_revision;
  record.principal = admit.admission.principal.value();
  record.permissions = admit.admission.permissions;
  record.slot = admit.slot;
  // Without a startup the subscription keeps its default. A startup other than a native source
  // gives an explicit empty subscription instead.
  if (admit.startup) {
    if (const auto* native = std::get_if<cmd::NativeSelectedSource>(&*admit.startup)) {
      record.native_startup = model::session::NativeStartup{native->startup.reservation, native->startup.initial_bps};
    } else {
      record.subscription = model::session::SubscriptionMode::of({});
    }
  }
  record.caps.refilled_at = now.value();
  if (state.command_rate) record.caps.rate = *state.command_rate;
  record.focus_bucket.refilled_at = now.value();
  return record;
}

// begin_bootstrap returns the optional registration if it had no use for it, and that goes back to
// the reservation rather than being dropped.
void bootstrap_if_due(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision) {
  if (!primary::bootstrap_due(state)) return;
  auto unused = primary::begin_bootstrap(state, reserved.take_optional(), decision);
  if (unused) reserved.return_optional(*unused);
}

}  // namespace

// Recognises the completion of the grant now in progress and gives nothing for any other. If a
// grant with effect 7 was re-issued as effect 9, a late completion for 7 fails the comparison and
// its callers treat it as stale.
std::optional<ids::SessionId> grant_target(const HostState& state, const effect::completion::InputRoutesApplied& done) {
  const ControlAuthority& control = state.control;
  const auto* grant = std::get_if<GrantStage>(&control.stage);
  if (!control.is_transferring() || !control.desired || !grant) return std::nullopt;
  // The test for an empty done.transfer is needed because two empty optionals compare equal: a
  // completion without a transfer would otherwise match a control without one.
  if (grant->effect != done.effect || grant->revision != done.revision ||
      control.authority_epoch != done.authority_epoch || !done.transfer || done.transfer != control.transfer) {
    return std::nullopt;
  }
  return control.desired;
}

Prepared prepare_admit(const HostState& state, const LifecycleEnvelope& item) {
  const auto& admit = std::get<cmd::AdmitSession>(item.command);
  // commit_admit reads the reply target without checking, so an item that lacks one must be sent
  // to the defective arm here.
  if (!item.outcome || !std::holds_alternative<ids::ReplyTarget>(*item.outcome)) {
    return Prepared{Arm::of(ArmKind::AdmissionDefective), {}, {}};
  }
  const ControlAuthority& control = state.control;
  const std::uint32_t q = static_cast<std::uint32_t>(q_of(state));
  // Lifecycle slots by state of control: 2 when a controller is stable or already desired, 2 + q
  // when vacant, 3 + q when a transfer has no destination. Under quarantine the last two become 3
  // and 4.
  std::uint32_t lifecycle = 2;
  if (control.is_vacant()) lifecycle = 2 + q;
  if (control.is_transferring() && !control.desired) lifecycle = 3 + q;
  EgressGrowth growth;
  // Activation rederives the session's delivery, which may open a lane for the primary stream, so
  // that lane is declared in advance. A duplicate adds no session, and an admission to a vacant
  // host starts a grant instead of activating, so neither declares one.
  if (!state.sessions.contains(admit.session) && !control.is_vacant() &&
      admit.admission.permissions.may_receive_media) {
    const auto deliverable = consequences::deliverable_sids(state);
    if (std::find(deliverable.begin(), deliverable.end(), ids::kPrimaryStream) != deliverable.end()) {
      growth.emplace_back(admit.session, ids::kPrimaryStream);
    }
  }
  // Set aside for the primary bootstrap that may follow activation.
  const std::uint32_t optional = primary::sid0_detached(state) ? 1 : 0;
  return Prepared{Arm::of(ArmKind::AdmissionAdmit), std::move(growth), {optional, lifecycle}};
}

// Follows the three outcomes of commit_grant_applied: stale, drifted and applied.
Prepared prepare_grant_applied(const HostState& state, const effect::completion::InputRoutesApplied& done) {
  auto target = grant_target(state, done);
  if (!target) return Prepared{Arm::of(ArmKind::AdmissionGrantApplied), {}, {}};
  const auto& grant = std::get<GrantStage>(state.control.stage);
  // On drift the commit sends the grant again and renews the deadline, hence two lifecycle slots
  // and no optional one.
  if (grant.aimable != consequences::aimable_set(state)) {
    return Prepared{Arm::of(ArmKind::AdmissionGrantApplied), {}, {0, 2}};
  }
  auto desired = state.sessions.find(*target);
  const bool activating = desired != state.sessions.end() && desired->second.phase == SessionPhase::Activating;
  std::uint32_t optional = 0;
  // A bootstrap slot is useful only if none was attempted for the current demand revision: an
  // attempt at 5 blocks it while the revision is 5, but not once it is 6. The session's own
  // subscription is examined because it is still Activating at this point and goes live only in
  // the commit.
  if (primary::sid0_detached(state) &&
      !(state.bootstrap_attempt && *state.bootstrap_attempt == state.demand_revision) &&
      (primary::demand_holds(state) || (activating && asks_for_primary(desired->second.subscription)))) {
    optional = 1;
  }
  return Prepared{Arm::of(ArmKind::AdmissionGrantApplied), {}, {optional, activating ? 2u : 1u}};
}

void begin_vacant_grant(HostState& state, ids::SessionId session, ReservedRegistrations& reserved, ids::Timestamp now,
                        outcome::Decision& decision) {
  // The record must be in the table before the promotion starts; commit_admit inserts it first.
  if (!state.sessions.contains(session)) fault::fatal("inserted above");
  control::begin_vacant_promotion(state, session, reserved, now, decision);
}

// Moves a session from Activating to Live and announces it. The role snapshot is read from
// control, so control must be up to date before the call; commit_grant_applied makes it Stable
// first.
void activate(HostState& state, ids::SessionId session_id, ReservedRegistrations& reserved,
              outcome::Decision& decision) {
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) fault::fatal("present");
  SessionRecord& record = it->second;
  // A second activation is only noted, so ingress is not opened again and no further reply goes
  // out.
  if (record.phase != SessionPhase::Activating) {
    decision.note(outcome::NoteKind::StaleInput, "activate non-Activating");
    return;
  }
  // Set before the status and delivery calls below, so the state they are given already holds the
  // session as Live.
  record.phase = SessionPhase::Live;
  decision.runtime_commits.emplace_back(
      outcome::runtime_commit::TransitionSessionIngress{record.task, outcome::runtime_commit::IngressState::Open});
  decision.directives.emplace_back(effect::directive::ActivateSessionTask{record.task});
  // The exchange empties the stored target, so the acceptance is sent at most once.
  if (auto reply = std::exchange(record.admission_reply, std::nullopt)) {
    decision.replies.emplace_back(*reply, outcome::AdmissionAccepted{session_id});
  }
  decision.publications.emplace_back(outcome::publication::RoleSnapshot{
      session_id, state.control.stable_controller(session_id), state.control.authority_epoch});
  consequences::publish_status(state, decision);
  consequences::rederive_session_delivery(state, session_id, reserved, decision);
}

outcome::Decision commit_admit(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved,
                               ids::Timestamp now) {
  outcome::Decision decision;
  const auto& admit = std::get<cmd::AdmitSession>(item.command);
  const ids::ReplyTarget reply = std::get<ids::ReplyTarget>(*item.outcome);
  const ids::SessionId session = admit.session;
  // The existing record stays as it is. The slot released is the one the duplicate command
  // brought, not the one the record holds.
  if (state.sessions.contains(session)) {
    decision.note(outcome::NoteKind::StaleInput, "duplicate AdmitSession incarnation");
    decision.replies.emplace_back(reply, outcome::AdmissionRefused{outcome::Refusal::SessionTerminal});
    decision.directives.emplace_back(effect::directive::ReleaseSessionSlot{admit.slot});
    return decision;
  }
  const ControlAuthority& control = state.control;
  const std::uint64_t q = q_of(state);
  if (control.is_vacant()) {
    if (!control::admit_vacant_promotion(state, now, decision)) return decision;
    // Three effect ids are required, or four under quarantine, on top of what
    // admit_vacant_promotion checks.
    if (!state.next_effect_id.has_room(3 + q)) {
      decision.exhausted("EffectId");
      return decision;
    }
  } else if (control.is_stable() || control.desired) {
    consequences::Prospect prospect;
    prospect.admitted_session = session;
    prospect.rederive = true;
    // The new record is not in the table yet: size its own reconcile by hand.
    auto demand = consequences::apply_demand(state, prospect);
    demand.effect_ids += 1;
    demand.subscription_generations += 1;
    if (!demand.admit(state, decision)) return decision;
  } else {
    // This session will become the destination of the running transfer, which takes a new
    // deadline, a new epoch and room for 3 effect ids, or 4 under quarantine.
    if (!state.next_deadline_id.has_room(1) || !state.next_effect_id.has_room(2 + q + 1)) {
      decision.exhausted("DeadlineId");
      return decision;
    }
    // Must pass before now + kTransferDeadlineMicros is computed further down.
    if (!consequences::admits_deadline(now)) {
      decision.exhausted("deadline Timestamp");
      return decision;
    }
    if (!state.next_authority_epoch.has_room(1)) {
      decision.exhausted("AuthorityEpoch");
      return decision;
    }
  }

  // The insertion comes after every early return, so a refused admission leaves the table
  // unchanged, and before the branches below, since both activate and begin_vacant_grant stop
  // fatally on a missing record.
  state.sessions.emplace(session, new_record(state, admit, reply, now));
  primary::raise_demand(state);
  // Until a grant applies, nothing has been committed to the input side.
  // The first session a host admits commits what the input fence holds
  // from the start (no controller, nothing aimable, revision and epoch
  // zero), so that the cached projection and the fence agree from then on
  // while the grant naming a controller is still on its way.
  if (!state.input_fence) {
    state.input_fence = model::host::InputFence{false, std::nullopt, ids::AuthorityEpoch{}, {}};
    decision.runtime_commits.emplace_back(outcome::runtime_commit::AdvanceInputAdmission{
        false, std::nullopt, ids::InputRouteRevision{}, ids::AuthorityEpoch{}, {}});
  }

  if (state.control.is_vacant()) {
    begin_vacant_grant(state, session, reserved, now, decision);
  } else if (state.control.is_stable() || state.control.desired) {
    activate(state, session, reserved, decision);
    bootstrap_if_due(state, reserved, decision);
  } else {
    // No grant is sent here. The session stays Activating as the desired controller, and the
    // cleanup stage still running grants it the routes when it completes. The new epoch is stored
    // before the deadline is renewed, because the renewal works from this state.
    const auto deadline = *state.next_deadline_id.mint();
    const auto effect_id = *state.next_effect_id.mint();
    state.control.authority_epoch = *state.next_authority_epoch.mint();
    state.control.desired = session;
    control::renew_transfer_deadline(
        state,
        control::NewDeadline{deadline, effect_id, ids::Timestamp{now.value() + consequences::kTransferDeadlineMicros}},
        reserved, decision);
  }
  return decision;
}

// With no reply target nobody can be answered, so the only effect is to give the slot back; the
// host state is not touched.
outcome::Decision commit_defective(const LifecycleEnvelope& item) {
  outcome::Decision decision;
  decision.note(outcome::NoteKind::StaleInput, "admission without a reply target");
  decision.directives.emplace_back(
      effect::directive::ReleaseSessionSlot{std::get<cmd::AdmitSession>(item.command).slot});
  return decision;
}

// Either makes the desired session the stable controller or, if the aimable streams changed
// meanwhile, sends a fresh grant and keeps the transfer open.
outcome::Decision commit_grant_applied(HostState& state, const effect::completion::InputRoutesApplied& done,
                                       ReservedRegistrations& reserved, ids::Timestamp now) {
  outcome::Decision decision;
  auto target = grant_target(state, done);
  if (!target) {
    decision.note(outcome::NoteKind::StaleInput, "InputRoutesApplied");
    return decision;
  }
  ControlAuthority& control = state.control;
  const ids::SessionId desired = *target;
  // A copy, not a reference: control is overwritten below while adopt_fence still needs the grant.
  auto grant = std::get<GrantStage>(control.stage);
  if (grant.aimable == consequences::aimable_set(state)) {
    auto record = state.sessions.find(desired);
    const bool activating = record != state.sessions.end() && record->second.phase == SessionPhase::Activating;
    const bool live = record != state.sessions.end() && record->second.is_live();
    consequences::Prospect prospect;
    // The session is still Activating here, so the demand is told to count it as admitted.
    if (activating) prospect.admitted_session = desired;
    prospect.rederive = true;
    auto demand = consequences::apply_demand(state, prospect);
    // A session that is already live needs one more effect id and quality revision, for the
    // quality republished below.
    if (live) {
      demand.effect_ids += 1;
      demand.quality_revisions += 1;
    }
    if (!demand.admit(state, decision)) return decision;

    // Saved because the assignment below clears the whole authority, including the deadline that
    // must still be cancelled.
    const ids::DeadlineId deadline = control.deadline;
    const ids::AuthorityEpoch epoch = control.authority_epoch;
    control = ControlAuthority{};
    control.kind = ControlAuthority::Kind::Stable;
    control.controller = desired;
    control.authority_epoch = epoch;
    control.route_revision = done.revision;
    consequences::adopt_fence(state, grant, decision);
    decision.directives.emplace_back(effect::directive::CancelDeadline{deadline});
    if (activating) activate(state, desired, reserved, decision);
    decision.publications.emplace_back(outcome::publication::RoleSnapshot{desired, true, epoch});
    decision.publications.emplace_back(outcome::publication::FeedbackEligibility{desired, true, epoch});
    consequences::republish_quality(state, desired, epoch, reserved, decision);
    // Runs only if prepare_grant_applied set aside the optional registration.
    if (primary::bootstrap_due(state) && reserved.has_optional()) bootstrap_if_due(state, reserved, decision);
    return decision;
  }

  // The admissible streams drifted while the routes were applied: re-issue the grant.
  if (!state.next_deadline_id.has_room(1) || !state.next_effect_id.has_room(1)) {
    decision.exhausted("DeadlineId");
    return decision;
  }
  if (!state.next_effect_id.has_room(2) || !state.next_route_revision.has_room(1)) {
    decision.exhausted("route revision");
    return decision;
  }
  if (!consequences::admits_deadline(now)) {
    decision.exhausted("deadline Timestamp");
    return decision;
  }
  // The values are dereferenced unchecked because the checks above made room for one deadline, two
  // effects and one revision.
  const auto deadline = *state.next_deadline_id.mint();
  const auto deadline_effect = *state.next_effect_id.mint();
  const auto grant_effect = *state.next_effect_id.mint();
  const auto revision = *state.next_route_revision.mint();
  if (!state.sessions.contains(desired)) fault::fatal("desired is admitted");
  if (!control.is_transferring()) fault::unreachable("matched above");
  auto aimable = consequences::aimable_set(state);
  // The new effect and revision make a late completion of the old grant stale. The set stored here
  // is the one sent, and the next completion is compared with it to detect further drift. Transfer
  // and epoch stay the same.
  control.stage = GrantStage{grant_effect, revision, desired, control.authority_epoch, aimable};
  emit_lifecycle(decision, reserved, grant_effect,
                 effect::request::ReconcileInputRoutes{true, control.transfer, desired, revision,
                                                       control.authority_epoch, consequences::sids_of(aimable)});
  control::renew_transfer_deadline(
      state,
      control::NewDeadline{deadline, deadline_effect,
                           ids::Timestamp{now.value() + consequences::kTransferDeadlineMicros}},
      reserved, decision);
  decision.note(outcome::NoteKind::Bookkeeping, "grant re-issued: admissibility drifted during apply");
  return decision;
}

}  // namespace tavric_host_control::actor::admission
