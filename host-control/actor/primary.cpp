#include "host-control/actor/primary.h"

#include <algorithm>
#include <limits>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/pipeline.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::primary {

namespace {

namespace ph = model::stream::phase;
namespace pr = model::stream::prior;
using Kind = model::session::SubscriptionMode::Kind;

bool asks_for_primary(const model::session::SubscriptionMode& mode) {
  if (mode.kind == Kind::All) return true;
  if (mode.kind == Kind::Secondaries) return false;
  return std::find(mode.explicit_sids.begin(), mode.explicit_sids.end(), ids::kPrimaryStream) !=
         mode.explicit_sids.end();
}

std::uint8_t paused_code(model::stream::BackendPauseReason reason) {
  return reason == model::stream::BackendPauseReason::Minimized ? 1 : 2;
}

// Listed states after a failure (7), a requested detachment, or not at all.
std::optional<std::uint8_t> detach_code(const std::optional<model::stream::DetachRecord>& last,
                                        std::uint8_t requested) {
  if (!last) return std::nullopt;
  if (std::holds_alternative<model::stream::DetachRequested>(*last)) return requested;
  return 7;
}

}  // namespace

bool demand_holds(const HostState& state) {
  for (const auto& [id, session] : state.sessions) {
    if (session.is_live() && asks_for_primary(session.subscription)) return true;
  }
  if (!state.secure_desktop_active) return false;
  return std::any_of(state.sessions.begin(), state.sessions.end(), [](const auto& entry) {
    return entry.second.is_live() && entry.second.permissions.may_receive_media;
  });
}

bool sid0_detached(const HostState& state) { return state.primary().phase.is<ph::PrimaryDetached>(); }

bool bootstrap_due(const HostState& state) {
  if (!demand_holds(state)) return false;
  if (state.bootstrap_attempt && *state.bootstrap_attempt == state.demand_revision) return false;
  return sid0_detached(state);
}

std::optional<SoleStartup> sole_native_startup(const HostState& state) {
  if (state.secure_desktop_active || state.stop.is_stopping()) return std::nullopt;
  std::optional<SoleStartup> found;
  int demanding = 0;
  for (const auto& [id, session] : state.sessions) {
    if (!session.is_live() || !asks_for_primary(session.subscription)) continue;
    ++demanding;
    if (session.permissions.may_receive_media && session.native_startup) {
      found = SoleStartup{id, *session.native_startup};
    } else {
      found.reset();
    }
  }
  if (demanding != 1) return std::nullopt;
  return found;
}

void raise_demand(HostState& state) {
  if (auto revision = state.next_demand_revision.mint()) state.demand_revision = *revision;
}

std::optional<model::resources::EffectRegistration> begin_bootstrap(
    HostState& state, std::optional<model::resources::EffectRegistration> slot, outcome::Decision& decision) {
  if (!slot) return slot;
  const std::uint64_t demand = state.demand_revision;
  const auto sole = sole_native_startup(state);
  auto operation = state.next_operation.mint();
  if (!operation) {
    decision.note(outcome::NoteKind::StaleInput, "primary bootstrap refused: operation id space exhausted");
    return slot;
  }
  auto effect_id = state.next_effect_id.mint();
  if (!effect_id) {
    decision.note(outcome::NoteKind::StaleInput, "primary bootstrap refused: effect id space exhausted");
    return slot;
  }
  auto& row = state.primary();
  const auto* detached = row.phase.get_if<ph::PrimaryDetached>();
  if (!detached) {
    decision.note(outcome::NoteKind::StaleInput, "bootstrap-begin against a non-Detached primary");
    return slot;
  }
  const bool requested =
      detached->last_failure && std::holds_alternative<model::stream::DetachRequested>(*detached->last_failure);
  const auto* failure =
      detached->last_failure ? std::get_if<model::stream::FailureReason>(&*detached->last_failure) : nullptr;
  const bool display_removed = failure && failure->kind == model::stream::FailureReason::Kind::AutomaticDisplayRemoved;
  if (requested || display_removed) {
    if (row.generation.value() == std::numeric_limits<std::uint32_t>::max()) return slot;
    row.generation = ids::Generation{row.generation.value() + 1};
  }
  model::stream::SourceClaim claim = detached->desired;
  if (requested && detached->desired.automatic) {
    claim = model::stream::SourceClaim::unspecified();
    row.source = model::stream::SourceSel::display(0);
    row.label = "Main display";
  }
  row.phase = ph::PrimaryStarting{claim, std::nullopt, *operation, false};

  std::optional<effect::request::NativeStartupRequest> native;
  if (sole) {
    state.release_native_startups();
    command::NativeCaptureStartup startup{sole->startup.reservation, sole->startup.initial_bps};
    command::OwnedNativeCaptureStartup owned{sole->session, startup, row.source, row.generation, {}};
    native = effect::request::NativeStartupRequest{sole->session, startup, owned.lease};
    state.native_startups.push_back(std::move(owned));
  }
  state.bootstrap_attempt = demand;
  std::optional<model::stream::SourceSel> source;
  if (claim.sel) source = row.source;
  emit(decision, *effect_id, *slot,
       effect::request::StartChain{std::nullopt, *operation, ids::kPrimaryStream, row.generation, source, row.label,
                                   native, state.stop.epoch, state.secure_epoch});
  return std::nullopt;
}

