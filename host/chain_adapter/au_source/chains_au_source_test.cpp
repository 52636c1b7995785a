/*
 * Starts one window chain through the production port, with a fake spawner and a virtual clock,
 * and then reads it through the audio-visual unit source that sessions use. It checks that a lane
 * is bound only for the generation the actor started, that units and key frame requests reach that
 * record, and that unknown streams yield nothing. The spawner is installed for the whole process,
 * so it has to be in place before the start and removed at the end.
 */
#include "host/chain_adapter/au_source/chains_au_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/chain_adapter/production_chains.h"
#include "host/chain_adapter/testing/actor_side.h"
#include "host/chain_core/testing/virtual_clock.h"
#include "host/chain_spawn/testing/fake_spawner.h"

namespace tavric_host::chain_adapter::au_source {
namespace {

namespace ms = tavric_host_control::model::stream;

TEST(ChainsAuSource, LanesBindToTheActorsGenerationOfAStream) {
  constexpr std::uint32_t kSid = 12;
  auto spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  chain_spawn::install_spawner(spawner);
  auto clock = std::make_shared<chain_core::testing::VirtualClock>();
  auto sent = std::make_shared<std::atomic<bool>>(false);
  // Runs on every virtual sleep and sends a single key unit. The flag is set only when the send
  // succeeds, so a sleep that comes before the producer has a sender leaves the attempt to the
  // next one.
  clock->set_hook([spawner, sent](std::chrono::milliseconds) {
    video_au::BaseAu au;
    au.kind = wire::KIND_KEY;
    if (!sent->load() && spawner->send(kSid, au)) sent->store(true);
  });
  // Holds the coordinator's background jobs until the test runs them, so the teardown happens at a
  // chosen point.
  testing::HeldJobs jobs;
  testing::ActorSide actor;
  auto coordinator = std::make_shared<Coordinator>(jobs.runner());
  ChainsOptions options;
  options.clock = clock;
  auto port = std::make_unique<ProductionChains>(coordinator, options);
  pd::ChainStartRequest request;
  request.ids.sid = ids::StreamId{kSid};
  request.ids.generation = ids::Generation{1};
  request.source = ms::SourceSel::window(30);
  auto started = port->start(request, actor.sink(kSid, 1, 601));
  (void)testing::await_task(started.readiness);

  ChainsAuSource source{ChainsHandle(coordinator)};
  EXPECT_EQ(source.subscribe_bound(kSid, std::nullopt), std::nullopt);  // a lane needs its binding
  // The record was started as generation 1, so a lane asking for 2 is refused.
  EXPECT_EQ(source.subscribe_bound(kSid, 2), std::nullopt);
  auto sub = source.subscribe_bound(kSid, 1);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->source, (wire::SourceIdent{true, 30, ""}));
  EXPECT_EQ(sub->gen, 1u);
  EXPECT_EQ(sub->source_gen, 0u);
  EXPECT_FALSE(sub->chroma.has_value());
  EXPECT_FALSE(sub->startup);
  video_au::BaseAu unit;
  unit.fid = 77;
  ASSERT_TRUE(spawner->send(kSid, unit));
  EXPECT_EQ(sub->base.try_recv()->fid, 77u);

  // The subscription carries the record's retained producer; it prepares
  // nothing until the session's egress installs its checks, and then only
  // while they admit the lane.
  ASSERT_NE(sub->producer, nullptr);
  EXPECT_EQ(sub->producer->prepare(pd::KeyframeReason::ClientRequest, false), nullptr);
  // Shared with the admission check, so the test can change the answer after the check is
  // installed.
  auto admitted = std::make_shared<bool>(false);
  sub->producer->set_checks([admitted] { return *admitted; }, [] { return false; });
  EXPECT_EQ(sub->producer->prepare(pd::KeyframeReason::ClientRequest, false), nullptr);
  *admitted = true;
  EXPECT_NE(sub->producer->prepare(pd::KeyframeReason::ClientRequest, false), nullptr);

  EXPECT_EQ(source.source(kSid), (wire::SourceIdent{true, 30, ""}));
  EXPECT_EQ(source.source(kSid + 1), std::nullopt);
  // The unbound form names no generation and needs only a stream that exists.
  EXPECT_TRUE(source.subscribe(kSid).has_value());
  EXPECT_EQ(source.subscribe(kSid + 1), std::nullopt);
  EXPECT_EQ(source.subscribe_chroma(kSid), std::nullopt);
  EXPECT_EQ(source.subscribe_native_av1(kSid, 1), std::nullopt);
  EXPECT_FALSE(source.av1_exclusive(kSid));
  EXPECT_EQ(source.expected_src_gen(kSid), 0u);
  EXPECT_EQ(source.confirm_gen(kSid), 0u);

  // The order matters: producer threads wait on the spawner's own condition variable, so they are
  // released and joined while it is still alive. The held jobs run once the port is gone, and the
  // spawner is uninstalled last.
  spawner->release_all();
  testing::join_released_producers(*coordinator);
  port.reset();
  jobs.run_all();
  chain_spawn::install_spawner(nullptr);
}

}  // namespace
}  // namespace tavric_host::chain_adapter::au_source
