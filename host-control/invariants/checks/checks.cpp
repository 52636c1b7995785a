#include "host-control/invariants/checks/checks.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

namespace tavric_host_control::invariants {

namespace {

namespace ph = model::stream::phase;
using model::session::SessionPhase;
using model::stream::StreamRecord;

Violation violation(std::uint8_t invariant, std::string_view check, std::string_view detail) {
  return Violation{invariant, std::string(check), std::string(detail)};
}

template <typename Phase>
const Phase* as(const StreamRecord& row) {
  return row.phase.get_if<Phase>();
}

// Any phase whose record carries the named member.
template <typename F>
void visit_phase(const StreamRecord& row, F&& f) {
  std::visit(std::forward<F>(f), row.phase.value());
}

// Whether any value occurs twice; a sorted copy, no node allocations.
template <typename T>
bool dup(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

std::optional<ids::ChainLease> held_lease(const StreamRecord& row, bool* terminal_hold) {
  *terminal_hold = false;
  if (const auto* held = as<ph::FailedHeld>(row)) {
    *terminal_hold = held->hold == model::stream::Hold::Terminal;
    return held->lease;
  }
  std::optional<ids::ChainLease> lease;
  visit_phase(row, [&lease](const auto& phase) {
    using P = std::decay_t<decltype(phase)>;
    if constexpr (!std::is_same_v<P, ph::FailedHeld> && requires { phase.lease; }) lease = phase.lease;
  });
  return lease;
}

struct OpenEpisode {
  ids::ReadinessEpisodeId episode;
  ids::ChainLease lease;
  bool settling = false;
};

void carried_episode(const model::stream::CarriedPrior& prior, ids::ChainLease lease, bool settling,
                     std::vector<OpenEpisode>& out) {
  namespace pr = model::stream::prior;
  if (const auto* confirming = std::get_if<pr::Confirming>(&prior)) {
    out.push_back({confirming->episode, lease, settling});
  } else if (const auto* resuming = std::get_if<pr::Resuming>(&prior)) {
    out.push_back({resuming->episode, lease, settling});
  } else if (const auto* secure = std::get_if<pr::SecureResuming>(&prior); secure && secure->episode) {
    out.push_back({*secure->episode, lease, settling});
  }
}

std::vector<OpenEpisode> open_episodes(const HostState& state) {
  std::vector<OpenEpisode> open;
  for (const auto& [sid, row] : state.streams) {
    if (const auto* p = as<ph::ConfirmingRetarget>(row)) open.push_back({p->episode, p->lease, false});
    if (const auto* p = as<ph::PrimaryConfirming>(row)) open.push_back({p->episode, p->lease, false});
    if (const auto* p = as<ph::Resuming>(row)) open.push_back({p->episode, p->lease, false});
    if (const auto* p = as<ph::SecureResuming>(row); p && p->episode) open.push_back({*p->episode, p->lease, false});
    if (const auto* p = as<ph::PendingSwap>(row)) carried_episode(p->prior, p->lease, false, open);
    if (const auto* p = as<ph::SettlingSwap>(row)) carried_episode(p->prior, p->lease, true, open);
  }
  return open;
}

std::optional<IngressFence> fence_of(Snapshot snapshot, ids::SessionId session) {
  for (const auto& [id, fence] : snapshot->ingress_fences) {
    if (id == session) return fence;
  }
  return std::nullopt;
}

// A list sorted by a key, borrowed when the runtime already gave it in
// that order (it copies from ordered maps), copied and sorted otherwise.
template <typename T, typename Less>
class Sorted {
 public:
  Sorted(const std::vector<T>& given, Less less) : view_(&given) {
    if (std::is_sorted(given.begin(), given.end(), less)) return;
    copy_ = given;
    std::stable_sort(copy_.begin(), copy_.end(), less);
    view_ = &copy_;
  }
  const std::vector<T>& get() const noexcept { return *view_; }

 private:
  std::vector<T> copy_;
  const std::vector<T>* view_;
};

struct ByFirst {
  template <typename P>
  bool operator()(const P& a, const P& b) const {
    return a.first < b.first;
  }
};

// Each session's first fence entry, in session order.
std::vector<std::pair<ids::SessionId, IngressFence>> first_fences(Snapshot snapshot) {
  const Sorted sorted(snapshot->ingress_fences, ByFirst{});
  std::vector<std::pair<ids::SessionId, IngressFence>> fences;
  fences.reserve(sorted.get().size());
  for (const auto& entry : sorted.get()) {
    if (fences.empty() || fences.back().first != entry.first) fences.push_back(entry);
  }
  return fences;
}

std::optional<IngressFence> find_fence(const std::vector<std::pair<ids::SessionId, IngressFence>>& fences,
                                       ids::SessionId session) {
  const auto found = std::lower_bound(fences.begin(), fences.end(), session,
                                      [](const auto& entry, ids::SessionId id) { return entry.first < id; });
  if (found == fences.end() || found->first != session) return std::nullopt;
  return found->second;
}

bool has_task(Snapshot snapshot, ids::SessionTaskLease task) {
  return std::find(snapshot->task_leases.begin(), snapshot->task_leases.end(), task) != snapshot->task_leases.end();
}

// The reply book's classes of the commands whose owners carry an operation.
constexpr auto kAddOrRemoveClass = static_cast<std::uint8_t>(command::ReplyClass::AddOrRemove);
constexpr auto kSwapOrFocusClass = static_cast<std::uint8_t>(command::ReplyClass::SwapOrFocus);
constexpr auto kSubscriptionClass = static_cast<std::uint8_t>(command::ReplyClass::SubscriptionOrCapture);

}  // namespace

// ---- enumerations -------------------------------------------------------------------------

std::vector<ids::OperationToken> state_operations(const HostState& state) {
  std::vector<ids::OperationToken> ops;
  for (const auto& [sid, row] : state.streams) {
    if (const auto* p = as<ph::PendingStart>(row)) {
      ops.push_back(p->operation);
      if (p->queued) ops.push_back(p->queued->operation);
      continue;
    }
    visit_phase(row, [&ops](const auto& phase) {
      using P = std::decay_t<decltype(phase)>;
      if constexpr (std::is_same_v<P, ph::CancellingStart> || std::is_same_v<P, ph::PendingSwap> ||
                    std::is_same_v<P, ph::SettlingSwap> || std::is_same_v<P, ph::ConfirmingRetarget> ||
                    std::is_same_v<P, ph::RetryingSwap> || std::is_same_v<P, ph::SettlingRetry> ||
                    std::is_same_v<P, ph::PrimaryConfirming> || std::is_same_v<P, ph::PrimaryStarting>) {
        ops.push_back(phase.operation);
      }
    });
  }
  if (state.control.is_transferring() && state.control.transfer) ops.push_back(*state.control.transfer);
  for (const auto& [op, pending] : state.catalog_operations) ops.push_back(op);
  return ops;
}

std::vector<OwnedDeadline> state_deadlines(const HostState& state) {
  std::vector<OwnedDeadline> deadlines;
  if (state.control.is_transferring()) {
    deadlines.push_back({effect::owner::ControlTransfer{state.control.transfer.value_or(ids::OperationToken{0}),
                                                        state.control.authority_epoch},
                         state.control.deadline, "control transfer timeout"});
  }
  for (const auto& [session, record] : state.sessions) {
    if (record.pending_subscription) {
      deadlines.push_back({effect::owner::Subscription{session, record.pending_subscription->generation},
                           record.pending_subscription->deadline, "subscription deadline"});
    }
  }
  for (const auto& [sid, row] : state.streams) {
    const effect::DeadlineOwner confirm = effect::owner::RetargetConfirm{sid, row.generation};
    auto carried = [&](const model::stream::CarriedPrior& prior) {
      if (const auto* c = std::get_if<model::stream::prior::Confirming>(&prior)) {
        deadlines.push_back({confirm, c->deadline, "carried confirm deadline"});
      }
    };
    if (const auto* p = as<ph::PendingSwap>(row)) carried(p->prior);
    if (const auto* p = as<ph::SettlingSwap>(row)) carried(p->prior);
    if (const auto* p = as<ph::ConfirmingRetarget>(row))
      deadlines.push_back({confirm, p->deadline, "direct confirm deadline"});
    auto waiters = [&](const model::stream::RemoveWaiters& w, std::optional<ids::EffectId> effect) {
      for (const auto& [key, deadline] : w.bounds()) {
        // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): a structured binding captured by reference is set
        deadlines.push_back({effect::owner::RemoveBound{sid, row.generation, effect.value_or(ids::EffectId{0})},
                             deadline, "Remove waiter deadline"});
      }
    };
    if (const auto* p = as<ph::StoppingClaimed>(row)) waiters(p->waiters, p->stop_effect);
    if (const auto* p = as<ph::StoppingReleased>(row)) waiters(p->waiters, p->stop_effect);
  }
  return deadlines;
}

namespace {

// The aimable routes in stream order (see recompute_aimable).
std::vector<std::pair<ids::StreamId, ids::Generation>> aimable_routes(const HostState& state) {
  std::vector<std::pair<ids::StreamId, ids::Generation>> candidates;
  for (const auto& [sid, row] : state.streams) {
    if (as<ph::Active>(row) != nullptr || as<ph::PendingSwap>(row) != nullptr)
      candidates.emplace_back(sid, row.generation);
  }
  const ids::StreamId primary{0};
  auto without_primary = [&candidates, primary] {
    if (!candidates.empty() && candidates.front().first == primary) candidates.erase(candidates.begin());
  };
  if (state.control.is_stable() && state.primary_capture_enabled && !state.secure_desktop_active) {
    const auto controller =
        state.control.controller ? state.sessions.find(*state.control.controller) : state.sessions.end();
    bool everything = controller == state.sessions.end();
    if (!everything) {
      const auto& mode = controller->second.subscription;
      everything =
          mode.kind == model::session::SubscriptionMode::Kind::All ||
          (mode.kind == model::session::SubscriptionMode::Kind::Explicit &&
           std::find(mode.explicit_sids.begin(), mode.explicit_sids.end(), primary) != mode.explicit_sids.end());
    }
    if (!everything) without_primary();
    return candidates;
  }
  if (state.secure_desktop_active) {
    if (!candidates.empty() && candidates.front().first == primary)
      candidates.resize(1);
    else
      candidates.clear();
  }
  return candidates;
}

template <typename A, typename B>
bool same_routes(const A& a, const B& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; });
}

}  // namespace

