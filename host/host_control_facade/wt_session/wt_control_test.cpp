// A "wt" session's control loop over the session's real owners, with a real
// host-control actor and an in-memory WebTransport session: the viewer's
// key-frame requests reach the hub's key-request book and arm the stream's
// key through the producer the egress bound, its link feedback reaches the
// hub, "caps" latches the carrier's wire, later roles reach the push writer,
// the display is held awake while the session is active, and the actor's
// quality decision is installed for the session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-control/actor_loop/actor.h"
#include "host-control/facade/clock.h"
#include "host-control/facade/synthetic.h"
#include "host/carrier_web_wt/testing/fake_wt_session.h"
#include "host/control/testing/running_chains.h"
#include "host/feedback/testing/fake_key_producer.h"
#include "host/host_control_facade/wt_session/internal/wt_control.h"
#include "host/host_control_facade/wt_session/internal/wt_services.h"
#include "host/host_control_facade/wt_session/wt_sessions.h"
#include "host/session_root_adapter/root_task.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace hc = tavric_host_control;
namespace cwt = carrier_web_wt::testing;
using namespace std::chrono_literals;

#ifndef WT_ASSERT
#define WT_ASSERT(c)                \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }
#endif

// The viewer's side of the control stream: length-prefixed JSON frames the
// test queues, then the stream's end.
class ViewerControl final : public carrier_web_wt::WtRecvStream {
 public:
  rt::Task<std::expected<std::optional<std::string>, std::string>> read() override {
    for (;;) {
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        if (!chunks_.empty()) {
          std::string chunk = std::move(chunks_.front());
          chunks_.pop_front();
          co_return std::optional<std::string>(std::move(chunk));
        }
        if (ended_) co_return std::optional<std::string>{};
      }
      co_await woken;
    }
  }
  void send(std::string_view json) {
    std::string frame;
    const auto n = static_cast<std::uint32_t>(json.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    frame.append(json);
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(frame));
    }
    changed_.notify_waiters();
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_waiters();
  }

 private:
  std::mutex mu_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  rt::Notify changed_;
};

namespace pd = tavric_host_control::ports::dispatch;

// Applies every reconcile lane for lane and counts the requests.
class ApplyingEgress final : public pd::EgressPort {
 public:
  pd::TaskHandle<pd::EgressReconcileOutcome> reconcile(pd::ReconcileEgressRequest request) override {
    auto task = pd::EffectTask<pd::EgressReconcileOutcome>::make();
    pd::EgressApplied applied;
    for (const auto& lane : request.lanes) applied.lanes.push_back({lane.sid, lane.generation, lane.lane_epoch});
    requests.fetch_add(1);
    std::move(task.completer).send(pd::EgressReconcileOutcome{std::move(applied)});
    return std::move(task.handle);
  }
  std::atomic<std::size_t> requests{0};
};

// A running actor whose quality port and session-root port are the host's
// own, so an admitted session's root is reserved a quality slot; its chains
// run once the test registers the primary display.
struct ControlRig {
  std::shared_ptr<SyntheticWorld> world = std::make_shared<SyntheticWorld>();
  std::shared_ptr<control::testing::RunningChains> chains = std::make_shared<control::testing::RunningChains>(world);
  std::shared_ptr<ApplyingEgress> egress_port = std::make_shared<ApplyingEgress>();
  role_adapter::RoleAdapter roles =
      role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::PadlessHandoff>(), world, false);
  std::pair<std::shared_ptr<egress_adapter::ProductionEgress>, egress_adapter::EgressHandle> egress =
      egress_adapter::ProductionEgress::make();
  std::pair<actor_quality::OwnedQuality, actor_quality::QualityHandle> quality =
      actor_quality::OwnedQuality::make(8'000'000, 0);
  sra::RootsHandle owner = sra::RootsHandle::create();
  // The actor registers each admitted session's root here, reserving it with
  // the quality owner the session later attaches to.
  std::shared_ptr<sra::ProductionRoots> seat = std::make_shared<sra::ProductionRoots>(
      egress.second, owner, quality.second, [](sra::RootInputs in) { return sra::run_root(std::move(in)); });
  hc::actor_loop::ActorHandle actor =
      hc::actor_loop::spawn_host_actor(hc::model::host::BootFacts{std::nullopt, "Main display", 4, true},
                                       std::make_shared<MonotonicClock>(rt::now()), ports());

  hc::ports::dispatch::HostPorts ports() {
    auto p = SyntheticWorld::host_ports(world);
    p.input_routes = std::make_shared<role_adapter::RoleAdapter>(roles);
    p.input_lifecycle = std::make_shared<role_adapter::RoleAdapter>(roles);
    p.quality = std::make_shared<actor_quality::QualityHandle>(quality.second);
    p.chains = chains;
    p.egress = egress_port;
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
    (void)co_await owner.shutdown();
    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    (void)co_await actor.join();
  }
};

