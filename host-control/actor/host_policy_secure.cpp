// The secure desktop coming up and going away, and the key frames that
// bring the secondary streams back after it.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/host_policy.h"
#include "host-control/actor/primary.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::host_policy {

namespace {

namespace ph = model::stream::phase;
namespace pr = model::stream::prior;
using model::stream::StreamPhase;

const pr::Ready* ready_prior(const ph::PendingSwap& swap) noexcept { return std::get_if<pr::Ready>(&swap.prior); }

// Rows whose chain is told about the secure desktop: running, paused or
// resuming, directly or as the prior of a swap.
bool takes_secure_effect(const StreamPhase& phase) noexcept {
  if (phase.is<ph::Active>() || phase.is<ph::Paused>() || phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) {
    return true;
  }
  const auto* swap = phase.get_if<ph::PendingSwap>();
  if (swap == nullptr) return false;
  if (const auto* ready = ready_prior(*swap)) return ready->activity.is_running();
  return std::holds_alternative<pr::Resuming>(swap->prior) || std::holds_alternative<pr::SecureResuming>(swap->prior);
}

// Rows the secure desktop hides while it shows: the ones producing frames.
bool running_under_secure(const StreamPhase& phase) noexcept {
  if (phase.is<ph::Active>()) return true;
  const auto* swap = phase.get_if<ph::PendingSwap>();
  const auto* ready = swap ? ready_prior(*swap) : nullptr;
  return ready != nullptr && ready->activity.is_running();
}

// A key frame that ends a secure resume, as opposed to one for a row that
// was only paused or resuming.
bool secure_resume_marked(const StreamPhase& phase) noexcept {
  if (phase.is<ph::SecureResuming>()) return true;
  const auto* swap = phase.get_if<ph::PendingSwap>();
  return swap != nullptr && std::holds_alternative<pr::SecureResuming>(swap->prior);
}

struct SecureTarget {
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  bool marked = false;
};

std::vector<SecureTarget> secure_targets(const HostState& state) {
  std::vector<SecureTarget> out;
  for (const auto& [sid, row] : state.streams) {
    if (sid == ids::kPrimaryStream || !takes_secure_effect(row.phase)) continue;
    const auto lease = row.phase.current_lease();
    if (!lease) fault::fatal("a running row holds its chain");
    out.push_back({sid, row.generation, *lease, secure_resume_marked(row.phase)});
  }
  return out;
}

std::uint32_t secondary_rows(const HostState& state) {
  std::uint32_t rows = 0;
  for (const auto& [sid, row] : state.streams) rows += sid != ids::kPrimaryStream ? 1 : 0;
  return rows;
}

void commit_receipt(const LifecycleEnvelope& item, outcome::Decision& decision) {
  const auto* receipt = item.outcome ? std::get_if<ids::ReceiptTarget>(&*item.outcome) : nullptr;
  if (receipt) decision.receipts.emplace_back(*receipt, outcome::ReceiptOutcome{});
}

bool some_live_session_receives_media(const HostState& state) {
  for (const auto& [id, session] : state.sessions) {
    if (session.is_live() && session.permissions.may_receive_media) return true;
  }
  return false;
}

}  // namespace

Prepared prepare_secure(const HostState& state, const LifecycleEnvelope& item) {
  const auto* change = std::get_if<command::SecureDesktopChanged>(&item.command);
  if (change == nullptr) fault::fatal("routed by prepare");
  const Arm arm = Arm::of(ArmKind::HostPolicySecure);
  if (change->active == state.secure_desktop_active) return Prepared{arm, {}, {}};
  const auto effects = static_cast<std::uint32_t>(secure_targets(state).size());
  // One effect per chain told, then the consequences over every secondary row.
  return Prepared{arm, {}, {0, effects + consequences::size_upper(state, secondary_rows(state)).lifecycle}};
}

