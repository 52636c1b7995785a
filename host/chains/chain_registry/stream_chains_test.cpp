#include "host/chains/chain_registry/stream_chains.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_registry/capture_backend.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"

namespace tavric_host::chain_registry {
namespace {

using namespace std::chrono_literals;
using stream_mgr::StreamOwner;

video_au::BaseAu first_unit() {
  video_au::BaseAu au;
  au.kind = wire::KIND_KEY;
  au.codec = "avc1.640028";
  au.width = 1280;
  au.height = 720;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return au;
}

struct ManagedChains : ::testing::Test {
  void SetUp() override { stream_mgr::testing::reset(); }
  void TearDown() override {
    spawner->release_all();
    std::vector<std::uint32_t> ids;
    {
      auto held = registry->chains();
      for (const auto& [id, _] : held.map) ids.push_back(id);
    }
    for (const std::uint32_t id : ids) {
      if (auto live = registry->get(stream_mgr::StreamId(id)))
        while (!live->chain()->producer_finished()) std::this_thread::yield();
      EXPECT_TRUE(registry->teardown(stream_mgr::StreamId(id)));
    }
    stream_mgr::testing::reset();
  }
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<chain_spawn::testing::FakeSpawner> spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  std::shared_ptr<chain_core::testing::VirtualClock> clock = std::make_shared<chain_core::testing::VirtualClock>();
  stream_mgr::StreamManager manager{std::make_shared<RegistryStreamChains>(registry, spawner, clock)};
};

TEST_F(ManagedChains, AnExtraStreamGoesActiveAfterItsFirstFrameAndAStalledOneIsRetired) {
  // The first stream's producer sends its first unit once it has subscribed.
  // Time holds still until the watch has seen that unit: the watch's own
  // polling moves the virtual clock too, and on a busy machine it could run
  // the readiness bound out before the producer's first unit went.
  stream_mgr::testing::reserve_ids_from(400);
  auto frozen = std::make_unique<chain_core::testing::VirtualClock::Frozen>(*clock);
  std::thread producer([this, &frozen] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!spawner->send(400, first_unit()) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    for (;;) {
      const auto live = registry->get(stream_mgr::StreamId(400));
      if ((live && live->chain()->readiness() != chain_spawn::Readiness::starting()) ||
          std::chrono::steady_clock::now() > give_up)
        break;
      std::this_thread::yield();
    }
    frozen.reset();
  });
  const auto opened =
      manager.open_stream_ticketed(stream_mgr::SourceSel::window(42), "Notes", 8'000'000, StreamOwner{5, 1}, 0, false);
  producer.join();
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(stream_mgr::get(*opened)->state, stream_mgr::StreamState::active());
  ASSERT_NE(registry->get(*opened), nullptr);

  // The second never sends: after the 5 s bound (virtual) the row goes and
  // its reservation comes back.
  const auto stalled = manager.open_stream_ticketed(stream_mgr::SourceSel::display(2), "Display 2", 8'000'000,
                                                    StreamOwner{5, 1}, 0, false);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().text.starts_with("chain did not become ready: ")) << stalled.error().debug();
  EXPECT_FALSE(stream_mgr::get(stream_mgr::StreamId(401)));
  EXPECT_EQ(stream_mgr::encoders_reserved(), 1u);
}

TEST_F(ManagedChains, TheBackendSwitchesOnlyALiveChainAndThePrimaryAnswersGenerationZero) {
  using stream_mgr::SourceSel;
  const auto backend = std::make_shared<RegistryCaptureBackend>(registry, spawner);
  // A stream whose chain was torn down: refused, and no chain is made for it.
  EXPECT_EQ(backend->retarget(stream_mgr::StreamId(410), SourceSel::window(7)).error(), "no live chain for sid 410");
  EXPECT_EQ(spawner->chains()->existing(410), nullptr);
  EXPECT_TRUE(spawner->starts().empty());

  // A live one switches its capture chain; a swap through the manager
  // commits the generation the chain reports.
  ASSERT_TRUE(registry->spawn(stream_mgr::StreamId(411), SourceSel::display(2), 1, spawner, clock));
  const auto chain = spawner->chains()->chain(411);
  const std::uint64_t before = chain->generation();
  EXPECT_EQ(backend->retarget(stream_mgr::StreamId(411), SourceSel::window(7)), before + 1);
  EXPECT_EQ(chain->source(), chain_api::SourceSel::window(7));
  stream_mgr::testing::insert_row({SourceSel::window(7), StreamOwner{5, 1}, std::nullopt, "w",
                                   stream_mgr::StreamState::active(), before + 1, stream_mgr::StreamId(411), 0});
  stream_mgr::StreamManager swapping{std::make_shared<RegistryStreamChains>(registry, spawner, clock),
                                     std::make_shared<stream_mgr::NoInjectorRoutes>(), backend};
  const auto swapped =
      swapping.retarget_swap_ticketed(stream_mgr::StreamId(411), SourceSel::display(3), "Display 3", 6, 0, false);
  ASSERT_TRUE(swapped) << swapped.error().debug();
  EXPECT_EQ(*swapped, (std::pair<std::uint32_t, std::uint64_t>{1, before + 2}));
  EXPECT_EQ(chain->source(), chain_api::SourceSel::display(3));
  EXPECT_EQ(stream_mgr::get(stream_mgr::StreamId(411))->chain_gen, before + 2);

  // The primary's chain moves on; its row's generation stays 0.
  const auto primary = spawner->chain(0);
  const std::uint64_t primary_before = primary->generation();
  EXPECT_EQ(backend->retarget(stream_mgr::StreamId::PRIMARY, SourceSel::display(5)), 0u);
  EXPECT_GT(primary->generation(), primary_before);
  EXPECT_EQ(primary->source(), chain_api::SourceSel::display(5));
}

}  // namespace
}  // namespace tavric_host::chain_registry