void begin_bootstrap_opportunistic(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision) {
  if (!bootstrap_due(state) || !reserved.has_optional()) return;
  auto unused = begin_bootstrap(state, reserved.take_optional(), decision);
  if (unused) reserved.return_optional(*unused);
}

std::optional<std::uint8_t> workspace_state(const HostState& state, const model::stream::StreamRecord& row) {
  const auto& phase = row.phase;
  std::optional<std::uint8_t> code;
  // The starting primary does not carry its last failure here: it is listed as starting.
  if (phase.is<ph::PendingStart>() || phase.is<ph::ConfirmingRetarget>() || phase.is<ph::Resuming>() ||
      phase.is<ph::SecureResuming>() || phase.is<ph::PrimaryStarting>() || phase.is<ph::PrimaryConfirming>()) {
    code = 4;
  } else if (phase.is<ph::CancellingStart>() || phase.is<ph::StoppingClaimed>() || phase.is<ph::StoppingReleased>()) {
    code = 8;
  } else if (phase.is<ph::Active>()) {
    code = 5;
  } else if (const auto* paused = phase.get_if<ph::Paused>()) {
    code = paused_code(paused->pause_reason);
  } else if (const auto* swap = phase.get_if<ph::PendingSwap>()) {
    if (const auto* ready = std::get_if<pr::Ready>(&swap->prior)) {
      code = ready->activity.is_running() ? 5 : paused_code(ready->activity.reason());
    } else {
      code = 4;
    }
  } else if (const auto* settling = phase.get_if<ph::SettlingSwap>()) {
    code = std::holds_alternative<model::stream::SettleEnded>(settling->settle) ? 8 : 7;
  } else if (phase.is<ph::FailedHeld>() || phase.is<ph::RetryingSwap>() || phase.is<ph::SettlingRetry>()) {
    code = 7;
  } else if (const auto* detached = phase.get_if<ph::PrimaryDetached>()) {
    code = detach_code(detached->last_failure, 0);
  }
  if (code && state.secure_desktop_active && row.sid != ids::kPrimaryStream &&
      state.secure_streams.contains({row.sid, row.generation}) && (*code <= 3 || *code == 5 || *code == 6)) {
    code = 3;
  }
  return code;
}

void publish_workspace(HostState& state, outcome::Decision& decision) {
  auto revision = state.next_workspace_revision.mint();
  if (!revision) {
    decision.exhausted("WorkspaceRevision");
    return;
  }
  state.workspace_revision = *revision;
  outcome::publication::Workspace workspace{{}, *revision};
  workspace.rows.reserve(state.streams.size());
  for (const auto& [sid, row] : state.streams) {
    if (auto code = workspace_state(state, row)) {
      workspace.rows.push_back({row.source, row.label, sid, row.generation, *code});
    }
  }
  decision.publications.emplace_back(std::move(workspace));
}

namespace {

void answer_selection(const model::stream::OwedOutcome& receipt, std::optional<outcome::Refusal> refusal,
                      outcome::Decision& decision) {
  const auto* target = std::get_if<ids::ReceiptTarget>(&receipt.target);
  if (target == nullptr) {
    // A selection is only ever made through a receipt.
    decision.violation("selection without a receipt");
    return;
  }
  decision.receipts.emplace_back(
      *target, refusal ? outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, *refusal}
                       : outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Completed, std::nullopt});
}

