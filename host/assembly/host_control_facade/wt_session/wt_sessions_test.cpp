// The owner's direct admission of a "wt" session through a real host-control
// actor on the synthetic ports: the actor registers the admitted session's
// root on its session-root port under the lease it gave the session (its
// egress media task reserved), raises its activation with its own commit,
// and the root takes the transport; a refused admission registers nothing. Once the primary stream
// is live, the actor's reconcile reaches the egress port with the lane it
// minted and the session's admission and ingress fences (without them the
// egress port refuses every new lane). A controller that goes before its
// control stream hands control to the viewer still watching; all of it runs
// through the actor's own chains and roles, and the reference mode's stream
// registry is never written.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/sessions/session_root_adapter/root_task.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace hc = tavric_host_control;
namespace pd = tavric_host_control::ports::dispatch;
using namespace std::chrono_literals;

rt::Task<std::expected<sra::RootChildren, std::string>> activate_at_stop(std::shared_ptr<ss::StopSignal> stop) {
  co_await stop->wait();
  co_return std::unexpected(std::string("stopped before activation"));
}

std::string debug_status(const hc::actor_loop::ActorStatus& status) {
  std::ostringstream out;
  out << hc::actor_loop::name_of(status.kind);
  if (status.halt) out << "(" << *status.halt << ")";
  return out.str();
}

rt::Task<std::expected<sra::RootChildren, std::string>> control_never_opened() {
  co_return std::unexpected(std::string("WebTransport session closed before opening a control stream"));
}

// A transport whose viewer went away before its control stream: the root's
// activation fails at once, which ends the session as its control's end.
sra::RootAttachment gone_before_control() {
  sra::RootAttachment a;
  a.close = []() -> rt::Task<void> { co_return; };
  a.activate = [](egress_adapter::ReservedEgress, const std::shared_ptr<ss::StopSignal>&,
                  const std::shared_ptr<control_liveness::Retirement>&) { return control_never_opened(); };
  return a;
}

// An owner session admitted and committed by the actor, its role registered
// with the role adapter as a root's activation registers it.
struct Watching {
  hc::ids::SessionId id;
  std::shared_ptr<WtServices> services;
  std::optional<rt::JoinHandle<bool>> lanes;
};

rt::Task<std::optional<Watching>> watch(testing::ActorRig& rig, std::uint64_t connection) {
  OwnerAdmission admission(
      actor_session::LocalOwner{"alice", hc::command::ConnectionId{connection},
                                hc::ids::AuthorizationIncarnation{connection}, hc::ids::AuthorizationRevision{1}},
      rig.actor.admissions(), rig.roles);
  auto admitted = co_await admission.direct_with_startup(std::nullopt);
  if (!admitted) co_return std::nullopt;
  auto committed = co_await std::move(admitted->activation).activated();
  if (!committed) co_return std::nullopt;
  auto wt = std::make_shared<carrier_web_wt::testing::FakeWtSession>();
  Watching w{admitted->session,
             std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = nullptr},
                                          SessionInputs{.carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr),
                                                        .identity = connection,
                                                        .connection = connection,
                                                        .base_bps = 8'000'000,
                                                        .fps = 30,
                                                        .display = viewer_display_wake()}),
             std::nullopt};
  w.lanes = w.services->take_lanes(*committed);
  co_return w;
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
    testing::ActorRig rig;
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
    co_await rig.stop_actor();
  }());
}

TEST(WtSessions, TheActorsReconcileCarriesTheMintedLaneAndTheSessionsFences) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // The chains start at once and the egress port keeps what it is asked;
    // the session's root stays on the world's own port.
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .session_roots = false});
    std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
    WT_ASSERT(owner.has_value());
    WT_ASSERT(rig.chains->register_primary());

    auto reconciled = co_await rt::timeout(10s, [](testing::RecordingEgress& e) -> rt::Task<void> {
      while (e.requests.empty()) co_await e.seen.notified();
    }(*rig.egress_port));
    WT_ASSERT(reconciled.has_value());
    const pd::ReconcileEgressRequest& request = rig.egress_port->requests.front();
    EXPECT_EQ(request.session, owner->admitted.session);
    EXPECT_EQ(request.desired, std::vector<hc::ids::StreamId>{hc::ids::kPrimaryStream});
    WT_ASSERT(request.lanes.size() == 1);
    EXPECT_EQ(request.lanes[0].sid, hc::ids::kPrimaryStream);
    EXPECT_EQ(request.ingress, owner->committed.fence);
    WT_ASSERT(request.admission != nullptr);
    const auto [admitted_lanes, withheld] = request.admission->observe();
    const auto primary = admitted_lanes.find(hc::ids::kPrimaryStream);
    WT_ASSERT(primary != admitted_lanes.end());
    EXPECT_EQ(primary->second.lane_epoch, request.lanes[0].lane_epoch);
    co_await rig.stop_actor();
  }());
}

