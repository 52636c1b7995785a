#include "host/chains/chain_spawn/chain_spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host::chain_spawn {
namespace {

TEST(Readiness, PrintsAsItsVariant) {
  EXPECT_EQ(Readiness::starting().debug(), "Starting");
  EXPECT_EQ(Readiness::ready().debug(), "Ready");
  EXPECT_EQ(Readiness::failed("chain closed").debug(), "Ended(Failed(chain closed))");
}

TEST(SpawnerStart, ThePrimaryStartsWithItsChromaAndOthersWithout) {
  auto fake = std::make_shared<testing::FakeSpawner>();
  auto [base, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
  auto chroma = platform::runtime::broadcast::channel<capture_mac::ChromaAu>(8).first;
  auto primary = spawner_start(*fake, 0, SourceSel::display(2), 1, 1, base, chroma);
  auto secondary = spawner_start(*fake, 5, SourceSel::window(9), 1, 1, base, chroma);
  ASSERT_TRUE(primary.has_value() && primary->has_value());
  ASSERT_TRUE(secondary.has_value() && secondary->has_value());
  const auto starts = fake->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0].primary);
  EXPECT_TRUE(starts[0].chroma);
  EXPECT_FALSE(starts[1].primary);
  EXPECT_FALSE(starts[1].chroma);
  EXPECT_EQ(starts[1].source, SourceSel::window(9));
  fake->refuse_next("no");
  EXPECT_EQ(spawner_start(*fake, 6, SourceSel::display(1), 1, 0, base, std::nullopt).error(), "no");
  fake->release_all();
  (void)(*primary)->join();
  (void)(*secondary)->join();
}

TEST(MacSpawner, ASecondaryWindowSourceIsSeededWithoutAGenerationBump) {
  const auto chains = capture_mac::chain::ChainRegistry::make();
  auto chain = chains->chain(17);
  const auto before = chain->generation();
  chain->request_stop();  // the capture run leaves at once
  auto [base, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
  MacSpawner spawner(chains);
  auto started = spawner.start(17, SourceSel::window(42), 1'000'000, base);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->name(), "tavric-chain-17");
  EXPECT_EQ(chain->source(), SourceSel::window(42));
  EXPECT_EQ(chain->generation(), before);
  (void)(*started)->join();
}

// A stream's tables are made on its first start, in the book the spawner is
// given, and every later run of the stream is handed the same ones.
TEST(MacSpawner, AStreamsRunsShareTheTablesMadeOnItsFirstStart) {
  std::vector<std::uint32_t> made;
  auto book = std::make_shared<chain_api::ChainTablesBook>([&made](std::uint32_t sid) {
    made.push_back(sid);
    return std::make_shared<chain_api::ChainTables>();
  });
  const auto chains = capture_mac::chain::ChainRegistry::make();
  MacSpawner spawner(chains, book);
  EXPECT_EQ(spawner.tables(), book);
  EXPECT_EQ(book->find(18), nullptr) << "never started";
  chains->chain(18)->request_stop();  // each run leaves at once
  auto [base, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
  std::shared_ptr<chain_api::ChainTables> first;
  for (int run = 0; run < 2; ++run) {
    auto started = spawner.start(18, SourceSel::window(42), 1'000'000, base);
    ASSERT_TRUE(started.has_value() && started->has_value());
    (void)(*started)->join();
    if (!first) first = book->find(18);
    EXPECT_EQ(book->find(18), first);
  }
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(made, std::vector<std::uint32_t>{18});
}

TEST(MacSpawner, ABookOfItsOwnMakesWholeTables) {
  const auto tables = MacSpawner(capture_mac::chain::ChainRegistry::make()).tables()->tables(5);
  ASSERT_NE(tables, nullptr);
  EXPECT_NE(tables->admission, nullptr);
  EXPECT_NE(tables->band, nullptr);
  EXPECT_NE(tables->diag, nullptr);
}

// Waits (yielding, never sleeping) until `done`; false after 30 s.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The Mac's sound reaches the viewers once: the primary's stream puts it on
// the host's audio bus, a second stream's on a bus of its own.
TEST(MacSpawner, OnlyThePrimarysStreamPutsTheSystemAudioOnTheHostsBus) {
  namespace cg = platform::mac::coregraphics;
  namespace sck = platform::mac::screencapturekit;
  cg::testing::reset();
  sck::testing::reset();
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 320, 180}, .pixel_width = 320, .pixel_height = 180});
  cg::testing::add_display({.id = 2, .bounds = {320, 0, 256, 144}, .pixel_width = 256, .pixel_height = 144});
  const auto bus = std::make_shared<audio_source::AudioBus>(audio_source::AUDIO_BUS_CAPACITY);
  auto heard = bus->subscribe();
  const auto chains = capture_mac::chain::ChainRegistry::make();
  MacSpawner spawner(chains, nullptr, bus);
  auto [base, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
  auto primary = spawner.start_primary(SourceSel::display(1), 1'000'000, 0, base, std::nullopt, nullptr);
  ASSERT_TRUE(primary.has_value() && primary->has_value());
  ASSERT_TRUE(eventually([] { return sck::testing::running_streams() == 1; }));
  sck::testing::pump_audio(2);
  for (int i = 0; i < 2; ++i) {
    const auto chunk = heard.try_recv();
    ASSERT_TRUE(chunk) << i;
    EXPECT_EQ(chunk->channels, 2);
  }
  EXPECT_FALSE(heard.try_recv());

  auto [extra_base, extra_rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
  auto extra = spawner.start(5, SourceSel::display(2), 1'000'000, extra_base);
  ASSERT_TRUE(extra.has_value() && extra->has_value());
  ASSERT_TRUE(eventually([] { return sck::testing::running_streams() == 2; }));
  sck::testing::pump_audio(1);
  EXPECT_TRUE(heard.try_recv());
  EXPECT_FALSE(heard.try_recv()) << "the second stream's sound reached the host's bus";

  chains->primary_chain()->request_stop();
  chains->chain(5)->request_stop();
  (void)(*primary)->join();
  (void)(*extra)->join();
  sck::testing::reset();
  cg::testing::reset();
}

[[noreturn]] void mac_spawner_without_chain() {
  const auto chains = capture_mac::chain::ChainRegistry::make();
  std::uint32_t sid = 200'000;
  while (chains->chain(sid)->sid() == sid) ++sid;
  const auto primary = chains->primary_chain();
  const auto before = primary->source();
  auto [base, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
  auto started = MacSpawner(chains).start(sid, SourceSel::window(42), 1'000'000, base);
  const bool refused = !started && started.error() == CHAIN_REGISTRY_FULL;
  std::_Exit(refused && primary->source() == before ? 0 : 1);
}

// Run in a child process: it fills a registry's capture chains for good.
TEST(MacSpawnerDeathTest, AStreamLeftWithoutACaptureChainIsRefusedRatherThanRunOnThePrimary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(mac_spawner_without_chain(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavric_host::chain_spawn
