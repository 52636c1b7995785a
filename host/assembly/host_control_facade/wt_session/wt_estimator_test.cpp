// A "wt" session's link estimator, started by its root's activation over a
// real host-control actor with the host's quality owner: its passes publish
// the session's allocation into the registry the chain ladders read, under
// the actor's claim, and it ends with the session, leaving nothing that holds
// the session's book.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/encode/chain_ladder/testing/fake_recovery.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "media-core/frame/wallclock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

using namespace std::chrono_literals;

// The session's published lanes (sid, epoch); none while the session has no
// row.
struct Published {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lanes;
  bool counts = false;
  std::uint64_t age_us = 0;  // since the last publication
};

std::optional<Published> published(const ladder_alloc::AllocRegistry& registry, std::uint64_t allocator,
                                   std::uint64_t wall_us) {
  for (const auto& row : registry.snapshot(wall_us)) {
    if (row.id != allocator) continue;
    Published p;
    p.counts = row.counts_for_ceiling;
    p.age_us = row.age_us;
    for (const auto& a : row.allocations) p.lanes.emplace_back(a.sid, a.epoch);
    return p;
  }
  return std::nullopt;
}

using testing::idle_chains;

TEST(WtEstimator, ASessionsEstimatorPublishesItsAllocationAndEndsWithTheSession) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    auto wt = std::make_shared<carrier_web_wt::testing::FakeWtSession>();
    auto carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr);
    // The host's registry, which outlives the session.
    const auto registry = std::make_shared<ladder_alloc::AllocRegistry>();
    SessionInputs in = testing::ActorRig::owner_inputs(carrier);
    in.ladders = chain_ladder::ChainLadders(nullptr, registry);
    auto services =
        std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = idle_chains()}, std::move(in));
    std::weak_ptr<feedback::SessionFeedback> hub = services->feedback();
    const std::uint64_t allocator = services->feedback()->quality_requests().allocator()->id();

    const rt::Instant started = rt::now();
    const std::uint64_t wall0 = media_core::frame::wallclock_us();
    const auto wall_now = [&] {
      return wall0 + static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - started).count());
    };
    auto starting =
        sra::start_direct_with_transport(rig.owner, std::make_shared<OwnerAdmission>(rig.admission()), carrier,
                                         sra::TransportSetup::plain({}, std::nullopt), services, rig.quality->second);
    auto driver = co_await std::move(starting);
    WT_ASSERT(driver.has_value());

    // The lane the session's forwarder would publish. The recording egress
    // port never hands the lane to the session's coordinator, so the actor's
    // claim admits no lane: the publication carries none.
    co_await rt::sleep(100ms);  // the activation enters supervised mode: no lane until one is claimed
    services->feedback()->publish_lane(0, 1);

    // The estimator's start publishes the session's allocation. The actor's
    // permission hook withholds the unadmitted lane from measurement, so the
    // passes since find no measurable lane and publish nothing more.
    co_await rt::sleep(21s);
    const std::optional<Published> seen = published(*registry, allocator, wall_now());
    WT_ASSERT(seen.has_value());
    EXPECT_TRUE(seen->counts);  // published as live: it counts for the chains' ceilings
    EXPECT_TRUE(seen->lanes.empty());
    EXPECT_GE(seen->age_us, 20'000'000U);

    // The estimator is the hub's recovery consumer: a lane's request waits
    // for it and is armed when it is taken.
    auto keys = std::make_shared<feedback::testing::KeyLog>();
    EXPECT_EQ(services->feedback()->recovery_queue().post_recovery_request(
                  0, 1, std::make_unique<feedback::testing::FakePreparedKey>(keys, true)),
              nullptr);
    co_await rt::sleep(10ms);
    EXPECT_EQ(keys->armed.size(), 1U);

    // The roots' stop ends the session and its estimator with it.
    co_await rig.stop();
    services.reset();
    { auto gone = std::move(driver); }
    EXPECT_TRUE(hub.expired()) << "a task still holds the session's feedback book";
    EXPECT_FALSE(
        published(*registry, allocator, wall_now()).has_value());  // dropping the book forgot the session's entry
  }());
}