std::map<ids::StreamId, ids::Generation> recompute_aimable(const HostState& state) {
  const auto routes = aimable_routes(state);
  return {routes.begin(), routes.end()};
}

// ---- 01-09 --------------------------------------------------------------------------------

Finding check_01_identity_monotonicity(const HostState& state, Snapshot) {
  constexpr std::string_view kCheck = "check_01_identity_monotonicity";
  for (const auto& [sid, row] : state.streams) {
    if (sid.value() != 0 && sid >= state.next_stream_id.peek()) {
      return violation(1, kCheck, "stream id at or above the allocator");
    }
  }
  for (const auto op : state_operations(state)) {
    if (op >= state.next_operation.peek()) return violation(1, kCheck, "an owned operation at or above the allocator");
  }
  for (const auto& owned : state_deadlines(state)) {
    if (owned.deadline >= state.next_deadline_id.peek()) {
      return violation(1, kCheck, "deadline id at or above the allocator");
    }
  }
  if (state.control.authority_epoch >= state.next_authority_epoch.peek()) {
    return violation(1, kCheck, "authority epoch at or above the allocator");
  }
  if (state.workspace_revision >= state.next_workspace_revision.peek()) {
    return violation(1, kCheck, "workspace revision at or above the allocator");
  }
  if (state.bootstrap_attempt && *state.bootstrap_attempt > state.demand_revision) {
    return violation(1, kCheck, "attempted demand revision above the watermark");
  }
  return std::nullopt;
}

