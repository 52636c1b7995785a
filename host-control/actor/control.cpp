/*
 * Works in two passes over the shared HostState. The prepare functions take it const and only pick
 * an arm and count the effect slots that arm may use. The commit functions then check that every
 * identifier and due time is available, change the state, and append receipts, replies, notes and
 * effects to a Decision. The counts mirror the branches of the commits, so a branch that emits one
 * more effect needs its count raised too. Operation, authority epoch, route revision and deadline
 * id tie each emitted effect to the transfer it serves, which is how an outdated timer is told
 * from the current one.
 */
#include "host-control/actor/control.h"

#include <algorithm>

#include "host-control/actor/cleanup_transfer.h"
#include "host-control/actor/consequences.h"
#include "host-control/actor/delivery.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/workspace.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::control {

namespace {

namespace cmd = command;
namespace ph = model::stream::phase;
using model::host::ControlAuthority;
using model::host::GrantStage;
using outcome::Refusal;

// Upper bound on the stream cap commit_caps stores, whatever the session advertises or the host
// could carry.
constexpr std::uint32_t kCapsLatchCap = 32;

// Yields 0 or 1 so it can be added straight into slot counts and identifier checks: a quarantine
// costs one more effect when control moves to a new epoch.
std::uint32_t q_of(const HostState& state) { return state.input_recovery.quarantined ? 1 : 0; }

// Returns a pointer into the session map, or null for an unknown id. The pointer dies with its
// entry, so don't hold it across a call that may erase the session.
const model::session::SessionRecord* find(const HostState& state, ids::SessionId id) {
  auto it = state.sessions.find(id);
  return it == state.sessions.end() ? nullptr : &it->second;
}

// Accepts null, so a lookup result can be passed in unchecked. claim_slots and commit_claim both
// ask this question, which keeps a refused claim at zero slots.
bool entitled(const model::session::SessionRecord* session) {
  return session && session->is_live() && session->visible && session->permissions.may_claim_control;
}

// Counts the lifecycle slots commit_claim will need, branch by branch. An unentitled claimant is
// refused there and emits nothing, hence 0.
std::uint32_t claim_slots(const HostState& state, ids::SessionId claimant) {
  if (!entitled(find(state, claimant))) return 0;
  const auto& control = state.control;
  // Matches the ControlTransferPending refusal in commit_claim: while another session is desired
  // and still Activating, the claim emits no effects.
  if (control.is_transferring() && control.desired && control.desired != claimant) {
    const auto* desired = find(state, *control.desired);
    if (desired && desired->phase == model::session::SessionPhase::Activating) return 0;
  }
  // With a quarantine in place, q is 1: a claim on vacant control takes 2 + 1 = 3 slots, and one
  // that displaces a stable controller takes 3 + 1 = 4. A claimant already in control, or already
  // desired, takes none.
  const std::uint32_t q = q_of(state);
  if (control.is_vacant()) return 2 + q;
  if (control.is_stable()) return control.controller == claimant ? 0 : 3 + q;
  if (control.desired == claimant) return 0;
  // An outstanding grant has to be issued again for the new claimant as well as given a new
  // deadline, so 2. In any other stage only the deadline is renewed, so 1.
  return control.grant_outstanding() ? 2 + q : 1 + q;
}

// Sizes commit_visibility before the session's flag has changed, so it works out who will be
// visible afterwards instead of reading it from the state.
std::uint32_t visibility_slots(const HostState& state, ids::SessionId session_id, bool visible) {
  const auto& control = state.control;
  const std::uint32_t q = q_of(state);
  std::uint32_t others = 0;
  for (const auto& [id, session] : state.sessions) {
    // The reporting session is left out of this count, because its stored flag is still the old
    // one.
    if (id != session_id && session.is_live() && session.visible) ++others;
  }
  const auto* self = find(state, session_id);
  const bool self_live = self && self->is_live();
  if (visible) {
    if (!control.is_vacant()) return 0;
    // Showing a page leads to a promotion only if exactly one live session is then visible. With
    // no others and this one live, 0 + 1 = 1 gives 2 + q; with one other already visible the sum
    // is 2 and nothing is emitted.
    return others + (self_live ? 1 : 0) == 1 ? 2 + q : 0;
  }
  // The stable controller is hiding, which starts a clean-up transfer. The count is the same
  // whether or not a successor is elected.
  if (control.stable_controller(session_id)) return 3 + q;
  // Hiding can leave a lone viewer behind: with control vacant and two visible viewers, one of
  // them hiding makes the other the sole candidate.
  if (control.is_vacant()) return others == 1 ? 2 + q : 0;
  // The transfer moves to a new epoch, its timer re-armed under it.
  if (control.desires(session_id)) return self_live ? q + 1 : 0;
  return 0;
}

Prepared arm(ArmKind kind, effect::EffectSlotRequest slots) { return Prepared{Arm::of(kind), {}, slots}; }

// Mints the deadline of a renewed transfer; the caller checked for room.
NewDeadline mint_deadline(HostState& state, ids::Timestamp now) {
  // Both mints are dereferenced unchecked, so has_room(1) must already have held for the
  // DeadlineId and the EffectId, and admits_deadline(now) must have passed for the sum below.
  const auto deadline = *state.next_deadline_id.mint();
  const auto effect_id = *state.next_effect_id.mint();
  return NewDeadline{deadline, effect_id, ids::Timestamp{now.value() + consequences::kTransferDeadlineMicros}};
}

}  // namespace