// One admitted and committed owner session and the services of its carrier.
struct Session {
  hc::ids::SessionId id;
  std::optional<handles::ActivatedSession> committed;
  std::shared_ptr<cwt::FakeWtSession> wt = std::make_shared<cwt::FakeWtSession>();
  carrier_web_wt::WebWtCarrier carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr);
  std::shared_ptr<WtServices> services;
};

rt::Task<std::optional<Session>> admit(ControlRig& rig) {
  Session s;
  OwnerAdmission admission = rig.admission();
  auto admitted = co_await admission.direct_with_startup(std::nullopt);
  if (!admitted) co_return std::nullopt;
  s.id = admitted->session;
  auto committed = co_await std::move(admitted->activation).activated();
  if (!committed) co_return std::nullopt;
  s.committed = std::move(*committed);
  s.services = std::make_shared<WtServices>(ServiceInputs{.carrier = s.carrier,
                                                          .chains = nullptr,
                                                          .roles = rig.roles,
                                                          .identity = 3,
                                                          .connection = 3,
                                                          .base_bps = 8'000'000,
                                                          .fps = 30,
                                                          .display = viewer_display_wake()});
  co_return s;
}

// Lets the session's tasks run until `done` holds, for at most 5 s of
// virtual time.
template <typename F>
rt::Task<bool> until(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await cwt::settle();
  co_return done();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(WtControl, ViewerMessagesReachTheSessionsOwnersAndLaterRolesReachThePushWriter) {
  platform::mac::caffeinate::testing::reset();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ControlRig rig;
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());
    std::optional<rt::JoinHandle<bool>> activated = s->services->take_lanes(*s->committed);
    WT_ASSERT(activated.has_value());
    EXPECT_EQ(platform::mac::caffeinate::testing::live().size(), 1U) << "the active session holds the display";

    // The egress binds the primary stream's live lane (epoch 3) and its key
    // producer to the session's hub.
    std::shared_ptr<feedback::SessionFeedback> hub = s->services->feedback();
    hub->publish_lane(0, 3);
    auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
    WT_ASSERT(hub->attach_actor_recovery([producer](std::uint32_t sid) {
      return sid == 0
                 ? std::optional(std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>{3, producer})
                 : std::nullopt;
    }));

    auto viewer = std::make_shared<ViewerControl>();
    auto to_viewer = std::make_shared<cwt::FakeSendStream>(0);
    s->wt->viewer_opens_bi(carrier_web_wt::BiStreams{to_viewer, viewer});
    rt::JoinHandle<control::authority::ControlResult> control =
        rt::spawn(s->services->run_control(std::move(*s->committed), control_liveness::Retirement::none()));

    EXPECT_FALSE(s->carrier.multistream_latched().has_value()) << "nothing latched before the viewer's caps";
    viewer->send(R"({"t":"caps","av1":true,"hevc":false,"multistream":false,"max_streams":1})");
    viewer->send(R"({"t":"request_keyframe","sid":0,"epoch":3})");
    viewer->send(R"({"t":"link_fb","sid":0,"epoch":3,"pts":5,"rfid":2,"seq":1})");
    const bool arrived = co_await until([&] { return hub->link_fb_counters().accepted == 1; });
    EXPECT_TRUE(arrived) << "link feedback reaches the hub";
    EXPECT_EQ(producer->log->prepared.size(), 1U) << "the key request reaches the stream's key producer";
    WT_ASSERT(!producer->log->prepared.empty());
    EXPECT_EQ(producer->log->prepared[0].first, feedback::KeyframeReason::ClientRequest);
    EXPECT_EQ(producer->log->armed.size(), 1U) << "and arms its key";
    EXPECT_EQ(s->carrier.multistream_latched(), std::optional<bool>(false)) << "caps latched the wire";

    // The owner holds control; its role at a later authority epoch (as a
    // transfer back to it publishes) goes to the viewer as a role frame.
    const std::string first = R"({"t":"role","role":"controller","gen":1})";
    const bool first_role = co_await until([&] { return text_of(to_viewer->data()).contains(first); });
    EXPECT_TRUE(first_role) << text_of(to_viewer->data());
    rig.roles.lane(role_adapter::RoleSnapshot{s->id, true, hc::ids::AuthorityEpoch{41}});
    const std::string later = R"({"t":"role","role":"controller","gen":41})";
    const bool later_role = co_await until([&] { return text_of(to_viewer->data()).contains(later); });
    EXPECT_TRUE(later_role) << text_of(to_viewer->data());

    viewer->end();
    (void)co_await std::move(control);
    activated->abort();
    (void)co_await std::move(*activated);
    EXPECT_TRUE(platform::mac::caffeinate::testing::live().empty()) << "the session's end lets the display go";
    co_await rig.stop();
  }());
}