Finding check_02_source_exclusivity(const HostState& state, Snapshot) {
  std::vector<model::stream::SourceSel> held;
  held.reserve(state.streams.size() * 2);
  auto claim = [&](const model::stream::SourceClaim& c) {
    if (c.sel) held.push_back(*c.sel);
  };
  auto optional_claim = [&](const std::optional<model::stream::SourceClaim>& c) {
    if (c) claim(*c);
  };
  for (const auto& [sid, row] : state.streams) {
    if (const auto* p = as<ph::PendingStart>(row)) {
      claim(p->claim);
      if (p->queued) optional_claim(p->queued->target);
    } else if (const auto* p = as<ph::CancellingStart>(row)) {
      claim(p->claim);
    } else if (const auto* p = as<ph::PendingSwap>(row)) {
      claim(p->current);
      optional_claim(p->target);
    } else if (const auto* p = as<ph::SettlingSwap>(row)) {
      claim(p->current);
      optional_claim(p->target);
    } else if (const auto* p = as<ph::StoppingClaimed>(row)) {
      claim(p->claim);
      optional_claim(p->requested);
      if (p->selection) claim(p->selection->claim);
    } else if (const auto* p = as<ph::ConfirmingRetarget>(row)) {
      claim(p->claim);
    } else if (const auto* p = as<ph::PrimaryConfirming>(row)) {
      claim(p->claim);
      if (p->selection) claim(p->selection->claim);
    } else if (const auto* p = as<ph::Active>(row)) {
      claim(p->claim);
    } else if (const auto* p = as<ph::Paused>(row)) {
      claim(p->claim);
    } else if (const auto* p = as<ph::Resuming>(row)) {
      claim(p->claim);
    } else if (const auto* p = as<ph::SecureResuming>(row)) {
      claim(p->claim);
    } else if (const auto* p = as<ph::RetryingSwap>(row)) {
      claim(p->target);
    } else if (const auto* p = as<ph::SettlingRetry>(row)) {
      claim(p->target);
    } else if (const auto* p = as<ph::PrimaryDetached>(row)) {
      claim(p->desired);
    } else if (const auto* p = as<ph::PrimaryStarting>(row)) {
      claim(p->claim);
      if (p->selection) claim(p->selection->claim);
    }
  }
  if (dup(std::move(held)))
    return violation(2, "check_02_source_exclusivity", "one source held by two custody positions");
  return std::nullopt;
}

Finding check_03_capacity_custody(const HostState& state, Snapshot) {
  constexpr std::string_view kCheck = "check_03_capacity_custody";
  if (!state.streams.contains(ids::StreamId{0})) return violation(3, kCheck, "sid 0 absent");
  std::uint32_t primary_charges = 0;
  std::uint32_t secondary_permits = 0;
  for (const auto& [sid, row] : state.streams) {
    const bool primary = sid.value() == 0;
    if (primary && row.owner) return violation(3, kCheck, "sid 0 not host-owned");
    if (!primary && !row.owner) return violation(3, kCheck, "secondary not session-owned");
    const bool permit_direct = as<ph::ConfirmingRetarget>(row) != nullptr || as<ph::FailedHeld>(row) != nullptr ||
                               as<ph::RetryingSwap>(row) != nullptr || as<ph::SettlingRetry>(row) != nullptr;
    if (permit_direct) {
      if (primary) return violation(3, kCheck, "primary in a permit-direct phase");
      ++secondary_permits;
      continue;
    }
    bool secondary_mark = false;
    visit_phase(row, [&secondary_mark](const auto& phase) {
      if constexpr (requires { phase.secondary; }) secondary_mark = phase.secondary;
    });
    if (primary && secondary_mark) return violation(3, kCheck, "sid 0 carrying a secondary permit");
    if (!primary && !secondary_mark) return violation(3, kCheck, "secondary carrying the Primary charge");
    if (secondary_mark) {
      ++secondary_permits;
    } else {
      ++primary_charges;
    }
  }
  if (primary_charges != 1) return violation(3, kCheck, "the unique Primary charge is not exactly one");
  if (secondary_permits != state.secondary_in_use) {
    return violation(3, kCheck, "secondary units not conserved (permits + free != cap)");
  }
  return std::nullopt;
}

Finding check_04_effect_lease_readiness_custody(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_04_effect_lease_readiness_custody";
  std::vector<ids::ChainLease> leases;
  std::vector<ids::ChainLease> latched_positions;  // every position but a terminal hold
  for (const auto& [sid, row] : state.streams) {
    bool terminal = false;
    if (auto lease = held_lease(row, &terminal)) {
      leases.push_back(*lease);
      if (!terminal) latched_positions.push_back(*lease);
    }
  }
  if (dup(leases)) return violation(4, kCheck, "one lease in two chain-holding positions");
  const auto open = open_episodes(state);
  std::vector<ids::ReadinessEpisodeId> episodes;
  episodes.reserve(open.size());
  for (const auto& e : open) episodes.push_back(e.episode);
  if (dup(episodes)) return violation(4, kCheck, "one episode open in two state positions");
  if (snapshot == nullptr) return std::nullopt;

  std::vector<std::pair<ids::ChainLease, const ChainLatch*>> latches;
  latches.reserve(snapshot->chain_latches.size());
  for (const auto& latch : snapshot->chain_latches) latches.emplace_back(latch.lease, &latch);
  std::sort(latches.begin(), latches.end());
  auto latch_of = [&latches](ids::ChainLease lease) {
    const auto found = std::lower_bound(latches.begin(), latches.end(), lease,
                                        [](const auto& entry, ids::ChainLease l) { return entry.first < l; });
    return found != latches.end() && found->first == lease ? found : latches.end();
  };
  if (std::adjacent_find(latches.begin(), latches.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }) != latches.end()) {
    return violation(4, kCheck, "two latches for one chain source");
  }
  for (const auto lease : latched_positions) {
    if (latch_of(lease) == latches.end()) return violation(4, kCheck, "a held lease without its registered source");
  }
  for (const auto& e : open) {
    const auto latch = latch_of(e.lease);
    if (latch == latches.end()) return violation(4, kCheck, "an open episode without its latch");
    const auto count = std::count(latch->second->armed.begin(), latch->second->armed.end(), e.episode) +
                       std::count(latch->second->held.begin(), latch->second->held.end(), e.episode);
    if (count > 1) return violation(4, kCheck, "one episode on two latch positions");
    if (count == 0) {
      for (const auto& other : snapshot->chain_latches) {
        if (std::count(other.armed.begin(), other.armed.end(), e.episode) +
                std::count(other.held.begin(), other.held.end(), e.episode) >
            0) {
          return violation(4, kCheck, "an episode latched under the wrong lease");
        }
      }
      if (!e.settling && !latch->second->unreduced_terminal) {
        return violation(4, kCheck, "an open episode without its latch");
      }
    }
  }
  for (const auto& latch : snapshot->chain_latches) {
    if (snapshot->retiring_leases.contains(latch.lease)) continue;
    for (const auto episode : latch.armed) {
      const bool state_owned =
          std::any_of(open.begin(), open.end(), [&](const OpenEpisode& e) { return e.episode == episode; });
      if (!state_owned && !snapshot->runtime_owned_episodes.contains({latch.lease, episode})) {
        return violation(4, kCheck, "a latched episode without a state owner");
      }
    }
  }
  using Sources = std::vector<std::pair<ids::NotificationSourceId, CapturedSource>>;

  auto find_source = [](const Sources& sources, ids::NotificationSourceId source) {
    const auto found = std::lower_bound(sources.begin(), sources.end(), source,
                                        [](const auto& entry, ids::NotificationSourceId s) { return entry.first < s; });
    return found != sources.end() && found->first == source ? found : sources.end();
  };
  const Sorted sorted_mailboxes(snapshot->runtime_mailboxes, ByFirst{});
  const Sorted sorted_supervised(snapshot->supervisor_sources, ByFirst{});
  const Sources& mailboxes = sorted_mailboxes.get();
  const Sources& supervised = sorted_supervised.get();
  for (const auto& [source, identity] : snapshot->supervisor_sources) {
    const auto mailbox = find_source(mailboxes, source);
    if (mailbox == mailboxes.end()) return violation(4, kCheck, "a supervisor source with no runtime mailbox");
    if (!(mailbox->second == identity)) return violation(4, kCheck, "one source with two identities");
  }
  for (const auto& [source, identity] : snapshot->runtime_mailboxes) {
    if (identity.kind == 0 && find_source(supervised, source) == supervised.end()) {
      return violation(4, kCheck, "a runtime chain mailbox with no supervisor record");
    }
  }
  for (const auto& latch : snapshot->chain_latches) {
    if (snapshot->retiring_leases.contains(latch.lease)) continue;
    if (std::find(leases.begin(), leases.end(), latch.lease) == leases.end()) {
      return violation(4, kCheck, "a registered source without its owner");
    }
  }
  std::vector<ids::EffectId> effects;
  effects.reserve(snapshot->effect_records.size());
  for (const auto& record : snapshot->effect_records) effects.push_back(record.effect);
  if (dup(effects)) return violation(4, kCheck, "one effect id registered twice");
  for (const auto& record : snapshot->effect_records) {
    if (!record.binding_kept) return violation(4, kCheck, "a ready result lost its original match binding");
  }
  std::size_t parked = 0;
  for (const auto& [id, session] : state.sessions) {
    if (session.dirty_delivery && session.dirty_delivery->slot) ++parked;
  }
  if (parked + snapshot->effect_records.size() + snapshot->result_cells_free + snapshot->optional_held_with_cell +
          snapshot->lifecycle_held_with_cell !=
      model::resources::EffectBudget::kResultCells) {
    return violation(4, kCheck, "result cells not conserved");
  }
  return std::nullopt;
}