bool selection_current(const HostState& state, const model::stream::PendingPrimarySelection& selection) {
  return selection.stop_epoch == state.stop.epoch && selection.secure_epoch == state.secure_epoch &&
         !state.secure_desktop_active;
}

}  // namespace

void settle_selection(HostState& state, std::optional<model::stream::PendingPrimarySelection> selection,
                      ReservedRegistrations* reserved, outcome::Decision& decision) {
  if (!selection) return;
  auto& row = state.primary();
  if (!row.phase.is<ph::PrimaryDetached>() || !selection_current(state, *selection)) {
    if (selection->receipt) answer_selection(*selection->receipt, outcome::Refusal::ControlTransferPending, decision);
    return;
  }
  if (!selection->receipt) return;
  if (selection->claim.sel) {
    const auto previous_source = row.source;
    row.source = *selection->claim.sel;
    auto result = std::move(row.phase).replace_detached_claim(selection->claim);
    if (!result) {
      row.phase = std::move(result.error().phase);
      row.source = previous_source;
      answer_selection(*selection->receipt, outcome::Refusal::SessionTerminal, decision);
      return;
    }
    if (!result->next) fault::fatal("sid 0 is never removed");
    row.phase = std::move(*result->next);
    if (!selection->label.empty()) row.label = std::move(selection->label);
  }
  answer_selection(*selection->receipt, std::nullopt, decision);
  if (!demand_holds(state)) return;
  raise_demand(state);
  if (reserved != nullptr) begin_bootstrap_opportunistic(state, *reserved, decision);
}

