// The primary's 4:4:4 chroma lane of an actor session is steered by three
// things the session owns and its forwarder set reads: the viewer's
// "chroma" switch (written by the control task's handler), the link
// estimator's rate permit, and the viewer's caps with the wire they latch.
// Each must be the very flag or handshake the set's chroma configuration
// holds: a private copy anywhere leaves the lane dark (or lit) whatever the
// viewer or the link says. The caps wait ends at the session's stop: a
// viewer that never connected must not hold the session's media (and the
// host's drain) for the wait's 20 s bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/assembly/host_control_facade/wt_session/testing/dc_viewer.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/capture/capture_mac/chain.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/chains/chain_adapter/chains_handle.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "host/lanes/egress_adapter/coordinator.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace chroma_wiring {

namespace dcw = carrier_web_dc;
namespace hc = tavric_host_control;
using namespace std::chrono_literals;

using testing::framed;

template <typename F>
rt::Task<bool> eventually(F done, std::chrono::milliseconds bound = 5s) {
  for (auto waited = 0ms; waited < bound && !done(); waited += 1ms) co_await rt::sleep(1ms);
  co_return done();
}

using testing::idle_chains;

TEST(ActorChromaWiring, TheViewersCapsAndSwitchReachThePrimarysChromaConfiguration) {
  platform::mac::caffeinate::testing::reset();
  const platform::mac::tools::testing::FakeTools tools;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // The root stays on the world's port: the test attaches the session's
    // media task itself, as the root's activation does.
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true, .session_roots = false});
    std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
    WT_ASSERT(owner.has_value() && owner->committed.fence);
    const hc::ids::SessionTaskLease lease = owner->committed.fence->task();

    auto link = testing::established_link();
    const DcCarrier carrier = dcw::WebRtcCarrier::build(link, std::nullopt, false);
    auto services = std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = idle_chains()},
                                                 testing::ActorRig::owner_inputs(carrier));
    // The media task as the root attaches it, completed by the services.
    auto reserved = rig.egress.second.reserve(owner->admitted.session, lease);
    WT_ASSERT(reserved.has_value());
    auto stop = ss::StopSignal::create();
    std::unique_ptr<egress_adapter::EgressCoordinator> coordinator =
        reserved->attach(services->egress_attachment(stop));
    WT_ASSERT(coordinator != nullptr);
    EXPECT_FALSE(coordinator->forwarders().chroma().has_value()) << "no chroma before the services complete the set";
    services->complete_egress(*coordinator);
    const std::optional<ss::ChromaConfig>& chroma = coordinator->forwarders().chroma();
    WT_ASSERT(chroma.has_value());
    WT_ASSERT(chroma->live && chroma->permit && chroma->caps && chroma->wire);
    EXPECT_FALSE(chroma->live->load()) << "chroma starts switched off";
    EXPECT_TRUE(chroma->permit->load()) << "but permitted until the estimator's first pass says otherwise";

    std::optional<rt::JoinHandle<bool>> activated = services->take_lanes(owner->committed);
    WT_ASSERT(activated.has_value());

    // The caps wait is the viewer's: it is still waiting before the caps.
    rt::JoinHandle<ss::Result> caps = rt::spawn(chroma->caps->wait_for_caps());
    const std::uint16_t control = link->open("control");
    rt::JoinHandle<control::authority::ControlResult> running =
        rt::spawn(services->run_control(std::move(owner->committed), control_liveness::Retirement::none()));
    co_await rt::sleep(50ms);
    EXPECT_FALSE(caps.is_finished()) << "the chroma decision waits for the viewer's caps";
    link->message(control, framed(R"({"t":"caps","av1":false,"hevc":false,"multistream":false,"max_streams":1})"));
    auto decided = co_await rt::timeout(5s, std::move(caps));
    WT_ASSERT(decided.has_value());
    EXPECT_TRUE(decided->has_value()) << "the caps came";
    EXPECT_TRUE(co_await eventually([&] { return carrier->multistream_latched().has_value(); }));
    EXPECT_FALSE(chroma->wire->latch_multistream()) << "the latch is the carrier's: the viewer asked single-stream";
    EXPECT_EQ(carrier->multistream_latched(), std::optional<bool>(false));

    // The viewer's switch, on and off, is the flag the lane reads.
    link->message(control, framed(R"({"t":"chroma","on":true})"));
    EXPECT_TRUE(co_await eventually([&] { return chroma->live->load(); })) << "\"chroma\" on reaches the lane";
    link->message(control, framed(R"({"t":"chroma","on":false})"));
    EXPECT_TRUE(co_await eventually([&] { return !chroma->live->load(); })) << "\"chroma\" off reaches the lane";

    link->close_channel(control);
    (void)co_await rt::timeout(10s, std::move(running));
    stop->trigger();
    coordinator.reset();
    activated->abort();
    (void)co_await std::move(*activated);
    co_await rig.stop_actor();
  }());
}