Finding check_05_terminating_isolation(const HostState& state, Snapshot snapshot) {
  if (snapshot == nullptr) return std::nullopt;
  for (const auto& [session, record] : state.sessions) {
    if (!record.is_terminating()) continue;
    if (!has_task(snapshot, record.task)) {
      return violation(5, "check_05_terminating_isolation", "terminating session lost its task lease");
    }
    if (fence_of(snapshot, session) != IngressFence::Revoked) {
      return violation(5, "check_05_terminating_isolation", "terminating session without a Revoked fence");
    }
  }
  return std::nullopt;
}

Finding check_06_operation_gate(const HostState& state, Snapshot) {
  if (dup(state_operations(state))) {
    return violation(6, "check_06_operation_gate", "one operation token owned by two transactions");
  }
  return std::nullopt;
}

Finding check_07_workspace_projection(const HostState& state, Snapshot) {
  for (const auto& [sid, row] : state.streams) {
    // A primary attempt with nothing shown yet advertises no row.
    const bool attempt = as<ph::PrimaryStarting>(row) != nullptr || as<ph::PrimaryConfirming>(row) != nullptr ||
                         as<ph::PrimaryDetached>(row) != nullptr;
    if (attempt) continue;
    if (row.label.empty()) {
      return violation(7, "check_07_workspace_projection", "an advertised row without its committed label");
    }
  }
  return std::nullopt;
}

namespace {

// Whether a session's lanes, in stream order, are exactly the target.
bool lanes_match(const model::session::SessionRecord& record, const TargetLanes& target) {
  if (record.lanes.size() != target.size()) return false;
  auto wanted = target.begin();
  for (const auto& [sid, lane] : record.lanes) {
    if (wanted->first != sid || wanted->second != lane.generation) return false;
    ++wanted;
  }
  return true;
}

}  // namespace

Finding check_08_subscription_function(const HostState& state, Snapshot snapshot) {
  const auto* targets = snapshot != nullptr && snapshot->effective_targets ? &*snapshot->effective_targets : nullptr;
  const TargetLanes no_target;
  // Both maps are in session order: one walk over each.
  auto target_at = targets != nullptr ? targets->begin() : decltype(targets->begin()){};
  for (const auto& [session, record] : state.sessions) {
    // Idle: no delivery change waits to be dispatched or is on its way.
    if (targets != nullptr && record.is_live() && !record.dirty_delivery && !record.in_flight_reconcile) {
      while (target_at != targets->end() && target_at->first < session) ++target_at;
      const bool found = target_at != targets->end() && target_at->first == session;
      if (!lanes_match(record, found ? target_at->second : no_target)) {
        return violation(8, "check_08_subscription_function", "idle Live delivery differs from its effective target");
      }
    }
    if (record.wire_multistream_latched) continue;
    if (record.lanes.size() > 1) {
      return violation(8, "check_08_subscription_function", "multiple lanes without the multistream latch");
    }
    if (record.lanes.size() == 1 && record.lanes.begin()->first.value() != 0) {
      return violation(8, "check_08_subscription_function", "secondary lane without the multistream latch");
    }
  }
  return std::nullopt;
}