outcome::Decision commit_secure(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved) {
  const auto* change = std::get_if<command::SecureDesktopChanged>(&item.command);
  if (change == nullptr) fault::fatal("routed by prepare");
  outcome::Decision decision;
  const bool coming_up = change->active;
  if (coming_up == state.secure_desktop_active) {
    commit_receipt(item, decision);
    return decision;
  }

  // Every identifier the change may take, before anything moves.
  if (!state.next_secure_epoch.has_room(1)) {
    decision.exhausted("SecureEpoch");
    return decision;
  }
  consequences::Prospect prospect;
  prospect.base_effects = secure_targets(state).size();
  prospect.secure = coming_up;
  prospect.fence_forced = true;
  prospect.rederive = true;
  prospect.workspace = true;
  if (!consequences::apply_demand(state, prospect).admit(state, decision)) return decision;

  const auto epoch = state.next_secure_epoch.mint();
  if (!epoch) fault::fatal("admitted above over unchanged state (D-88.2)");
  state.secure_epoch = *epoch;
  if (coming_up) {
    state.secure_streams.clear();
    for (const auto& [sid, row] : state.streams) {
      if (sid != ids::kPrimaryStream && running_under_secure(row.phase))
        state.secure_streams.emplace(sid, row.generation);
    }
    state.secure_desktop_active = true;
  } else {
    state.secure_streams.clear();
    state.secure_desktop_active = false;
    for (auto& [sid, row] : state.streams) {
      if (sid != ids::kPrimaryStream) row.phase = std::move(row.phase).secure_exit();
    }
  }

  sweep_queued_selection(state, decision);
  consequences::ConsequenceSet set;
  set.rederive_delivery = true;
  set.advance_fence = true;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  if (decision.fatal) return decision;

  for (const SecureTarget& target : secure_targets(state)) {
    const auto effect_id = state.next_effect_id.mint();
    if (!effect_id) {
      decision.exhausted("EffectId");
      return decision;
    }
    if (coming_up) {
      emit_lifecycle(decision, reserved, *effect_id,
                     effect::request::AdvanceChainSecureEpoch{target.lease, target.sid, target.generation, *epoch});
    } else {
      emit_lifecycle(
          decision, reserved, *effect_id,
          effect::request::RequestKeyframe{target.lease, target.sid, target.generation, *epoch, target.marked});
    }
  }

  // The primary shows the secure desktop to every viewer allowed media.
  if (coming_up && some_live_session_receives_media(state)) {
    primary::raise_demand(state);
    primary::begin_bootstrap_opportunistic(state, reserved, decision);
  }
  commit_receipt(item, decision);
  return decision;
}

outcome::Decision commit_secure_episode(HostState& state, const effect::Completion& completion,
                                        ReservedRegistrations& reserved) {
  struct Episode {
    ids::StreamId sid;
    ids::Generation generation;
    ids::ChainLease lease;
    std::optional<ids::ReadinessEpisodeId> episode;
  };
  outcome::Decision decision;
  std::optional<Episode> answered;
  if (const auto* applied = std::get_if<effect::completion::KeyframeRequestApplied>(&completion)) {
    answered = Episode{applied->sid, applied->generation, applied->lease, applied->episode};
  } else if (const auto* failed = std::get_if<effect::completion::EffectFailed>(&completion)) {
    const auto* keyframe = std::get_if<effect::binding::Keyframe>(&failed->binding);
    if (keyframe != nullptr) {
      decision.note(outcome::NoteKind::Bookkeeping, "EffectFailed: secure resume preparation retained");
      answered = Episode{keyframe->sid, keyframe->generation, keyframe->lease, keyframe->episode};
    }
  }
  if (!answered || !answered->episode) fault::fatal("classified prepared secure-resume completion");

  auto row = state.streams.find(answered->sid);
  if (row == state.streams.end() || row->second.generation != answered->generation) return decision;
  if (!consequences::apply_demand(state, consequences::Prospect{}).admit(state, decision)) return decision;
  auto adopted = std::move(row->second.phase).adopt_secure_episode(answered->lease, *answered->episode);
  if (!adopted) {
    row->second.phase = std::move(adopted.error().phase);
    decision.note(outcome::NoteKind::StaleInput, "secure resume episode");
    return decision;
  }
  if (!adopted->next) fault::fatal("episode adoption retains its phase");
  row->second.phase = std::move(*adopted->next);
  // The row waits on another episode; what viewers see of it is published again.
  consequences::ConsequenceSet set;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

}  // namespace tavric_host_control::actor::host_policy