// A session on the native path under its own congestion controller gets the
// native policy runner as its estimator: its first publication carries the
// native intent (the base and chroma top rates, 60 frames a second, no chroma
// while none is live). The runner takes no recovery requests, so its book is
// no recovery consumer: a lane's request comes back to the lane to arm at
// once instead of waiting for no one.
TEST(WtEstimator, ANativeSessionUnderItsControllerRunsTheNativePolicyRunner) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    auto wt = std::make_shared<carrier_web_wt::testing::FakeWtSession>();
    auto carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr);
    SessionInputs in = testing::ActorRig::owner_inputs(carrier);
    in.native_activation = native_googcc_root::Activation::make();
    auto services =
        std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = idle_chains()}, std::move(in));
    const auto hub = services->feedback();
    hub->publish_lane(0, 1);
    auto estimator = services->estimator({.base_bps = 8'000'000, .chroma_bps = 3'000'000});
    WT_ASSERT(estimator.has_value());
    auto running = rt::spawn(std::move(estimator->run));
    co_await rt::sleep(10ms);

    EXPECT_EQ(hub->quality_requests().allocator()->native_source_intent(media_core::frame::wallclock_us()),
              (ladder_alloc::NativeSourceIntent{
                  {{.sid = 0, .epoch = 1, .bps = 8'000'000, .primary_share = 0, .frame_rate = 60}},
                  8'000'000,
                  3'000'000,
                  false}));
    auto keys = std::make_shared<feedback::testing::KeyLog>();
    EXPECT_NE(hub->recovery_queue().post_recovery_request(
                  0, 1, std::make_unique<feedback::testing::FakePreparedKey>(keys, true)),
              nullptr);

    running.abort();
    (void)co_await std::move(running);
    co_await rig.stop();
  }());
}

// A data-channel session's estimator runs over its own book, bound to the
// data-channel carrier: before its first wait and around every pass it walks
// the host's chain ladder table, where it stamps a recovery of this session
// whose check fails. It ends with the session, leaving nothing that holds
// the session's book and nothing that walks the plans.
TEST(WtEstimator, ADataChannelSessionsEstimatorWalksTheTablesSourcePlansAndEndsWithTheSession) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    ladder_alloc::AllocRegistry registry;
    auto table = chain_ladder::ChainLadderTable::make(registry, std::make_shared<chain_ladder::testing::FakePorts>());
    table->ensure(0, 8'000'000, 0);
    WT_ASSERT(table->bind_source_checked(0, 5));

    auto link = testing::established_link();
    const DcCarrier carrier = carrier_web_dc::WebRtcCarrier::build(link, std::nullopt, false);
    auto services = std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = idle_chains()},
                                                 SessionInputs{.carrier = carrier,
                                                               .identity = 4,
                                                               .connection = 4,
                                                               .base_bps = 8'000'000,
                                                               .fps = 30,
                                                               .display = viewer_display_wake(),
                                                               .ladders = chain_ladder::ChainLadders(table),
                                                               .ladder_table = table});
    carrier->bind_capacity_feedback(services->feedback());
    std::weak_ptr<feedback::SessionFeedback> hub = services->feedback();
    const std::uint64_t session = services->feedback()->context().reporter_id;

    // A source recovery authorised for this session, its check failing.
    auto owner = std::make_shared<chain_ladder::testing::FakeClaimOwner>();
    owner->window = chain_ladder::ClaimWindow{rt::now(), rt::now() + 60s, {}};
    auto passing = std::make_shared<std::atomic<bool>>(true);
    auto check = std::make_shared<std::function<bool()>>([passing] { return passing->load(); });
    WT_ASSERT(
        table->authorize_source_recovery(0, 5, chain_ladder::testing::token_of(owner, 5, 21), check, {session, 0}));
    passing->store(false);
    const auto pending = [&] { return table->plan_terms(0)->source_recovery->pending.has_value(); };
    EXPECT_FALSE(pending());

    const carrier::SharedCarrier<carrier_web_dc::WebRtcCarrier> shared(carrier);
    auto starting =
        sra::start_direct_with_transport(rig.owner, std::make_shared<OwnerAdmission>(rig.admission()), shared,
                                         sra::TransportSetup::plain({}, std::nullopt), services, rig.quality->second);
    auto driver = co_await std::move(starting);
    WT_ASSERT(driver.has_value());
    co_await rt::sleep(100ms);
    services->feedback()->publish_lane(0, 1);
    co_await rt::sleep(1s);
    EXPECT_TRUE(pending()) << "the walk stamped the failing recovery";

    // The roots' stop ends the session and its estimator with it.
    co_await rig.stop();
    services.reset();
    { auto gone = std::move(driver); }
    EXPECT_TRUE(hub.expired()) << "a task still holds the session's feedback book";
    // A new failing recovery of the same session stays unstamped.
    WT_ASSERT(table->retire_source_recovery_after_withheld(0, 5, chain_ladder::testing::token_of(owner, 5, 21)));
    passing->store(true);
    WT_ASSERT(
        table->authorize_source_recovery(0, 5, chain_ladder::testing::token_of(owner, 5, 22), check, {session, 0}));
    passing->store(false);
    co_await rt::sleep(11s);
    EXPECT_FALSE(pending()) << "nothing walks the plans once the session ended";
  }());
}