Finding check_09_egress_admission(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_09_egress_admission";
  if (snapshot == nullptr) return std::nullopt;
  std::set<LaneTuple> cursor;
  for (const auto& [session, record] : state.sessions) {
    for (const auto& [sid, lane] : record.lanes) cursor.emplace(session, sid, lane.generation, lane.lane_epoch);
  }
  const std::set<LaneTuple> applied(snapshot->applied_lanes.begin(), snapshot->applied_lanes.end());
  for (const auto& lane : cursor) {
    if (!applied.contains(lane)) return violation(9, kCheck, "a cursor lane the runtime never applied");
  }
  for (const auto& lane : applied) {
    if (!cursor.contains(lane)) return violation(9, kCheck, "a runtime-applied lane missing from the cursor");
  }
  if (dup(snapshot->lane_grants)) return violation(9, kCheck, "one grant issued twice");
  for (const auto* lanes : {&snapshot->lane_grants, &snapshot->provisional_lanes, &snapshot->withdrawn_provisionals}) {
    for (const auto& lane : *lanes) {
      if (snapshot->retired_lane_epochs.contains(std::get<3>(lane))) {
        return violation(9, kCheck, "a retired lane epoch reused");
      }
    }
  }
  auto carried = [&](const LaneTuple& lane) {
    return std::any_of(
        snapshot->inflight_reconciles.begin(), snapshot->inflight_reconciles.end(), [&](const InflightReconcile& r) {
          return r.session == std::get<0>(lane) &&
                 std::find(r.lanes.begin(), r.lanes.end(),
                           std::make_tuple(std::get<1>(lane), std::get<2>(lane), std::get<3>(lane))) != r.lanes.end();
        });
  };
  const std::set<LaneTuple> granted(snapshot->lane_grants.begin(), snapshot->lane_grants.end());
  for (const auto& lane : granted) {
    if (!applied.contains(lane) && !carried(lane)) {
      return violation(9, kCheck, "a stale grant naming no current lane or provisional");
    }
  }
  if (!snapshot->halting) {
    for (const auto& lane : snapshot->provisional_lanes) {
      if (!carried(lane)) return violation(9, kCheck, "a provisional epoch no reconcile carries");
    }
    for (const auto& lane : snapshot->withdrawn_provisionals) {
      if (!carried(lane)) return violation(9, kCheck, "a withdrawn provisional epoch no reconcile carries");
    }
  }
  return std::nullopt;
}

// ---- 10-19 --------------------------------------------------------------------------------

Finding check_10_fence_ordering(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_10_fence_ordering";
  const auto& cached = state.input_fence;
  if (snapshot != nullptr) {
    const auto& committed = snapshot->committed_input_projection;
    if (!cached) {
      if (committed) return violation(10, kCheck, "cached input projection was never committed");
      if (!state.sessions.empty()) return violation(10, kCheck, "input projection absent after admission");
      return std::nullopt;
    }
    if (!committed || committed->controller != cached->controller || committed->epoch != cached->authority_epoch ||
        !same_routes(committed->aimable, cached->aimable)) {
      return violation(10, kCheck, "cached input projection was never committed");
    }
    if (snapshot->halting) {
      if (cached->controller || !cached->aimable.empty()) {
        return violation(10, kCheck, "a halted runtime's cache is not the terminal form");
      }
      return std::nullopt;
    }
  } else if (!cached) {
    if (!state.sessions.empty()) return violation(10, kCheck, "input projection absent after admission");
    return std::nullopt;
  }
  const auto recomputed = aimable_routes(state);
  if (!state.control.is_transferring()) {
    if (cached->authority_epoch != state.control.authority_epoch) {
      return violation(10, kCheck, "cached fence epoch behind the authority");
    }
    const std::optional<ids::SessionId> holder = state.control.is_stable() ? state.control.controller : std::nullopt;
    if (cached->controller != holder) return violation(10, kCheck, "cached fence controller disagrees");
    if (!same_routes(cached->aimable, recomputed)) {
      return violation(10, kCheck, "cached admissible set diverges from the recompute");
    }
    return std::nullopt;
  }
  if (cached->authority_epoch > state.control.authority_epoch) {
    return violation(10, kCheck, "cached fence epoch ahead of the authority");
  }
  for (const auto& [sid, generation] : cached->aimable) {
    const auto found = std::lower_bound(recomputed.begin(), recomputed.end(), sid,
                                        [](const auto& entry, ids::StreamId s) { return entry.first < s; });
    if (found == recomputed.end() || found->first != sid || found->second != generation) {
      return violation(10, kCheck, "a non-admissible route still cached mid-transfer");
    }
  }
  return std::nullopt;
}

Finding check_11_controller_liveness(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_11_controller_liveness";
  const auto& control = state.control;
  if (control.is_vacant()) return std::nullopt;
  if (control.is_stable()) {
    const auto found = control.controller ? state.sessions.find(*control.controller) : state.sessions.end();
    if (found == state.sessions.end() || !found->second.is_live() || !found->second.visible) {
      return violation(11, kCheck, "stable controller not live and visible");
    }
    return std::nullopt;
  }
  if (!control.desired) return std::nullopt;
  const auto found = state.sessions.find(*control.desired);
  if (found != state.sessions.end() && found->second.visible && found->second.is_live()) return std::nullopt;
  if (found != state.sessions.end() && found->second.visible && found->second.phase == SessionPhase::Activating) {
    if (snapshot == nullptr) return std::nullopt;
    if (fence_of(snapshot, found->first) != IngressFence::Pending) {
      return violation(11, kCheck, "activating desired controller without its Pending fence");
    }
    if (!has_task(snapshot, found->second.task)) {
      return violation(11, kCheck, "activating desired controller without its registered task");
    }
    const auto* grant = std::get_if<model::host::GrantStage>(&control.stage);
    if (grant != nullptr && snapshot->admission_grant_bindings) {
      const auto& record = found->second;
      const auto bound = [&](const AdmissionGrantBinding& b) {
        return b.session == found->first && b.incarnation == record.incarnation && b.task == record.task &&
               control.transfer && b.transfer == std::pair(*control.transfer, control.authority_epoch) &&
               b.grant == std::pair(grant->effect, grant->revision);
      };
      const auto& bindings = *snapshot->admission_grant_bindings;
      if (std::none_of(bindings.begin(), bindings.end(), bound)) {
        return violation(11, kCheck, "activating desired controller without its admission grant binding");
      }
    }
    return std::nullopt;
  }
  return violation(11, kCheck, "desired controller not live and visible");
}

Finding check_12_transfer_agreement(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_12_transfer_agreement";
  const auto& control = state.control;
  if (!control.is_transferring()) return std::nullopt;
  if (const auto* grant = std::get_if<model::host::GrantStage>(&control.stage)) {
    if (grant->epoch > control.authority_epoch)
      return violation(12, kCheck, "grant snapshot epoch ahead of the transfer");
    if (grant->epoch == control.authority_epoch && control.desired != grant->controller) {
      return violation(12, kCheck, "current-epoch grant naming a controller other than the desired");
    }
  }
  if (snapshot == nullptr) return std::nullopt;
  const bool timed = std::any_of(snapshot->timers.begin(), snapshot->timers.end(),
                                 [&](const auto& timer) { return timer.first == control.deadline; });
  const bool staged = !std::holds_alternative<std::monostate>(control.stage) || control.desired.has_value();
  if (staged && !timed) return violation(12, kCheck, "a destination or grant stage without its live renewed timer");
  if (!staged && !timed && !snapshot->elapsed_deadlines.contains(control.deadline)) {
    return violation(12, kCheck, "transfer timeout without a supervised timer");
  }
  return std::nullopt;
}

