// The owner's direct admission of a "wt" session through a real host-control
// actor on the synthetic ports: the actor registers the admitted session's
// root on its session-root port under the lease it gave the session (its
// egress media task reserved), raises its activation with its own commit,
// and the root takes the transport; a refused admission registers nothing. Once the primary stream
// is live, the actor's reconcile reaches the egress port with the lane it
// minted and the session's admission and ingress fences (without them the
// egress port refuses every new lane).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-control/actor_loop/actor.h"
#include "host-control/facade/clock.h"
#include "host-control/facade/synthetic.h"
#include "host/control/testing/running_chains.h"
#include "host/host_control_facade/wt_session/internal/wt_services.h"
#include "host/session_root_adapter/root_task.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace hc = tavric_host_control;
namespace pd = tavric_host_control::ports::dispatch;
using namespace std::chrono_literals;

#define WT_ASSERT(c)                \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

// A running actor, and the host's side of the session roots beside it.
struct Rig {
  std::shared_ptr<SyntheticWorld> world = std::make_shared<SyntheticWorld>();
  role_adapter::RoleAdapter roles =
      role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::PadlessHandoff>(), world, false);
  std::pair<std::shared_ptr<egress_adapter::ProductionEgress>, egress_adapter::EgressHandle> egress =
      egress_adapter::ProductionEgress::make();
  sra::RootsHandle owner = sra::RootsHandle::create();
  std::shared_ptr<sra::ProductionRoots> seat = std::make_shared<sra::ProductionRoots>(
      egress.second, owner, std::nullopt, [](sra::RootInputs in) { return sra::run_root(std::move(in)); });
  hc::actor_loop::ActorHandle actor =
      hc::actor_loop::spawn_host_actor(hc::model::host::BootFacts{std::nullopt, "Main display", 4, true},
                                       std::make_shared<MonotonicClock>(rt::now()), ports());

  hc::ports::dispatch::HostPorts ports() {
    auto p = SyntheticWorld::host_ports(world);
    p.input_routes = std::make_shared<role_adapter::RoleAdapter>(roles);
    p.input_lifecycle = std::make_shared<role_adapter::RoleAdapter>(roles);
    p.session_roots = seat;
    return p;
  }
  OwnerAdmission admission() const {
    return OwnerAdmission(
        actor_session::LocalOwner{"alice", hc::command::ConnectionId{3}, hc::ids::AuthorizationIncarnation{3},
                                  hc::ids::AuthorizationRevision{1}},
        actor.admissions(), roles);
  }
  rt::Task<void> stop() {
    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    (void)co_await actor.join();
  }
};

rt::Task<std::expected<sra::RootChildren, std::string>> activate_at_stop(std::shared_ptr<ss::StopSignal> stop) {
  co_await stop->wait();
  co_return std::unexpected(std::string("stopped before activation"));
}

// What the idle transport saw: its activation reached (the root's
// activation flag raised) and its carrier closed.
struct IdleTransport {
  bool activated = false;
  bool closed = false;
  rt::Notify seen;
};

// What a root takes when nothing is wired behind the transport: its
// activation notes that it was reached and waits for the stop, and the
// carrier closes when the root tears down.
sra::RootAttachment idle_attachment(const std::shared_ptr<IdleTransport>& idle) {
  sra::RootAttachment a;
  a.close = [idle]() -> rt::Task<void> {
    idle->closed = true;
    co_return;
  };
  a.activate = [idle](egress_adapter::ReservedEgress, std::shared_ptr<ss::StopSignal> stop,
                      const std::shared_ptr<control_liveness::Retirement>&) {
    idle->activated = true;
    idle->seen.notify_one();
    return activate_at_stop(std::move(stop));
  };
  return a;
}

