// A running host-control actor on the synthetic world for the "wt" session
// tests, with the host's side of the session roots beside it: the role
// adapter behind both input ports, the roots book and its egress owner, and
// on request chains that start at once, an egress port that records every
// reconcile, and a quality owner the roots reserve slots with. Run on a
// virtual-time runtime.
//
//   ActorRig rig({.running_chains = true, .recording_egress = true});
//   std::optional<OwnerSession> owner = co_await rig.admit_owner();  // admitted and committed
//   WT_ASSERT(rig.chains->register_primary());   // the primary stream goes live
//   ...                                          // rig.egress_port->requests
//   co_await rig.stop_actor();
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/actor_loop/actor.h"
#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"
#include "host/assembly/host_control_facade/host_context.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_adapter/chains_handle.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "host/lanes/egress_adapter/egress_port.h"
#include "host/sessions/actor_session/admission.h"
#include "host/sessions/session_root_adapter/registration.h"
#include "host/sessions/session_root_adapter/root_task.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/viewer_control/control/testing/running_chains.h"
#include "host/viewer_control/role_adapter/absent_input.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_control/role_adapter/role_adapter.h"
#include "host/viewer_feedback/actor_quality/quality.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"

// ASSERT for the coroutine bodies of these tests: records the failure and
// co_returns, since gtest's ASSERT_* returns, which a coroutine cannot.
#define WT_ASSERT(c)                \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

namespace tavric_host::host_control_facade::wt_session::testing {

namespace hc = tavric_host_control;
namespace pd = hc::ports::dispatch;
namespace rt = platform::runtime;
namespace sra = session_root_adapter;

// Applies every reconcile lane for lane, keeps what it was asked and wakes
// whoever waits for the next request.
class RecordingEgress final : public pd::EgressPort {
 public:
  pd::TaskHandle<pd::EgressReconcileOutcome> reconcile(pd::ReconcileEgressRequest request) override {
    auto task = pd::EffectTask<pd::EgressReconcileOutcome>::make();
    pd::EgressApplied applied;
    for (const auto& lane : request.lanes) applied.lanes.push_back({lane.sid, lane.generation, lane.lane_epoch});
    requests.push_back(std::move(request));
    seen.notify_one();
    std::move(task.completer).send(pd::EgressReconcileOutcome{std::move(applied)});
    return std::move(task.handle);
  }
  std::vector<pd::ReconcileEgressRequest> requests;
  rt::Notify seen;
};

// Chains that never start, over a registry of their own: a session's lanes
// find nothing to forward and egress nothing.
inline std::shared_ptr<chain_adapter::ChainsHandle> idle_chains() {
  return std::make_shared<chain_adapter::ChainsHandle>(std::make_shared<chain_adapter::Coordinator>(
      [](std::move_only_function<void()>) {}, capture_mac::chain::ChainRegistry::make()));
}

// What the rig puts in place of the synthetic world's own ports.
struct RigParts {
  // Chains that answer every start at once; `chains->register_primary()`
  // makes the primary stream live. Otherwise the world holds every start.
  bool running_chains = false;
  // `egress_port` takes the actor's reconciles.
  bool recording_egress = false;
  // A quality owner: the roots reserve each admitted session a slot in it.
  bool quality = false;
  // The actor registers each admitted session's root on `owner` (through
  // `seat`); otherwise on the world's own session-root port.
  bool session_roots = true;
};

// The owner's session as the actor admitted it and committed on its
// activation route (spent), kept with the admission that asked for it.
struct OwnerSession {
  internal::OwnerAdmission admission;
  sra::Admitted admitted;
  hc::handles::ActivatedSession committed;
};

struct ActorRig {
  explicit ActorRig(RigParts p = {}) : parts(p) {}