Finding check_13_feedback_binding(const HostState& state, Snapshot snapshot) {
  const auto fences =
      snapshot != nullptr ? first_fences(snapshot) : std::vector<std::pair<ids::SessionId, IngressFence>>{};
  for (const auto& [session, record] : state.sessions) {
    if (!record.focus) continue;
    if (!state.streams.contains(*record.focus)) {
      return violation(13, "check_13_feedback_binding", "focus names an absent row");
    }
    if (snapshot == nullptr || !record.is_live()) continue;
    const auto fence = find_fence(fences, session);
    if (fence != IngressFence::Open && !(snapshot->halting && fence == IngressFence::Revoked)) {
      return violation(13, "check_13_feedback_binding", "a live focused session without an Open fence");
    }
  }
  return std::nullopt;
}

Finding check_14_deadline_ownership(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_14_deadline_ownership";
  const auto owned = state_deadlines(state);
  std::vector<ids::DeadlineId> ids;
  ids.reserve(owned.size());
  for (const auto& d : owned) ids.push_back(d.deadline);
  if (dup(ids)) return violation(14, kCheck, "one deadline stored by two owners");
  if (snapshot == nullptr) return std::nullopt;
  for (const auto& d : owned) {
    std::size_t timers = 0;
    const effect::DeadlineOwner* owner = nullptr;
    for (const auto& [id, timer_owner] : snapshot->timers) {
      if (id == d.deadline) {
        ++timers;
        owner = &timer_owner;
      }
    }
    if (timers > 1) return violation(14, kCheck, "one deadline with two supervised timers");
    if (timers == 1 && !(*owner == d.owner)) return violation(14, kCheck, "a supervised timer with the wrong owner");
    if (timers == 0) {
      const bool fired_transfer = std::holds_alternative<effect::owner::ControlTransfer>(d.owner) &&
                                  !state.control.desired &&
                                  std::holds_alternative<std::monostate>(state.control.stage) &&
                                  snapshot->elapsed_deadlines.contains(d.deadline);
      if (!fired_transfer) return violation(14, kCheck, "a stored deadline without its timer");
    }
  }
  std::vector<ids::DeadlineId> stored = ids;
  std::sort(stored.begin(), stored.end());
  for (const auto& [id, owner] : snapshot->timers) {
    if (!std::binary_search(stored.begin(), stored.end(), id) && !snapshot->releasing_deadlines.contains(id)) {
      return violation(14, kCheck, "an orphan supervised timer");
    }
  }
  return std::nullopt;
}

Finding check_15_stop_completeness(const HostState& state, Snapshot) {
  for (const auto& [sid, row] : state.streams) {
    std::size_t waiters = 0;
    if (const auto* p = as<ph::StoppingClaimed>(row)) waiters = p->waiters.size();
    if (const auto* p = as<ph::StoppingReleased>(row)) waiters = p->waiters.size();
    if (waiters > model::stream::RemoveWaiters::kCapacity) {
      return violation(15, "check_15_stop_completeness", "stop waiters exceed the pre-reserved bound");
    }
  }
  return std::nullopt;
}

Finding check_16_no_unrequested_capture(const HostState& state, Snapshot) {
  const auto primary = state.streams.find(ids::StreamId{0});
  if (primary != state.streams.end() && as<ph::PrimaryStarting>(primary->second) != nullptr &&
      state.bootstrap_attempt && *state.bootstrap_attempt > state.demand_revision) {
    return violation(16, "check_16_no_unrequested_capture", "a primary attempt above the demand watermark");
  }
  return std::nullopt;
}

Finding check_17_session_custody(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_17_session_custody";
  // One walk over the session records; the rules below read this copy.
  struct Facts {
    ids::SessionId session;
    ids::SessionTaskLease task;
    SessionPhase phase;
  };
  std::vector<Facts> facts;
  facts.reserve(state.sessions.size());
  std::vector<ids::SessionTaskLease> tasks;
  tasks.reserve(state.sessions.size());
  for (const auto& [session, record] : state.sessions) {
    facts.push_back({session, record.task, record.phase});
    tasks.push_back(record.task);
  }
  std::sort(tasks.begin(), tasks.end());
  if (std::adjacent_find(tasks.begin(), tasks.end()) != tasks.end()) {
    return violation(17, kCheck, "one task lease owned by two records");
  }
  if (snapshot == nullptr) return std::nullopt;
  if (facts.size() + snapshot->session_slots_free + snapshot->session_slots_held != 64) {
    return violation(17, kCheck, "session slots not conserved");
  }
  const Sorted sorted_tasks(snapshot->task_leases, std::less<>{});
  const auto& registered = sorted_tasks.get();
  const auto fences = first_fences(snapshot);
  auto fence_at = fences.begin();
  for (const auto& fact : facts) {  // in session order
    const auto [from, to] = std::equal_range(registered.begin(), registered.end(), fact.task);
    if (to - from != 1) return violation(17, kCheck, "a record without exactly one registered task");
    while (fence_at != fences.end() && fence_at->first < fact.session) ++fence_at;
    const std::optional<IngressFence> fence =
        fence_at != fences.end() && fence_at->first == fact.session ? std::optional(fence_at->second) : std::nullopt;
    const IngressFence expected = fact.phase == SessionPhase::Activating ? IngressFence::Pending
                                  : fact.phase == SessionPhase::Live     ? IngressFence::Open
                                                                         : IngressFence::Revoked;
    const bool revoked_ok =
        fence == IngressFence::Revoked && (snapshot->revoked_sessions.contains(fact.session) || snapshot->halting);
    if (fence != expected && !revoked_ok)
      return violation(17, kCheck, "ingress fence disagrees with the session phase");
  }
  auto reserved = [&](auto match) {
    return std::any_of(snapshot->reserved_admissions.begin(), snapshot->reserved_admissions.end(), match);
  };
  for (const auto task : registered) {
    if (!std::binary_search(tasks.begin(), tasks.end(), task) &&
        !reserved([&](const auto& admission) { return admission.second == task; })) {
      return violation(17, kCheck, "a registered task without its record");
    }
  }
  auto fact = facts.begin();  // both in session order
  for (const auto& [session, fence] : fences) {
    while (fact != facts.end() && fact->session < session) ++fact;
    const bool has_record = fact != facts.end() && fact->session == session;
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): a structured binding captured by reference is set
    if (!has_record && !reserved([&](const auto& admission) { return admission.first == session; })) {
      return violation(17, kCheck, "an ingress fence without its session");
    }
  }
  if (snapshot->admission_grant_bindings) {
    for (const auto& binding : *snapshot->admission_grant_bindings) {
      const auto found = state.sessions.find(binding.session);
      if (found == state.sessions.end() || found->second.phase != SessionPhase::Activating) {
        return violation(17, kCheck, "an admission grant binding outside its window");
      }
    }
  }
  return std::nullopt;
}