TEST(WtSessions, TheActorRegistersAnAdmittedOwnerSessionsRootUnderItsLeaseAndActivatesIt) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    OwnerAdmission admission = rig.admission();
    auto admitted = co_await admission.direct_with_startup(std::nullopt);
    WT_ASSERT(admitted.has_value());
    EXPECT_EQ(rig.owner.registered_count(), 1U);  // by the actor, when it admitted the session

    // The actor's own commit names the lease the root was registered under.
    auto committed = co_await std::move(admitted->activation).activated();
    WT_ASSERT(committed.has_value() && committed->fence);
    EXPECT_EQ(committed->fence->session(), admitted->session);
    const hc::ids::SessionTaskLease lease = committed->fence->task();
    auto reserved = rig.egress.second.reserve(admitted->session, lease);
    EXPECT_FALSE(reserved.has_value());
    if (!reserved) EXPECT_EQ(reserved.error(), "media task already attached");

    // The registered root takes the transport and, its activation raised by
    // the actor's commit, activates; the roots' stop ends it and closes the
    // carrier.
    auto idle = std::make_shared<IdleTransport>();
    auto driver = co_await rig.owner.attach(admitted->session, idle_attachment(idle));
    EXPECT_TRUE(driver.has_value());
    EXPECT_EQ(rig.owner.registered_count(), 0U);  // attached
    auto reached = co_await rt::timeout(10s, [](IdleTransport& t) -> rt::Task<void> {
      while (!t.activated) co_await t.seen.notified();
    }(*idle));
    EXPECT_TRUE(reached.has_value()) << "the actor's commit raises the root's activation";
    auto done = co_await rig.owner.shutdown();
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(idle->closed);
    EXPECT_TRUE(rig.egress.second.reserve(admitted->session, lease).has_value());  // given back with the root
    co_await rig.stop();
  }());
}

// Applies every reconcile lane for lane and keeps what it was asked.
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

TEST(WtSessions, TheActorsReconcileCarriesTheMintedLaneAndTheSessionsFences) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto roles = role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::PadlessHandoff>(), world, false);
    auto chains = std::make_shared<control::testing::RunningChains>(world);
    auto egress = std::make_shared<RecordingEgress>();
    auto ports = SyntheticWorld::host_ports(world);
    ports.input_routes = std::make_shared<role_adapter::RoleAdapter>(roles);
    ports.input_lifecycle = std::make_shared<role_adapter::RoleAdapter>(roles);
    ports.chains = chains;
    ports.egress = egress;
    auto actor = hc::actor_loop::spawn_host_actor(hc::model::host::BootFacts{std::nullopt, "Main display", 4, true},
                                                  std::make_shared<MonotonicClock>(rt::now()), std::move(ports));
    OwnerAdmission admission(
        actor_session::LocalOwner{"alice", hc::command::ConnectionId{5}, hc::ids::AuthorizationIncarnation{5},
                                  hc::ids::AuthorizationRevision{1}},
        actor.admissions(), roles);
    auto admitted = co_await admission.direct_with_startup(std::nullopt);
    WT_ASSERT(admitted.has_value());
    auto committed = co_await std::move(admitted->activation).activated();
    WT_ASSERT(committed.has_value());
    WT_ASSERT(chains->register_primary());

    auto reconciled = co_await rt::timeout(10s, [](RecordingEgress& e) -> rt::Task<void> {
      while (e.requests.empty()) co_await e.seen.notified();
    }(*egress));
    WT_ASSERT(reconciled.has_value());
    const pd::ReconcileEgressRequest& request = egress->requests.front();
    EXPECT_EQ(request.session, admitted->session);
    EXPECT_EQ(request.desired, std::vector<hc::ids::StreamId>{hc::ids::kPrimaryStream});
    WT_ASSERT(request.lanes.size() == 1);
    EXPECT_EQ(request.lanes[0].sid, hc::ids::kPrimaryStream);
    EXPECT_EQ(request.ingress, committed->fence);
    WT_ASSERT(request.admission != nullptr);
    const auto [admitted_lanes, withheld] = request.admission->observe();
    const auto primary = admitted_lanes.find(hc::ids::kPrimaryStream);
    WT_ASSERT(primary != admitted_lanes.end());
    EXPECT_EQ(primary->second.lane_epoch, request.lanes[0].lane_epoch);

    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    (void)co_await actor.join();
  }());
}

TEST(WtSessions, ARefusedAdmissionRegistersNoRoot) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    co_await rig.stop();
    OwnerAdmission admission = rig.admission();
    auto admitted = co_await admission.direct_with_startup(std::nullopt);
    WT_ASSERT(!admitted.has_value());
    EXPECT_EQ(admitted.error(), "NotDelivered");
    EXPECT_EQ(rig.owner.registered_count(), 0U);
    EXPECT_EQ(rig.owner.driver_count(), 0U);
    auto done = co_await rig.owner.shutdown();
    EXPECT_TRUE(done.has_value());
  }());
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