// Stops at the second match, so "nobody" and "several" both come back as nullopt. The exclusion
// lets a caller ask who remains while the leaving session is still marked visible.
std::optional<ids::SessionId> elect_sole_visible(const HostState& state, ids::SessionId excluded) {
  std::optional<ids::SessionId> found;
  for (const auto& [id, session] : state.sessions) {
    if (id == excluded || !session.is_live() || !session.visible) continue;
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

// Goes by the visibility flags as stored, so a caller that is changing one must write it before
// asking.
std::optional<ids::SessionId> sole_visible(const HostState& state) {
  std::optional<ids::SessionId> found;
  for (const auto& [id, session] : state.sessions) {
    if (!session.is_live() || !session.visible) continue;
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

// The arm chosen here decides which alternative commit_command later extracts with std::get, so
// arm and command type must stay paired. In each slot pair the second number is the lifecycle
// slots; control arms ask for nothing in the first.
Prepared prepare_session(const HostState& state, const cmd::SessionCommandEnvelope& envelope) {
  const std::uint32_t live = consequences::live_sessions(state);
  return std::visit(
      [&](const auto& command) -> Prepared {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, cmd::ClaimControl>) {
          return arm(ArmKind::ControlClaim, {0, claim_slots(state, envelope.session)});
        } else if constexpr (std::is_same_v<C, cmd::SessionVisibilityChanged>) {
          return arm(ArmKind::ControlVisibility, {0, visibility_slots(state, envelope.session, command.visible)});
        } else if constexpr (std::is_same_v<C, cmd::StreamVisibilityChanged>) {
          return arm(ArmKind::ControlStreamVisibility, {0, 0});
        } else if constexpr (std::is_same_v<C, cmd::CapabilityLatched>) {
          return arm(ArmKind::ControlCaps, {0, 2});
        } else if constexpr (std::is_same_v<C, cmd::ListCatalog>) {
          return arm(ArmKind::WorkspaceList, {1, 0});
        } else if constexpr (std::is_same_v<C, cmd::SetPrimarySource>) {
          return arm(ArmKind::PrimarySelect, {1, live + 2});
        } else if constexpr (std::is_same_v<C, cmd::AddStream>) {
          return arm(ArmKind::WorkspaceAdd, {1, 0});
        } else if constexpr (std::is_same_v<C, cmd::SwapStream>) {
          return arm(ArmKind::WorkspaceSwap, {1, 0});
        } else if constexpr (std::is_same_v<C, cmd::RemoveStream>) {
          return arm(ArmKind::WorkspaceRemove, workspace::prepare_remove(state, command.sid));
        } else if constexpr (std::is_same_v<C, cmd::SetSubscription>) {
          // Delivery builds the whole Prepared itself here, arm included, unlike the neighbouring
          // cases that only supply slots.
          return delivery::prepare_subscription(state, command.raw_sids);
        } else if constexpr (std::is_same_v<C, cmd::SetFocus>) {
          return arm(ArmKind::DeliveryFocus, {1, 0});
        } else {
          // Makes a newly added command type a compile error instead of letting it fall through
          // and be armed as a primary capture.
          static_assert(std::is_same_v<C, cmd::SetPrimaryCapture>);
          return arm(ArmKind::PrimaryCapture, {0, live + 1});
        }
      },
      envelope.command);
}

// Several refusals share one wire reason, so the mapping can't be reversed. Because of the
// default, a new Refusal compiles without a case here and is sent as Internal until it gets one.
outcome::WireReason wire_reason_of(Refusal refusal) noexcept {
  using W = outcome::WireReason;
  switch (refusal) {
    case Refusal::RateLimited: return W::RateLimited;
    case Refusal::NotAuthorized: return W::NotAuthorized;
    case Refusal::NoSuchStream: return W::NoSuchStream;
    case Refusal::PrimaryNotRemovable: return W::PrimaryNotRemovable;
    case Refusal::PrimaryNotSwappable: return W::PrimaryNotSwappable;
    case Refusal::Superseded: return W::Superseded;
    case Refusal::SourceAlreadyOpen: return W::AlreadyOpen;
    case Refusal::CapacityExhausted: return W::OverBudget;
    case Refusal::StreamCapExceeded: return W::OverCap;
    case Refusal::HostStopping: return W::StoppedByHost;
    case Refusal::SecureDesktopActive: return W::SecureDesktop;
    case Refusal::SessionTerminal: return W::SessionGone;
    case Refusal::IdSpaceExhausted: return W::ReconcileFailed;
    default: return W::Internal;  // NotController and the transfer refusals reach a wire reply as Internal
  }
}

// A missing refusal means success. A receipt keeps the exact Refusal, while a wire reply carries
// only its translated reason, and none at all on success. A target that is not a receipt must be a
// ReplyTarget, or std::get throws.
void settle_receipt(const cmd::CommandOutcomeTarget& target, std::optional<Refusal> refusal,
                    outcome::Decision& decision) {
  if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&target)) {
    outcome::ReceiptOutcome result;
    if (refusal) result = {outcome::ReceiptOutcome::Kind::Refused, refusal};
    decision.receipts.emplace_back(*receipt, result);
    return;
  }
  outcome::WorkspaceAck ack{!refusal.has_value(), {}, std::nullopt};
  if (refusal) ack.reason = wire_reason_of(*refusal);
  decision.replies.emplace_back(std::get<ids::ReplyTarget>(target), ack);
}

// One slot for the grant, one for its deadline, plus one under quarantine: 2 normally, 3 when
// quarantined.
std::uint32_t vacant_promotion_slots(const HostState& state) { return 2 + q_of(state); }

// Only tests for room and mints nothing, so a false return leaves the state untouched with the
// shortage recorded in the decision. It must succeed before begin_vacant_promotion, which
// dereferences its mints unchecked.
bool admit_vacant_promotion(const HostState& state, ids::Timestamp now, outcome::Decision& decision) {
  if (!state.next_deadline_id.has_room(1) || !state.next_operation.has_room(1) ||
      !state.next_authority_epoch.has_room(1) || !state.next_route_revision.has_room(1)) {
    decision.exhausted("control transfer");
    return false;
  }
  // Asks for as many effect ids as vacant_promotion_slots asks for slots, including the one for
  // the quarantine's recovery that begin_vacant_promotion does not mint itself.
  if (!state.next_effect_id.has_room(2 + q_of(state))) {
    decision.exhausted("EffectId");
    return false;
  }
  if (!consequences::admits_deadline(now)) {
    decision.exhausted("deadline Timestamp");
    return false;
  }
  return true;
}

// Needs a preceding admit_vacant_promotion that returned true and a session present in the map. It
// starts a new transfer operation, whereas retarget_grant carries on an existing one.
void begin_vacant_promotion(HostState& state, ids::SessionId session, ReservedRegistrations& reserved,
                            ids::Timestamp now, outcome::Decision& decision) {
  const auto operation = *state.next_operation.mint();
  const auto epoch = *state.next_authority_epoch.mint();
  const auto revision = *state.next_route_revision.mint();
  const auto deadline = *state.next_deadline_id.mint();
  const auto grant_effect = *state.next_effect_id.mint();
  const auto deadline_effect = *state.next_effect_id.mint();
  if (!state.sessions.contains(session)) fault::fatal("eligible target");
  auto aimable = consequences::aimable_set(state);
  ControlAuthority& control = state.control;
  // Starting from a blank authority drops anything left from an earlier transfer, such as a
  // retiring controller, before the new fields are filled in.
  control = ControlAuthority{};
  control.kind = ControlAuthority::Kind::Transferring;
  control.desired = session;
  // The stage records the same effect id, revision, epoch and aimable set that go out in the
  // request below, so the two must be built from the same values.
  control.stage = GrantStage{grant_effect, revision, session, epoch, aimable};
  control.transfer = operation;
  control.authority_epoch = epoch;
  control.deadline = deadline;
  emit_lifecycle(
      decision, reserved, grant_effect,
      effect::request::ReconcileInputRoutes{true, operation, session, revision, epoch, consequences::sids_of(aimable)});
  // The timer's owner names the operation and its deadline id is the one just stored in the
  // authority; a timeout is accepted only if both still match. With a 3 s limit, a transfer begun
  // at 5,000,000 µs falls due at 8,000,000 µs.
  emit_lifecycle(
      decision, reserved, deadline_effect,
      effect::request::ScheduleDeadline{deadline, ids::Timestamp{now.value() + consequences::kTransferDeadlineMicros},
                                        effect::owner::ControlTransfer{operation, epoch}});
}

// Redirects a grant already sent to the input side. The transfer keeps its operation, but the new
// epoch and revision set this grant apart from the earlier one. The caller must have checked room
// for two effect ids, a deadline id, an epoch and a revision.
void retarget_grant(HostState& state, ids::SessionId session, ReservedRegistrations& reserved, ids::Timestamp now,
                    outcome::Decision& decision) {
  ControlAuthority& control = state.control;
  if (!control.grant_outstanding()) fault::unreachable("caller matched ApplyingGrant");
  const auto next = mint_deadline(state, now);
  const auto grant_effect = *state.next_effect_id.mint();
  const auto epoch = *state.next_authority_epoch.mint();
  const auto revision = *state.next_route_revision.mint();
  if (!state.sessions.contains(session)) fault::fatal("eligible target");
  auto aimable = consequences::aimable_set(state);
  control.desired = session;
  // The epoch has to be stored before the deadline is renewed at the end, because the timer's
  // owner is built from the epoch held in the authority.
  control.authority_epoch = epoch;
  control.stage = GrantStage{grant_effect, revision, session, epoch, aimable};
  emit_lifecycle(decision, reserved, grant_effect,
                 effect::request::ReconcileInputRoutes{true, control.transfer, session, revision, epoch,
                                                       consequences::sids_of(aimable)});
  renew_transfer_deadline(state, next, reserved, decision);
}

namespace {

// Common tail of both ways to replace a transfer's timer. The caller sets any new epoch first,
// since the owner is read from the authority here.
void arm_transfer_deadline(HostState& state, NewDeadline next, bool cancel_previous, ReservedRegistrations& reserved,
                           outcome::Decision& decision) {
  ControlAuthority& control = state.control;
  if (!control.is_transferring()) fault::fatal("renewal sites hold a Transferring authority");
  // The cancellation must be queued before the next statement overwrites control.deadline, or it
  // would name the new timer instead of the old one.
  if (cancel_previous) decision.directives.emplace_back(effect::directive::CancelDeadline{control.deadline});
  control.deadline = next.deadline;
  emit_lifecycle(
      decision, reserved, next.effect,
      effect::request::ScheduleDeadline{
          next.deadline, next.due,
          effect::owner::ControlTransfer{control.transfer.value_or(ids::OperationToken{}), control.authority_epoch}});
}

}  // namespace

// For callers that minted the deadline in advance. It cancels the running timer unconditionally,
// so it doesn't suit a timer that has already fired.
void renew_transfer_deadline(HostState& state, NewDeadline next, ReservedRegistrations& reserved,
                             outcome::Decision& decision) {
  arm_transfer_deadline(state, next, true, reserved, decision);
}

// Mints the deadline itself, so the room checks must have been made before the call.
void rearm_transfer_deadline(HostState& state, bool cancel_previous, ReservedRegistrations& reserved,
                             ids::Timestamp now, outcome::Decision& decision) {
  arm_transfer_deadline(state, mint_deadline(state, now), cancel_previous, reserved, decision);
}

namespace {

// Hides or shows one stream for one session. The command names the generation it was sent for: a
// message about generation 4 that arrives when the stream is at 5 is refused as Superseded and
// changes nothing.
void commit_stream_visibility(HostState& state, ids::SessionId session_id, const cmd::StreamVisibilityChanged& command,
                              const cmd::CommandOutcomeTarget& target, ReservedRegistrations& reserved,
                              outcome::Decision& decision) {
  auto row = state.streams.find(command.sid);
  if (row == state.streams.end()) return settle_receipt(target, Refusal::NoSuchStream, decision);
  if (row->second.generation != command.generation) return settle_receipt(target, Refusal::Superseded, decision);
  auto& hidden = state.sessions.at(session_id).hidden_streams;
  bool changed = false;
  if (!command.visible) {
    // try_emplace leaves an existing entry alone, so the comparison still sees the generation
    // stored earlier. The assignment must therefore come after it. Hiding the same generation
    // twice counts as no change and skips the rederivation.
    auto [it, inserted] = hidden.try_emplace(command.sid, command.generation);
    changed = inserted || it->second != command.generation;
    it->second = command.generation;
  } else {
    changed = hidden.erase(command.sid) > 0;
  }
  if (changed) consequences::rederive_session_delivery(state, session_id, reserved, decision);
  if (!state.sessions.contains(session_id)) fault::fatal("live session");
  settle_receipt(target, std::nullopt, decision);
}

// Records a page's visibility and then moves control if that requires it. A repeated report skips
// the rederivation but still reaches the control branches, so a sole viewer reporting itself
// visible again can still be promoted from vacant.
void commit_visibility(HostState& state, ids::SessionId session_id, bool visible,
                       const cmd::CommandOutcomeTarget& target, ReservedRegistrations& reserved, ids::Timestamp now,
                       outcome::Decision& decision) {
  const ControlAuthority& control = state.control;
  // Both flags are taken before anything changes, and they choose the same branch during admission
  // and again when acting.
  const bool desired_hides = !visible && control.desires(session_id);
  const bool controller_hides = !visible && control.stable_controller(session_id);
  std::optional<ids::SessionId> elected;
  // The hiding session is still marked visible at this point, hence the election that excludes it.
  // The result is kept because admission and the transfer must agree on whether there is a
  // successor.
  if (controller_hides) elected = elect_sole_visible(state, session_id);

  // Identifiers first: nothing changes when one would run out.
  if (control.is_vacant()) {
    // Checked for any report made while control is vacant, before it is known whether exactly one
    // viewer will remain to promote.
    if (!admit_vacant_promotion(state, now, decision)) return;
  } else if (controller_hides) {
    auto kind = elected ? lifecycle::Successor::Elected : lifecycle::Successor::None;
    if (!lifecycle::admit_cleanup_transfer(state, session_id, kind, now, decision)) return;
  } else if (desired_hides) {
    // Each shortage returns before the flag is written and before a receipt is settled, so the
    // decision carries the exhaustion and no success.
    if (!state.next_authority_epoch.has_room(1)) return decision.exhausted("AuthorityEpoch");
    if (!state.next_deadline_id.has_room(1)) return decision.exhausted("DeadlineId");
    if (!state.next_effect_id.has_room(1 + q_of(state))) return decision.exhausted("EffectId");
    if (!consequences::admits_deadline(now)) return decision.exhausted("deadline Timestamp");
  }

  auto& record = state.sessions.at(session_id);
  if (record.visible != visible) {
    record.visible = visible;
    consequences::rederive_session_delivery(state, session_id, reserved, decision);
  }
  settle_receipt(target, std::nullopt, decision);

  // The transfer keeps its operation and stage but now heads towards nobody. The new epoch must be
  // in place before the timer is re-armed under it.
  if (desired_hides) {
    state.control.authority_epoch = *state.next_authority_epoch.mint();
    state.control.desired.reset();
    rearm_transfer_deadline(state, /*cancel_previous=*/true, reserved, now, decision);
  } else if (controller_hides) {
    auto kind = elected ? lifecycle::Successor::Elected : lifecycle::Successor::None;
    lifecycle::begin_cleanup_transfer(state, session_id, kind, elected, reserved, now, decision);
  } else if (state.control.is_vacant()) {
    // Reads the flag written above, so it can pick either the page just shown or the viewer left
    // behind: with 2 and 3 visible, 3 hiding promotes 2.
    if (auto sole = sole_visible(state)) begin_vacant_promotion(state, *sole, reserved, now, decision);
  }
}

// Refuses or admits first, settles the receipt, then acts through the same chain of branches. A
// claimant already in control or already desired passes both chains untouched and simply gets a
// success.
void commit_claim(HostState& state, ids::SessionId claimant, const cmd::CommandOutcomeTarget& target,
                  ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  if (!entitled(find(state, claimant))) return settle_receipt(target, Refusal::NotController, decision);
  const ControlAuthority& control = state.control;
  // A desired session still Activating waits for its grant to be admitted;
  // taking control from it would leave its admission unanswered.
  if (control.is_transferring() && control.desired && control.desired != claimant) {
    const auto* desired = find(state, *control.desired);
    if (desired && desired->phase == model::session::SessionPhase::Activating) {
      return settle_receipt(target, Refusal::ControlTransferPending, decision);
    }
  }
  const std::uint64_t q = q_of(state);
  if (control.is_vacant()) {
    if (!admit_vacant_promotion(state, now, decision)) return;
  } else if (control.is_stable()) {
    if (control.controller != claimant &&
        !lifecycle::admit_cleanup_transfer(state, *control.controller, lifecycle::Successor::Chosen, now, decision)) {
      return;
    }
  } else if (control.desired != claimant) {
    // A live grant means a second effect and a new route revision. Under quarantine that is 2 + 1
    // = 3 effect ids, against 1 + 1 = 2 when no grant is out.
    const bool grant = control.grant_outstanding();
    if (!state.next_deadline_id.has_room(1)) return decision.exhausted("DeadlineId");
    if (!state.next_effect_id.has_room((grant ? 2 : 1) + q)) return decision.exhausted("EffectId");
    if (!consequences::admits_deadline(now)) return decision.exhausted("deadline Timestamp");
    if (!state.next_authority_epoch.has_room(1)) return decision.exhausted("AuthorityEpoch");
    if (grant && !state.next_route_revision.has_room(1)) return decision.exhausted("route revision");
  }
  // Settled only once all admission checks have passed, so a claim that ran out of identifiers
  // never also reports success.
  settle_receipt(target, std::nullopt, decision);

  if (control.is_vacant()) {
    begin_vacant_promotion(state, claimant, reserved, now, decision);
  } else if (control.is_stable()) {
    if (control.controller != claimant) {
      lifecycle::begin_cleanup_transfer(state, *control.controller, lifecycle::Successor::Chosen, claimant, reserved,
                                        now, decision);
    }
  } else if (control.desired != claimant) {
    // An outstanding grant names the previous target and has to be issued again. In the other
    // stages it is enough to change who is desired.
    if (control.grant_outstanding()) {
      retarget_grant(state, claimant, reserved, now, decision);
    } else {
      const auto next = mint_deadline(state, now);
      // The epoch moves together with the desired session, and before the renewal, so that the new
      // timer is owned by the new epoch.
      state.control.authority_epoch = *state.next_authority_epoch.mint();
      state.control.desired = claimant;
      renew_transfer_deadline(state, next, reserved, decision);
    }
  }
}

// Applies a session's advertised stream cap, limited by a token bucket, and its multistream latch.
// A cap change that comes too soon is put aside without a refusal: the receipt still says success
// and the old cap stays.
void commit_caps(HostState& state, ids::SessionId session_id, const cmd::CapabilityLatched& command,
                 const cmd::CommandOutcomeTarget& target, ReservedRegistrations& reserved, ids::Timestamp now,
                 outcome::Decision& decision) {
  auto& record = state.sessions.at(session_id);
  const std::uint32_t host_max = std::max<std::uint32_t>(state.secondary_capacity + 1, 1);
  // The smallest of the three limits wins, with a floor of 1 below. Advertising 8 with a
  // secondary_capacity of 3 gives min(8, 4, 32) = 4, and advertising 0 gives 1.
  std::uint32_t cap = std::min({command.advertised_max_streams, host_max, kCapsLatchCap});
  cap = std::max<std::uint32_t>(cap, 1);
  // The latch only goes from false to true here; a later message without it doesn't clear it, and
  // repeating it isn't a new latch.
  const bool newly_latched = command.wire_multistream_latched && !record.wire_multistream_latched;
  const double level = record.caps.level_at(now.value());
  // A change of cap costs one whole token, so a partly refilled bucket isn't enough. An unchanged
  // cap costs nothing.
  const bool applies = cap != record.advertised_max_streams && level >= 1.0;
  if (applies || newly_latched) {
    // The demand is tested with the prospective cap and latch while the record still holds the old
    // values, so a failed admission leaves nothing to undo.
    consequences::Prospect prospect;
    prospect.rederive = true;
    if (applies) prospect.cap_change = std::make_pair(session_id, cap);
    if (newly_latched) prospect.latch_change = std::make_pair(session_id, true);
    if (!consequences::apply_demand(state, prospect).admit(state, decision)) return;
  }
  record.caps_seen_at = now.value();
  if (newly_latched) record.wire_multistream_latched = true;
  bool rederive = newly_latched;
  if (cap != record.advertised_max_streams) {
    // The refill time and level are stored together even when the change is held back, so the
    // fraction earned so far is kept. A level of 1.4 applies the cap and leaves 0.4; a level of
    // 0.6 stores 0.6 and leaves the cap alone.
    record.caps.refilled_at = now.value();
    record.caps.tokens = level >= 1.0 ? level - 1.0 : level;
    if (level >= 1.0) {
      record.advertised_max_streams = cap;
      // The peak never falls, so it can exceed the current cap after a reduction.
      record.peak_max_streams = std::max(record.peak_max_streams, cap);
      auto& mode = record.subscription;
      if (mode.kind == model::session::SubscriptionMode::Kind::Explicit && mode.explicit_sids.size() > cap) {
        // Keeps the first entries in their existing order: {5, 2, 9} under a cap of 2 becomes {5,
        // 2}. A later, higher cap doesn't bring the dropped one back here.
        mode.explicit_sids.resize(cap);
      }
      rederive = true;
    }
  }
  if (rederive) consequences::rederive_session_delivery(state, session_id, reserved, decision);
  settle_receipt(target, std::nullopt, decision);
}

}  // namespace

// Must be given the arm that prepare_session chose for this same envelope, as the std::get calls
// depend on it.
outcome::Decision commit_command(HostState& state, ArmKind arm, const cmd::SessionCommandEnvelope& envelope,
                                 ReservedRegistrations& reserved, ids::Timestamp now) {
  outcome::Decision decision;
  const auto* record = find(state, envelope.session);
  // The session is looked up again at commit and refused as SessionTerminal if it is absent or no
  // longer live. The handlers below rely on this when they use sessions.at without checking.
  if (!record || !record->is_live()) {
    settle_receipt(envelope.outcome, Refusal::SessionTerminal, decision);
    return decision;
  }
  const auto& command = envelope.command;
  switch (arm) {
    case ArmKind::ControlStreamVisibility:
      commit_stream_visibility(state, envelope.session, std::get<cmd::StreamVisibilityChanged>(command),
                               envelope.outcome, reserved, decision);
      break;
    case ArmKind::ControlVisibility:
      commit_visibility(state, envelope.session, std::get<cmd::SessionVisibilityChanged>(command).visible,
                        envelope.outcome, reserved, now, decision);
      break;
    case ArmKind::ControlClaim: commit_claim(state, envelope.session, envelope.outcome, reserved, now, decision); break;
    case ArmKind::ControlCaps:
      commit_caps(state, envelope.session, std::get<cmd::CapabilityLatched>(command), envelope.outcome, reserved, now,
                  decision);
      break;
    default: fault::unreachable("routed by prepare");
  }
  return decision;
}

namespace {

// A timeout leaves a stage in place (a grant becomes the revocation of its
// routes; a revocation or neutralisation goes on): the stage's timer fired,
// so the commit arms a fresh one for it.
bool keeps_stage(const ControlAuthority& control) { return !std::holds_alternative<std::monostate>(control.stage); }

}  // namespace

// Counts the slots for an elapsed transfer deadline and notes whether the desired session is still
// Activating, which the commit will have to end. A timer that no longer matches gets zero slots.
Prepared prepare_transfer_timeout(const HostState& state, const effect::completion::DeadlineElapsed& done) {
  const auto* owner = std::get_if<effect::owner::ControlTransfer>(&done.owner);
  if (!owner) fault::unreachable("routed by prepare");
  const ControlAuthority& control = state.control;
  // Operation and deadline id must both match. Renewing a timer replaces control.deadline, so an
  // earlier timer that fires anyway fails this test.
  const bool current =
      control.is_transferring() && control.transfer == owner->operation && control.deadline == done.deadline;
  std::optional<ids::SessionId> activating;
  std::uint32_t slots = 0;
  if (current) {
    if (control.desired) {
      const auto* desired = find(state, *control.desired);
      if (desired && desired->phase == model::session::SessionPhase::Activating) activating = control.desired;
    }
    if (activating) slots += lifecycle::terminalize_slots(state, *activating);
    // One slot for revoking the routes of an outstanding grant. With a live desired session and a
    // quarantine, the total is 1 for the revocation, 1 for the recovery and 1 for the fresh timer:
    // 3.
    if (control.grant_outstanding()) slots += 1;
    if (state.input_recovery.quarantined && control.desired && !activating) slots += 1;
    if (keeps_stage(control)) slots += 1;
  }
  return Prepared{Arm::of(ArmKind::ControlTransferTimeout, arm_data::Activating{activating}), {}, {0, slots}};
}

// Gives up on the desired session after its deadline. Expects the activating value that
// prepare_transfer_timeout found, and makes every room check before the first change.
void commit_transfer_timeout(HostState& state, const effect::completion::DeadlineElapsed& done,
                             const std::optional<ids::SessionId>& activating, ReservedRegistrations& reserved,
                             ids::Timestamp now, outcome::Decision& decision) {
  const auto* owner = std::get_if<effect::owner::ControlTransfer>(&done.owner);
  if (!owner) fault::unreachable("prepared with DeadlineElapsed");
  ControlAuthority& control = state.control;
  // Repeats the test made at prepare time against the state as it is now; a mismatch only leaves a
  // note.
  const bool current =
      control.is_transferring() && control.transfer == owner->operation && control.deadline == done.deadline;
  if (!current) {
    decision.note(outcome::NoteKind::StaleInput, "ControlTransfer deadline");
    return;
  }
  // Both are saved now because the code below clears desired and replaces the grant stage, after
  // which the authority could no longer answer.
  const bool grant = control.grant_outstanding();
  const bool desired = control.desired.has_value();
  if (activating) {
    if (!lifecycle::admit_terminalize(state, *activating, now, /*exclude_desired=*/true, decision)) return;
  }
  if (desired && !state.next_authority_epoch.has_room(1)) return decision.exhausted("AuthorityEpoch");
  if (grant && !state.next_route_revision.has_room(1)) return decision.exhausted("route revision");
  const bool rearm = keeps_stage(control);
  if (rearm && !state.next_deadline_id.has_room(1)) return decision.exhausted("DeadlineId");
  // Mirrors the slot count: an outstanding grant with a desired session under quarantine needs 3
  // effect ids, and a stage with nobody desired needs 1 for its timer.
  const std::uint64_t effects =
      (grant ? 1 : 0) + (state.input_recovery.quarantined && desired ? 1 : 0) + (rearm ? 1 : 0);
  if (!state.next_effect_id.has_room(effects)) return decision.exhausted("EffectId");
  if (rearm && !consequences::admits_deadline(now)) return decision.exhausted("deadline Timestamp");

  // The epoch advances only when a desired session is dropped; otherwise the stage goes on under
  // the epoch it had.
  if (desired) {
    control.authority_epoch = *state.next_authority_epoch.mint();
    control.desired.reset();
  }
  decision.note(outcome::NoteKind::Bookkeeping, "control transfer timed out");
  // Comes after the epoch change so that the fence, the revocation stage and the request all carry
  // the new epoch. The request has its grant flag false and names no controller.
  if (grant) {
    const auto revision = *state.next_route_revision.mint();
    const auto effect_id = *state.next_effect_id.mint();
    control.stage = model::host::RevocationStage{effect_id, revision, control.retiring.has_value()};
    auto snapshot = consequences::advance_fence(state, revision, control.authority_epoch, std::nullopt, decision);
    emit_lifecycle(
        decision, reserved, effect_id,
        effect::request::ReconcileInputRoutes{false, control.transfer, std::nullopt, revision, control.authority_epoch,
                                              consequences::sids_of(snapshot.aimable)});
  }
  // The elapsed timer is gone; the stage left in place gets its own.
  if (rearm) rearm_transfer_deadline(state, /*cancel_previous=*/false, reserved, now, decision);
  // Runs last, once the session is no longer desired, which fits the exclude_desired flag passed
  // to the admission check above.
  if (activating) {
    lifecycle::terminalize(
        state, *activating,
        model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::ControlEnded), false,
        reserved, now, decision);
  }
}

}  // namespace tavric_host_control::actor::control