namespace {

consequences::Prospect row_prospect(const HostState& state, const model::stream::StreamRecord& row, bool deliverable,
                                    bool aimable) {
  return consequences::Prospect::for_row_change(row, deliverable, aimable, row.generation, state.secure_desktop_active);
}

void commit_started(HostState& state, const effect::completion::ChainStarted& done, outcome::Decision& decision) {
  auto& row = state.primary();
  const auto* starting = row.phase.get_if<ph::PrimaryStarting>();
  if (!starting || starting->operation != done.operation) {
    decision.note(outcome::NoteKind::StaleInput, "primary completion");
    return;
  }
  auto demand = consequences::apply_demand(state, row_prospect(state, row, false, false));
  if (!demand.admit(state, decision)) return;
  row.phase = ph::PrimaryConfirming{
      starting->claim, starting->selection,   done.lease, done.episode, ids::CaptureSourceGeneration{0}, done.operation,
      std::nullopt,    done.initial_activity, false};
}

void commit_start_failed(HostState& state, const effect::completion::ChainStartFailed& done,
                         ReservedRegistrations& reserved, outcome::Decision& decision) {
  auto& row = state.primary();
  const auto* starting = row.phase.get_if<ph::PrimaryStarting>();
  if (!starting || starting->operation != done.operation) {
    decision.note(outcome::NoteKind::StaleInput, "primary completion");
    return;
  }
  auto prospect = row_prospect(state, row, false, false);
  prospect.workspace = true;
  if (!consequences::apply_demand(state, prospect).admit(state, decision)) return;
  auto selection = starting->selection;
  row.phase = ph::PrimaryDetached{starting->claim, model::stream::DetachRecord{done.reason}, false};
  settle_selection(state, std::move(selection), &reserved, decision);
  consequences::ConsequenceSet set;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
}

void commit_registered(HostState& state, const notification::BackendNotificationEnvelope& item,
                       ReservedRegistrations& reserved, outcome::Decision& decision) {
  const auto& binding = std::get<notification::ChainBinding>(item.binding);
  const auto& event = std::get<notification::PrimarySourceRegistered>(item.event);
  auto& row = state.primary();
  const auto* confirming = row.phase.get_if<ph::PrimaryConfirming>();
  if (!confirming) {
    decision.note(outcome::NoteKind::StaleInput, "PrimarySourceRegistered");
    return;
  }
  if (binding.generation != row.generation || binding.lease != confirming->lease ||
      (item.episode && *item.episode != confirming->episode)) {
    decision.note(outcome::NoteKind::StaleInput, "PrimarySourceRegistered identity");
    return;
  }
  const bool matches = primary_registration_matches(state, event.actual);
  const bool stop = !matches || (confirming->claim.sel && *confirming->claim.sel != event.actual);
  const bool running = confirming->initial_activity.is_running();
  // A current selection queued behind the start becomes a swap of the
  // primary now that its chain runs: its retarget needs an effect id, the
  // next generation and the optional slot the turn reserved for it.
  const bool swaps = !stop && confirming->selection && confirming->selection->receipt &&
                     confirming->selection->claim.sel && selection_current(state, *confirming->selection);
  auto demand = consequences::apply_demand(state, row_prospect(state, row, !stop, !stop && running));
  if (stop || swaps) demand.effect_ids += 1;
  if (!demand.admit(state, decision)) return;

  ph::PrimaryConfirming taken = *confirming;
  std::optional<model::stream::PendingPrimarySelection> swap_to;
  if (swaps && row.generation.value() < std::numeric_limits<std::uint32_t>::max() && reserved.has_optional()) {
    swap_to = std::exchange(taken.selection, std::nullopt);
  } else if (swaps) {
    answer_selection(*taken.selection->receipt, outcome::Refusal::IdSpaceExhausted, decision);
    taken.selection.reset();
  }
  // A selection no longer current is refused.
  settle_selection(state, std::move(taken.selection), nullptr, decision);
  if (stop) {
    const auto effect_id = *state.next_effect_id.mint();
    ph::StoppingClaimed stopping;
    stopping.stop_effect = effect_id;
    stopping.claim = taken.claim;
    stopping.lease = taken.lease;
    stopping.secondary = false;
    row.phase = std::move(stopping);
    decision.closed_episodes.push_back(taken.episode);
    emit_lifecycle(decision, reserved, effect_id, effect::request::StopChain{ids::kPrimaryStream, taken.lease});
    consequences::ConsequenceSet set;
    set.publish_workspace = true;
    consequences::apply(state, set, reserved, decision);
    return;
  }
  if (swap_to) {
    row.phase = ph::PendingSwap{
        std::nullopt,   taken.claim,     swap_to->claim, swap_to->receipt,
        swap_to->label, taken.operation, taken.lease,    model::stream::prior::Ready{taken.initial_activity},
        false};
  } else if (running) {
    row.phase = ph::Active{taken.claim, taken.lease, false};
  } else {
    row.phase = ph::Paused{taken.claim, taken.lease, false, taken.initial_activity.reason()};
  }
  decision.closed_episodes.push_back(taken.episode);
  const auto old_source = row.source;
  row.source = event.actual;
  if (!taken.claim.sel) {
    for (auto& owned : state.native_startups) {
      if (owned.selection == old_source && owned.generation == row.generation) owned.selection = event.actual;
    }
  }
  if (!event.label.empty()) row.label = event.label;
  if (swap_to) {
    const auto effect_id = *state.next_effect_id.mint();
    emit(decision, effect_id, reserved.take_optional(),
         effect::request::RetargetChain{
             std::nullopt, ids::kPrimaryStream, row.generation, ids::Generation{row.generation.value() + 1},
             *swap_to->claim.sel, swap_to->label, taken.lease, taken.operation, state.stop.epoch, state.secure_epoch});
  }
  consequences::ConsequenceSet set;
  set.advance_fence = true;
  set.rederive_delivery = true;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
}

}  // namespace

outcome::Decision commit(HostState& state, ArmKind arm, const effect::Completion* completion,
                         const notification::BackendNotificationEnvelope* registration,
                         ReservedRegistrations& reserved) {
  outcome::Decision decision;
  switch (arm) {
    case ArmKind::PrimaryBootstrapStarted: {
      const auto* done = completion ? std::get_if<effect::completion::ChainStarted>(completion) : nullptr;
      if (!done) fault::unreachable("prepare routed a non-primary completion here");
      commit_started(state, *done, decision);
      break;
    }
    case ArmKind::PrimaryBootstrapFailed: {
      const auto* done = completion ? std::get_if<effect::completion::ChainStartFailed>(completion) : nullptr;
      if (!done) fault::unreachable("prepare routed a non-primary completion here");
      commit_start_failed(state, *done, reserved, decision);
      break;
    }
    case ArmKind::PrimarySourceRegistered: {
      if (!registration || !std::holds_alternative<notification::PrimarySourceRegistered>(registration->event) ||
          !std::holds_alternative<notification::ChainBinding>(registration->binding)) {
        fault::unreachable("prepared as SourceRegistered");
      }
      commit_registered(state, *registration, reserved, decision);
      break;
    }
    default: fault::unreachable("prepare routed a non-primary completion here");
  }
  return decision;
}

}  // namespace tavric_host_control::actor::primary