// A session's primary waits for the caps of a viewer that never connected:
// the session's stop ends the wait at once; without a stop it gives up at
// its 20 s bound, naming the hello that never came.
TEST(ActorChromaWiring, TheCapsWaitOfAViewerThatNeverConnectedEndsAtTheSessionsStop) {
  struct Case {
    const char* name;
    bool stopped;
    rt::Duration ends_within;  // after the stop, or after the wait began
    std::string error;         // empty: success
  };
  const Case cases[] = {
      {"the session stopped while waiting", true, 20ms, ""},
      {"no stop", false, 20s + 20ms, "viewer hello did not arrive before first video wire decision"},
  };
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      testing::ActorRig rig(
          {.running_chains = true, .recording_egress = true, .quality = true, .session_roots = false});
      std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
      WT_ASSERT(owner.has_value() && owner->committed.fence);
      auto link = testing::established_link();
      auto services = std::make_shared<WtServices>(
          HostContext{.role_adapter = rig.roles, .chains = idle_chains()},
          SessionInputs{
              .carrier = dcw::WebRtcCarrier::build(link, std::nullopt, false), .identity = 3, .connection = 3});
      auto reserved = rig.egress.second.reserve(owner->admitted.session, owner->committed.fence->task());
      WT_ASSERT(reserved.has_value());
      auto stop = ss::StopSignal::create();
      std::unique_ptr<egress_adapter::EgressCoordinator> coordinator =
          reserved->attach(services->egress_attachment(stop));
      WT_ASSERT(coordinator != nullptr);
      services->complete_egress(*coordinator);
      const std::optional<ss::ChromaConfig>& chroma = coordinator->forwarders().chroma();
      WT_ASSERT(chroma.has_value() && chroma->caps);

      const rt::Instant began = rt::now();
      rt::JoinHandle<ss::Result> caps = rt::spawn(chroma->caps->wait_for_caps());
      rt::Instant from = began;
      if (c.stopped) {
        EXPECT_FALSE((co_await rt::timeout(5s, caps)).has_value()) << c.name << ": no viewer, no decision";
        from = rt::now();
        stop->trigger();
      }
      auto ended = co_await rt::timeout(c.ends_within, caps);
      WT_ASSERT(ended.has_value() && ended->has_value());
      const ss::Result& decided = **ended;
      EXPECT_EQ(decided ? std::string() : decided.error().text, c.error) << c.name;
      if (!c.stopped) EXPECT_GE(rt::now() - from, 20s) << c.name << ": the bound holds without a stop";

      stop->trigger();
      coordinator.reset();
      co_await rig.stop_actor();
    }(c));
  }
}

// The estimator of a session writes the permit the primary's chroma lane
// reads: with the primary's lane in the book, at 8 Mbit/s the rate condition
// holds on its first full pass after warm-up. A pass measures only the lanes
// the actor's video permission admits, those whose egress gate is live at the
// epoch the book records: the actor's reconcile of the live primary stream,
// applied by the session's coordinator as the host's egress port hands it,
// binds stream 0's gate for the session.
TEST(ActorChromaWiring, TheSessionsEstimatorPermitsThePrimarysChroma) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true, .session_roots = false});
    std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
    WT_ASSERT(owner.has_value() && owner->committed.fence);
    auto wt = std::make_shared<carrier_web_wt::testing::FakeWtSession>();
    auto services = std::make_shared<WtServices>(
        HostContext{.role_adapter = rig.roles, .chains = idle_chains()},
        testing::ActorRig::owner_inputs(carrier_web_wt::WebWtCarrier::create(wt, nullptr)));
    auto reserved = rig.egress.second.reserve(owner->admitted.session, owner->committed.fence->task());
    WT_ASSERT(reserved.has_value());
    auto stop = ss::StopSignal::create();
    std::unique_ptr<egress_adapter::EgressCoordinator> coordinator =
        reserved->attach(services->egress_attachment(stop));
    WT_ASSERT(coordinator != nullptr);
    services->complete_egress(*coordinator);
    const std::optional<ss::ChromaConfig>& chroma = coordinator->forwarders().chroma();
    WT_ASSERT(chroma.has_value() && chroma->permit);
    // Cleared here so the test sees the estimator's own write.
    chroma->permit->store(false);

    // The primary goes live and the actor reconciles its lane for the
    // session; the coordinator applies the request as the port hands it.
    WT_ASSERT(rig.chains->register_primary());
    auto reconciled = co_await rt::timeout(10s, [](testing::RecordingEgress& e) -> rt::Task<void> {
      while (e.requests.empty()) co_await e.seen.notified();
    }(*rig.egress_port));
    WT_ASSERT(reconciled.has_value());
    (void)rig.egress.first->reconcile(std::move(rig.egress_port->requests.front()));
    std::optional<ss::DesiredSubs> desired = co_await coordinator->next_request();
    WT_ASSERT(desired.has_value());
    (void)co_await coordinator->apply(std::move(*desired));
    const std::shared_ptr<feedback::SessionFeedback> book = services->feedback();
    WT_ASSERT(coordinator->lane_gates()->clone(0).has_value() && coordinator->lane_gates()->clone(0)->live());

    book->publish_lane(0, 1);
    EXPECT_EQ(book->measured_lanes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}}))
        << "the actor admits the primary's lane for measurement";
    std::optional<sra::SessionServices::Estimator> estimator = services->estimator({.base_bps = 8'000'000});
    WT_ASSERT(estimator.has_value());
    rt::JoinHandle<link_tick::EstimatorEnd> estimating = rt::spawn(std::move(estimator->run));
    co_await rt::sleep(30s);
    EXPECT_TRUE(chroma->permit->load()) << "the estimator's rate permit reaches the lane";
    estimating.abort();
    (void)co_await std::move(estimating);
    stop->trigger();
    coordinator.reset();
    co_await rig.stop_actor();
  }());
}

}  // namespace chroma_wiring
}  // namespace tavric_host::host_control_facade::wt_session::internal