Finding check_18_baseline_conservation(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_18_baseline_conservation";
  std::size_t parked = 0;
  for (const auto& [session, record] : state.sessions) {
    if (!record.dirty_delivery || !record.dirty_delivery->slot) continue;
    if (record.dirty_delivery->slot->effect_class == model::resources::EffectClass::Lifecycle) {
      return violation(18, kCheck, "parked dirty custody owns a lifecycle permit");
    }
    ++parked;
  }
  if (snapshot == nullptr) return std::nullopt;
  std::size_t optional_records = 0;
  std::size_t lifecycle_records = 0;
  for (const auto& record : snapshot->effect_records) (record.optional ? optional_records : lifecycle_records)++;
  if (parked + optional_records + snapshot->optional_free + snapshot->optional_held_with_cell +
          snapshot->optional_held_without_cell !=
      model::resources::EffectBudget::kOptionalSlots) {
    return violation(18, kCheck, "optional slots not conserved");
  }
  if (lifecycle_records + snapshot->lifecycle_free + snapshot->lifecycle_held_with_cell +
          snapshot->lifecycle_held_without_cell !=
      model::resources::EffectBudget::kLifecycleSlots) {
    return violation(18, kCheck, "lifecycle slots not conserved");
  }
  return std::nullopt;
}

namespace {

// The six rules one turn's resolutions keep, by turn.
struct ResolutionTexts {
  std::string_view reply_unregistered;
  std::string_view reply_unpaired;
  std::string_view off_registration;
  std::string_view off_pairing;
  std::string_view receipt_unregistered;
  std::string_view receipt_off_acceptance;
};
constexpr ResolutionTexts kFatalTurn{
    "a FatalTurn reply without exactly one registration",     "a FatalTurn reply without its pairing",
    "a FatalTurn resolution diverging from its registration", "a FatalTurn resolution diverging from its pairing",
    "a FatalTurn receipt without exactly one registration",   "a FatalTurn receipt diverging from its acceptance"};
constexpr ResolutionTexts kServicingTurn{"a servicing-turn reply without exactly one registration",
                                         "a servicing-turn reply without its pairing",
                                         "a servicing-turn resolution diverging from its registration",
                                         "a servicing-turn resolution diverging from its pairing",
                                         "a servicing-turn receipt without exactly one registration",
                                         "a servicing-turn receipt diverging from its acceptance"};

// Whether an answer of this kind answers a reply registered with this class
// (3 and 4 are the reply book's host stop and admission classes).
bool answers_class(TurnResolution::Answer answer, std::uint8_t reply_class) {
  using Answer = TurnResolution::Answer;
  switch (answer) {
    case Answer::HostStop: return reply_class == 3;
    case Answer::Admission: return reply_class == 4;
    default: return reply_class <= kSubscriptionClass;
  }
}

template <typename PairingOf>
Finding check_turn_resolutions(const CustodyInvariantSnapshot& snapshot, const std::set<ids::ReplyTarget>& replies,
                               const std::set<ids::ReceiptTarget>& receipts, const PairingOf& pairing_of) {
  constexpr std::string_view kCheck = "check_19_outcome_custody";
  using Answer = TurnResolution::Answer;
  for (const auto& resolution : snapshot.turn_resolutions) {
    const ResolutionTexts& texts = resolution.fatal ? kFatalTurn : kServicingTurn;
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&resolution.target)) {
      if (!replies.contains(*reply)) return violation(19, kCheck, texts.reply_unregistered);
      const ReplyPairing* pairing = pairing_of(*reply);
      if (pairing == nullptr) return violation(19, kCheck, texts.reply_unpaired);
      if (pairing->reply_class && !answers_class(resolution.answer, *pairing->reply_class)) {
        return violation(19, kCheck, texts.off_registration);
      }
      if (resolution.op && pairing->op != resolution.op) return violation(19, kCheck, texts.off_pairing);
      continue;
    }
    const auto receipt = std::get<ids::ReceiptTarget>(resolution.target);
    if (!receipts.contains(receipt)) return violation(19, kCheck, texts.receipt_unregistered);
    const bool catalog = snapshot.catalog_receipts.contains(receipt);
    if ((resolution.answer == Answer::Catalog && !catalog) || (resolution.answer == Answer::Decided && catalog)) {
      return violation(19, kCheck, texts.receipt_off_acceptance);
    }
  }
  return std::nullopt;
}

}  // namespace