  RigParts parts;
  std::shared_ptr<tavric_host_control::synthetic_world::SyntheticWorld> world =
      std::make_shared<tavric_host_control::synthetic_world::SyntheticWorld>();
  std::shared_ptr<control::testing::RunningChains> chains = std::make_shared<control::testing::RunningChains>(world);
  std::shared_ptr<RecordingEgress> egress_port = std::make_shared<RecordingEgress>();
  // The role adapter as the composed host has it: no input owner behind it.
  role_adapter::RoleAdapter roles = role_adapter::compose_without_input_owner();
  std::pair<std::shared_ptr<egress_adapter::ProductionEgress>, egress_adapter::EgressHandle> egress =
      egress_adapter::ProductionEgress::make();
  std::optional<std::pair<actor_quality::OwnedQuality, actor_quality::QualityHandle>> quality =
      parts.quality ? std::optional(actor_quality::OwnedQuality::make(8'000'000, 0)) : std::nullopt;
  sra::RootsHandle owner = sra::RootsHandle::create();
  // The actor registers each admitted session's root here, reserving it with
  // the quality owner (if any) the session later attaches to.
  std::shared_ptr<sra::ProductionRoots> seat = std::make_shared<sra::ProductionRoots>(
      egress.second, owner, quality ? std::optional(quality->second) : std::nullopt,
      [](sra::RootInputs in) { return sra::run_root(std::move(in)); });
  hc::actor_loop::ActorHandle actor = hc::actor_loop::spawn_host_actor(
      hc::model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
      std::make_shared<tavric_host_control::synthetic_world::MonotonicClock>(rt::now()), ports());

  pd::HostPorts ports() {
    auto p = tavric_host_control::synthetic_world::SyntheticWorld::host_ports(world);
    p.input_routes = std::make_shared<role_adapter::RoleAdapter>(roles);
    p.input_lifecycle = std::make_shared<role_adapter::RoleAdapter>(roles);
    if (quality) p.quality = std::make_shared<actor_quality::QualityHandle>(quality->second);
    if (parts.running_chains) p.chains = chains;
    if (parts.recording_egress) p.egress = egress_port;
    if (parts.session_roots) p.session_roots = seat;
    return p;
  }
  // The owner signed in on the network, "alice", admitted directly.
  internal::OwnerAdmission admission() const {
    return internal::OwnerAdmission(
        actor_session::LocalOwner{"alice", hc::command::ConnectionId{3}, hc::ids::AuthorizationIncarnation{3},
                                  hc::ids::AuthorizationRevision{1}},
        actor.admissions(), roles);
  }
  // The rig's actor and roots as a handler's ingress, over idle chains.
  HostContext ingress() const {
    return HostContext{.role_adapter = roles,
                       .roots = owner,
                       .chains = idle_chains(),
                       .watches = *actor.watches,
                       .admissions = actor.admissions()};
  }
  // What the owner's session takes beside its host context, on `carrier`:
  // her connection (3) as its identity, 8 Mb/s at 30 fps, and the viewers'
  // display-wake hold.
  static internal::SessionInputs owner_inputs(internal::SessionCarrier carrier) {
    return internal::SessionInputs{.carrier = std::move(carrier),
                                   .identity = 3,
                                   .connection = 3,
                                   .base_bps = 8'000'000,
                                   .fps = 30,
                                   .display = viewer_display_wake()};
  }
  // The owner admitted directly and her session committed; none when the
  // actor refuses her or the commit fails.
  rt::Task<std::optional<OwnerSession>> admit_owner() const {
    internal::OwnerAdmission owner = admission();
    auto admitted = co_await owner.direct_with_startup(std::nullopt);
    if (!admitted) co_return std::nullopt;
    auto committed = co_await std::move(admitted->activation).activated();
    if (!committed) co_return std::nullopt;
    co_return OwnerSession{std::move(owner), std::move(*admitted), std::move(*committed)};
  }
  // Asks the actor to shut down and joins it; the roots stay as they are.
  rt::Task<void> stop_actor() {
    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    (void)co_await actor.join();
  }
  // The roots' stop, then the actor's.
  rt::Task<void> stop() {
    (void)co_await owner.shutdown();
    co_await stop_actor();
  }
};

// Twenty milliseconds of a 1 kHz stereo sine at 48 kHz, the `index`-th.
inline audio_source::AudioChunk sine_frame(std::size_t index) {
  std::vector<float> pcm;
  for (std::size_t i = 0; i < 960; ++i) {
    const auto v = static_cast<float>(
        0.25 * std::sin(2.0 * 3.141592653589793 * 1'000.0 * static_cast<double>(index * 960 + i) / 48'000.0));
    pcm.insert(pcm.end(), {v, v});
  }
  return {std::make_shared<const std::vector<float>>(std::move(pcm)), 2};
}

}  // namespace tavric_host::host_control_facade::wt_session::testing
