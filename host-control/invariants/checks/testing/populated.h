// A host state and a matching custody snapshot that keep every invariant:
// the given number of live sessions (fences open, tasks registered) and of
// secondary streams with running chains (leases latched, sources
// registered), for tests that break one rule at a time and for the
// benchmark of the whole sweep.
#pragma once

#include <cstdint>
#include <string>

#include "host-control/invariants/checks/snapshot.h"
#include "host-control/model/host/host.h"
#include "host-control/values/model/resources/resources.h"

namespace tavric_host_control::invariants::testing {

struct Populated {
  model::host::HostState state{model::host::BootFacts{std::nullopt, "Main display", 17, true, std::nullopt}};
  CustodyInvariantSnapshot snapshot;
};

inline Populated populated(std::uint64_t sessions, std::uint32_t chains) {
  namespace ph = model::stream::phase;
  Populated p;
  p.snapshot.optional_free = model::resources::EffectBudget::kOptionalSlots;
  p.snapshot.lifecycle_free = model::resources::EffectBudget::kLifecycleSlots;
  p.snapshot.result_cells_free = model::resources::EffectBudget::kResultCells;
  p.snapshot.session_slots_free = 64 - sessions;
  for (std::uint64_t s = 1; s <= sessions; ++s) {
    auto& record = p.state.sessions[ids::SessionId{s}];
    record.phase = model::session::SessionPhase::Live;
    record.task = ids::SessionTaskLease{s};
    record.wire_multistream_latched = true;
    p.snapshot.task_leases.push_back(record.task);
    p.snapshot.ingress_fences.emplace_back(ids::SessionId{s}, IngressFence::Open);
  }
  // Nothing subscribed: every Live session's delivery should carry no lane.
  auto& targets = p.snapshot.effective_targets.emplace();
  for (std::uint64_t s = 1; s <= sessions; ++s) targets.emplace(ids::SessionId{s}, TargetLanes{});
  for (std::uint32_t c = 1; c <= chains; ++c) {
    const ids::StreamId sid{c};
    const ids::ChainLease lease{100 + c};
    p.state.streams.emplace(
        sid, model::stream::StreamRecord{
                 ids::SessionId{1 + (c % sessions)}, model::stream::SourceSel::window(c),
                 model::stream::StreamPhase(
                     ph::Active{model::stream::SourceClaim::of(model::stream::SourceSel::window(c)), lease, true}),
                 "Window " + std::to_string(c), sid, ids::Generation{1}});
    p.snapshot.chain_latches.push_back(ChainLatch{lease, {}, {}, false});
    const ids::NotificationSourceId source{c};
    const CapturedSource identity{0, c, 1, lease.value()};
    p.snapshot.runtime_mailboxes.emplace_back(source, identity);
    p.snapshot.supervisor_sources.emplace_back(source, identity);
  }
  p.state.next_stream_id = ids::Monotonic<ids::StreamId>(chains + 1);
  p.state.secondary_in_use = chains;
  p.state.secondary_capacity = chains;
  // Vacant control: every running stream may be aimed at, as committed.
  p.state.input_fence = model::host::InputFence{false, std::nullopt, p.state.control.authority_epoch, {}};
  InputProjection committed{p.state.control.authority_epoch, std::nullopt, {}};
  for (std::uint32_t c = 1; c <= chains; ++c) {
    p.state.input_fence->aimable.emplace(ids::StreamId{c}, ids::Generation{1});
    committed.aimable.emplace(ids::StreamId{c}, ids::Generation{1});
  }
  p.snapshot.committed_input_projection = committed;
  return p;
}

}  // namespace tavric_host_control::invariants::testing
