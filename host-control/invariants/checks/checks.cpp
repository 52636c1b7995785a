#include "host-control/invariants/checks/checks.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

#include "host-control/invariants/checks/check_support.h"

namespace tavric_host_control::invariants {

using namespace check_support;  // this module's own helpers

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
  if (state.stop.stopping) ops.push_back(state.stop.stopping->operation);
  if (state.control.is_transferring() && state.control.transfer) ops.push_back(*state.control.transfer);
  for (const auto& [op, pending] : state.catalog_operations) ops.push_back(op);
  return ops;
}

std::vector<OwnedDeadline> state_deadlines(const HostState& state) {
  std::vector<OwnedDeadline> deadlines;
  if (const auto& stop = state.stop.stopping) {
    deadlines.push_back(
        {effect::owner::HostStop{stop->operation, stop->stop_epoch}, stop->deadline, "host stop deadline"});
  }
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

// Rules 6 to 12 of the lease and readiness custody: the runtime's chain
// source books against the host state's chain-holding positions.
Finding chain_source_custody(const std::vector<ids::ChainLease>& leases,
                             const std::vector<ids::ChainLease>& latched_positions,
                             const std::vector<OpenEpisode>& open, const CustodyInvariantSnapshot& custody) {
  constexpr std::string_view kCheck = "check_04_effect_lease_readiness_custody";
  const CustodyInvariantSnapshot* snapshot = &custody;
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
  if (snapshot->chain_books_gathered) {
    if (auto found = chain_source_custody(leases, latched_positions, open, *snapshot)) return found;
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
  if (snapshot == nullptr || !snapshot->lane_books_gathered) return std::nullopt;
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