// The composed host has no input owner: the route tables of a control
// transfer name the live primary stream and must still be answered, or the
// transfer waits for its deadline and every later viewer's session with it.
TEST(WtSessions, WhenTheControllerGoesBeforeItsControlStreamTheOtherViewerTakesControl) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .session_roots = true});
    std::optional<Watching> first = co_await watch(rig, 4);
    WT_ASSERT(first.has_value());
    WT_ASSERT(rig.chains->register_primary());  // the primary stream is live
    auto reconciled = co_await rt::timeout(10s, [](testing::RecordingEgress& e) -> rt::Task<void> {
      while (e.requests.empty()) co_await e.seen.notified();
    }(*rig.egress_port));
    WT_ASSERT(reconciled.has_value());
    std::optional<Watching> second = co_await watch(rig, 5);
    WT_ASSERT(second.has_value());
    const auto role_of = [&rig](hc::ids::SessionId id) {
      auto view = rig.roles.session(id);
      return view ? std::optional(view->published.role) : std::nullopt;
    };
    EXPECT_EQ(role_of(first->id), role_adapter::Role::controller);
    EXPECT_EQ(role_of(second->id), role_adapter::Role::rider);

    // The controller's viewer closed before opening its control stream.
    auto driver = co_await rig.owner.attach(first->id, gone_before_control());
    WT_ASSERT(driver.has_value());
    (void)co_await driver->wait();

    const auto controls = [&] { return role_of(second->id) == role_adapter::Role::controller; };
    auto handed = co_await rt::timeout(10s, [](const auto& done) -> rt::Task<void> {
      while (!done()) co_await rt::sleep(10ms);
    }(controls));
    EXPECT_TRUE(handed.has_value()) << "the remaining viewer takes control once the controller has gone";

    // The actor's chain adapter is the only writer of stream rows in this
    // mode: the primary went live, sessions came, went and handed control
    // over, and the reference registry holds no row, no reservation and no
    // stop, so the paths both modes share read stream 0 at version 0.
    EXPECT_TRUE(stream_mgr::snapshot().empty());
    EXPECT_EQ(stream_mgr::encoders_reserved(), 0U);
    EXPECT_EQ(stream_mgr::stop_state(), 0U);
    EXPECT_EQ(stream_mgr::input_version_of(stream_mgr::StreamId::PRIMARY), 0U);
    EXPECT_EQ(stream_mgr::preview_input_route(stream_mgr::StreamId::PRIMARY, 0).kind,
              stream_mgr::RouteCheck::Kind::PrimaryUnregistered);

    for (Watching* w : {&*first, &*second}) {
      if (!w->lanes) continue;
      w->lanes->abort();
      (void)co_await std::move(*w->lanes);
    }
    co_await rig.stop();
  }());
}

// Viewers come and go while the primary stream is live, two at a time, and
// the actor stays up through all their ends: enough turns that its custody
// sweep (the first and every 64th commit) runs with the stream's chain and
// lanes in the host state, and the next viewer is still admitted.
TEST(WtSessions, TheActorServesViewersThatComeAndGoWhileTheStreamIsLive) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .session_roots = true});
    std::optional<Watching> staying = co_await watch(rig, 4);
    WT_ASSERT(staying.has_value());
    WT_ASSERT(rig.chains->register_primary());
    auto reconciled = co_await rt::timeout(10s, [](testing::RecordingEgress& e) -> rt::Task<void> {
      while (e.requests.empty()) co_await e.seen.notified();
    }(*rig.egress_port));
    WT_ASSERT(reconciled.has_value());

    std::vector<Watching> gone;
    for (std::uint64_t connection = 5; connection < 45; ++connection) {
      std::optional<Watching> next = co_await watch(rig, connection);
      if (const auto halted = rig.actor.exit->terminal_status()) {
        ADD_FAILURE() << "the actor stopped: " << debug_status(*halted);
        co_return;
      }
      WT_ASSERT(next.has_value());
      co_await rt::sleep(100ms);
      // The viewer before it leaves, and the one that came stays for the next round.
      Watching leaving = std::exchange(*staying, std::move(*next));
      auto driver = co_await rig.owner.attach(leaving.id, gone_before_control());
      WT_ASSERT(driver.has_value());
      (void)co_await driver->wait();
      gone.push_back(std::move(leaving));
      co_await rt::sleep(100ms);
    }
    const auto halted = rig.actor.exit->terminal_status();
    EXPECT_FALSE(halted.has_value()) << "the actor stopped: " << (halted ? debug_status(*halted) : "");

    gone.push_back(std::move(*staying));
    for (Watching& w : gone) {
      if (!w.lanes) continue;
      w.lanes->abort();
      (void)co_await std::move(*w.lanes);
    }
    co_await rig.stop();
  }());
}

TEST(WtSessions, ARefusedAdmissionRegistersNoRoot) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig;
    co_await rig.stop_actor();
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