// The chain's ceiling for stream 0 in the registry the chain ladders read.
std::optional<ladder_alloc::ChainCeiling> primary_ceiling(const ladder_alloc::AllocRegistry& registry) {
  return registry.ceiling_for(0, media_core::frame::wallclock_us());
}

// What the host composes into every session decides whether its recovery
// keys may be cut: with the host's own declarations the estimator seeds its
// tier from the start, the session's allocation carries it, and the primary
// chain's recovery budget opens; without them the allocation carries no
// tier and the budget stays shut.
TEST(WtEstimator, TheHostsDeclarationsLetASessionsEstimatorOpenThePrimarysRecoveryBudget) {
  // The host's registry: its ladders hand it to the sessions and its
  // options' recovery budget reads it.
  const auto registry = std::make_shared<ladder_alloc::AllocRegistry>();
  for (const bool declared : {true, false}) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([declared, registry]() -> rt::Task<void> {
      const WtSessionOptions options{.base_bps = 8'000'000, .allocations = registry};
      auto wt = std::make_shared<carrier_web_wt::testing::FakeWtSession>();
      auto services = std::make_shared<WtServices>(
          HostContext{.role_adapter = role_adapter::compose_without_input_owner(), .chains = idle_chains()},
          SessionInputs{.carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr),
                        .base_bps = options.base_bps,
                        .fps = options.fps,
                        .software_producer = declared ? options.software_producer : nullptr,
                        .recovery_budget = declared ? options.recovery_budget : nullptr,
                        .ladders = chain_ladder::ChainLadders(nullptr, registry)});
      services->feedback()->publish_lane(0, 1);
      auto estimator = services->estimator({});
      WT_ASSERT(estimator.has_value());
      auto running = rt::spawn(std::move(estimator->run));
      co_await rt::sleep(100ms);  // the estimator's start publishes the first allocation

      const auto ceiling = primary_ceiling(*registry);
      WT_ASSERT(ceiling.has_value());
      EXPECT_EQ(ceiling->tier.has_value(), declared);
      EXPECT_EQ(options.recovery_budget(0, media_core::frame::wallclock_us()), declared);
      running.abort();
      (void)co_await std::move(running);
    }());
  }
  EXPECT_FALSE(primary_ceiling(*registry).has_value()) << "the sessions' allocations went with them";
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