Finding check_19_outcome_custody(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_19_outcome_custody";
  std::vector<command::CommandOutcomeTarget> owned;
  std::size_t remove_waiters = 0;
  // Owners that carry an operation, with the reply they owe.
  struct OpOwner {
    ids::ReplyTarget reply;
    const ids::ClientOperationId* op;
    std::optional<ids::SessionId> session;
    std::optional<std::uint8_t> reply_class;  // the book's class of the command that owes it, when known
  };
  std::vector<OpOwner> op_owners;
  std::vector<ids::ReplyTarget> waiter_replies;
  auto owe = [&owned, &op_owners](const std::optional<model::stream::OwedOutcome>& outcome,
                                  std::optional<std::uint8_t> reply_class) {
    if (!outcome) return;
    owned.push_back(outcome->target);
    const auto* reply = std::get_if<ids::ReplyTarget>(&outcome->target);
    if (reply != nullptr && outcome->op) op_owners.push_back({*reply, &*outcome->op, std::nullopt, reply_class});
  };
  for (const auto& [op, pending] : state.catalog_operations) {
    if (pending.outcome) owned.push_back(*pending.outcome);
  }
  for (const auto& [sid, row] : state.streams) {
    visit_phase(row, [&](const auto& phase) {
      using Phase = std::decay_t<decltype(phase)>;
      // A start's outcome answers an AddStream, the rest a SwapStream.
      constexpr bool kAdds = std::is_same_v<Phase, ph::PendingStart> || std::is_same_v<Phase, ph::CancellingStart>;
      if constexpr (requires { phase.outcome; }) owe(phase.outcome, kAdds ? kAddOrRemoveClass : kSwapOrFocusClass);
      if constexpr (requires { phase.queued; }) {
        if (phase.queued) owe(phase.queued->outcome, kSwapOrFocusClass);
      }
      if constexpr (requires { phase.selection; }) {
        if (phase.selection) owe(phase.selection->receipt, std::nullopt);
      }
      if constexpr (requires { phase.waiters; }) {
        for (const auto& waiter : phase.waiters.waiters()) {
          owned.push_back(waiter.target);
          if (const auto* reply = std::get_if<ids::ReplyTarget>(&waiter.target)) waiter_replies.push_back(*reply);
          ++remove_waiters;
        }
      }
    });
  }
  for (const auto& [session, record] : state.sessions) {
    if (record.pending_subscription && record.pending_subscription->reply) {
      owned.push_back(*record.pending_subscription->reply);
      op_owners.push_back(
          {*record.pending_subscription->reply, &record.pending_subscription->op, session, kSubscriptionClass});
    }
    if (record.phase == SessionPhase::Activating && record.admission_reply) owned.push_back(*record.admission_reply);
  }
  if (dup(owned)) return violation(19, kCheck, "one outcome target in two owner positions");
  if (remove_waiters > 64) return violation(19, kCheck, "RemoveWaiters exceeds the global bound");
  if (snapshot == nullptr) return std::nullopt;
  if (snapshot->halt_transferred && !owned.empty()) {
    return violation(19, kCheck, "a state-owned outcome survived the halt transfer");
  }
  const std::set<command::CommandOutcomeTarget> state_owned(owned.begin(), owned.end());
  auto owners = [&](const command::CommandOutcomeTarget& target, bool runtime_owned) {
    return static_cast<int>(state_owned.contains(target)) + static_cast<int>(runtime_owned);
  };
  for (const auto target : snapshot->live_replies) {
    const int count = owners(target, snapshot->runtime_owned_replies.contains(target));
    if (count == 0) return violation(19, kCheck, "a live registration without its owner");
    if (count > 1) return violation(19, kCheck, "a live registration with two owners");
  }
  for (const auto target : snapshot->live_receipts) {
    const int count = owners(target, snapshot->runtime_owned_receipts.contains(target));
    if (count == 0) return violation(19, kCheck, "a live registration without its owner");
    if (count > 1) return violation(19, kCheck, "a live registration with two owners");
  }
  const std::set<ids::ReplyTarget> replies(snapshot->live_replies.begin(), snapshot->live_replies.end());
  const std::set<ids::ReceiptTarget> receipts(snapshot->live_receipts.begin(), snapshot->live_receipts.end());
  for (const auto& target : state_owned) {
    const bool registered = std::visit(
        [&](const auto& t) {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, ids::ReplyTarget>) {
            return replies.contains(t);
          } else {
            return receipts.contains(t);
          }
        },
        target);
    if (!registered) return violation(19, kCheck, "a state-owned target without its registration");
  }
  // A registered reply of an owner that carries an operation is paired with
  // that operation (and the owner's session, when it names one).
  const auto& pairings = snapshot->reply_pairings;
  const auto pairing_of = [&pairings](ids::ReplyTarget target) -> const ReplyPairing* {
    const auto found = std::lower_bound(pairings.begin(), pairings.end(), target,
                                        [](const ReplyPairing& p, ids::ReplyTarget t) { return p.reply < t; });
    return found != pairings.end() && found->reply == target ? &*found : nullptr;
  };
  for (std::size_t i = 1; i < pairings.size(); ++i) {
    if (pairings[i].reply == pairings[i - 1].reply) return violation(19, kCheck, "one reply target paired twice");
  }
  for (const auto& owner : op_owners) {
    const auto found = std::lower_bound(pairings.begin(), pairings.end(), owner.reply,
                                        [](const ReplyPairing& p, ids::ReplyTarget t) { return p.reply < t; });
    if (found == pairings.end() || found->reply != owner.reply) {
      return violation(19, kCheck, "a live reply target without its op pairing");
    }
    if (!found->op) return violation(19, kCheck, "an incomplete op pairing for an op-carrying owner");
    if (*found->op != owner.op->value()) return violation(19, kCheck, "an op pairing with the wrong operation");
    if (owner.session && found->session != owner.session) {
      return violation(19, kCheck, "an op pairing with the wrong session");
    }
    if (found->reply_class && owner.reply_class && *found->reply_class != *owner.reply_class) {
      return violation(19, kCheck, "an op pairing with the wrong reply class");
    }
  }
  // A session waits on at most one Remove at a time.
  std::vector<ids::SessionId> waiting_sessions;
  for (const auto target : waiter_replies) {
    const ReplyPairing* pairing = pairing_of(target);
    if (pairing != nullptr && pairing->session) waiting_sessions.push_back(*pairing->session);
  }
  if (dup(waiting_sessions)) return violation(19, kCheck, "two RemoveWaiters for one session");
  return check_turn_resolutions(*snapshot, replies, receipts, pairing_of);
}

std::vector<Violation> run_checks(const HostState& state, Snapshot snapshot) {
  using Check = Finding (*)(const HostState&, Snapshot);
  static constexpr Check kChecks[] = {check_01_identity_monotonicity, check_02_source_exclusivity,
                                      check_03_capacity_custody,      check_04_effect_lease_readiness_custody,
                                      check_05_terminating_isolation, check_06_operation_gate,
                                      check_07_workspace_projection,  check_08_subscription_function,
                                      check_09_egress_admission,      check_10_fence_ordering,
                                      check_11_controller_liveness,   check_12_transfer_agreement,
                                      check_13_feedback_binding,      check_14_deadline_ownership,
                                      check_15_stop_completeness,     check_16_no_unrequested_capture,
                                      check_17_session_custody,       check_18_baseline_conservation,
                                      check_19_outcome_custody};
  std::vector<Violation> found;
  for (const Check check : kChecks) {
    if (auto violation = check(state, snapshot)) found.push_back(std::move(*violation));
  }
  return found;
}

}  // namespace tavric_host_control::invariants