TEST(WtControl, TheActorsQualityDecisionIsInstalledForTheSessionAndItsAllocatorFollowsIt) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ControlRig rig;
    std::optional<Session> s = co_await admit(rig);
    WT_ASSERT(s.has_value());
    std::optional<rt::JoinHandle<bool>> activated = s->services->take_lanes(*s->committed);
    WT_ASSERT(activated.has_value());

    // What the root does once the transport is up.
    sra::SessionServices::QualityInputs inputs = s->services->quality_inputs();
    auto state = rig.quality.second.attach(s->id, s->committed->fence, std::move(inputs.projections),
                                           std::move(inputs.slot), std::move(inputs.wake));
    WT_ASSERT(state.has_value());
    std::shared_ptr<feedback::SessionFeedback> hub = s->services->feedback();
    EXPECT_TRUE(hub->policy_bound()) << "the session's allocator follows the actor's policy";
    // The decision the actor made when the session took control, queued
    // until the session attached: no stream favoured yet.
    auto first = (*state)->claim();
    WT_ASSERT(first != nullptr);
    EXPECT_EQ(first->focus(), std::nullopt);

    // The primary stream goes live; the viewer favours it.
    WT_ASSERT(rig.chains->register_primary());
    const bool reconciled = co_await until([&] { return rig.egress_port->requests.load() > 0; });
    WT_ASSERT(reconciled);
    auto viewer = std::make_shared<ViewerControl>();
    auto to_viewer = std::make_shared<cwt::FakeSendStream>(0);
    s->wt->viewer_opens_bi(carrier_web_wt::BiStreams{to_viewer, viewer});
    rt::JoinHandle<control::authority::ControlResult> control =
        rt::spawn(s->services->run_control(std::move(*s->committed), control_liveness::Retirement::none()));
    viewer->send(R"({"t":"stream_focus","op":"f1","sid":0})");

    const bool installed = co_await until([&] {
      auto claim = (*state)->claim();
      return claim != nullptr && claim->focus() == std::optional<std::uint32_t>(0);
    });
    EXPECT_TRUE(installed) << "the actor's new decision is installed: " << text_of(to_viewer->data());
    EXPECT_FALSE(first->current()) << "the earlier claim is stale";
    EXPECT_EQ(hub->requested_focus(), std::optional<std::uint32_t>(0)) << "the hub favours the decision's focus";

    viewer->end();
    (void)co_await std::move(control);
    activated->abort();
    (void)co_await std::move(*activated);
    co_await rig.stop();
  }());
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
