#include "host/chains/chain_registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"

namespace tavric_host::chain_registry {
namespace {

using namespace std::chrono_literals;
using chain_core::testing::VirtualClock;
using chain_spawn::BaseSender;
using chain_spawn::ChainSpawner;
using chain_spawn::ChromaSender;
using chain_spawn::ProducerThread;
using chain_spawn::SourceSel;
using chain_spawn::StartResult;
using chain_spawn::testing::FakeSpawner;

video_au::BaseAu key_unit() {
  video_au::BaseAu au;
  au.kind = wire::KIND_KEY;
  au.codec = "avc1.640028";
  au.width = 640;
  au.height = 360;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return au;
}

struct RegistryFixture : ::testing::Test {
  void TearDown() override {
    spawner->release_all();
    for (const std::uint32_t sid : opened) {
      // A producer left held by a test ends now; its teardown then succeeds.
      if (auto live = registry.get(StreamId(sid))) {
        const auto& chain = live->chain();
        while (chain->producer_state() == chain_core::Producer::State::Running && !chain->producer_finished()) {
          std::this_thread::yield();
        }
      }
      EXPECT_TRUE(registry.teardown(StreamId(sid)));
    }
  }
  std::shared_ptr<LiveChain> open(std::uint32_t sid, stream_mgr::SourceSel source = stream_mgr::SourceSel::display(1)) {
    auto live = registry.spawn(StreamId(sid), source, 4'000'000, spawner, clock);
    EXPECT_TRUE(live.has_value()) << (live ? "" : live.error().debug());
    if (!live) return nullptr;
    opened.push_back(sid);
    return *live;
  }

  Registry registry;
  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::vector<std::uint32_t> opened;
};

TEST_F(RegistryFixture, RefusedOpensRegisterNothing) {
  (void)open(301);
  spawner->refuse_next("ScreenCaptureKit found no window");
  struct Case {
    const char* name;
    std::uint32_t sid;
    stream_mgr::SourceSel source;
    std::string error;
  };
  const Case cases[] = {
      {"the primary is not spawned here", 0, stream_mgr::SourceSel::display(1), "NoSuchStream(StreamId(0))"},
      {"an id already open", 301, stream_mgr::SourceSel::display(1), "AlreadyOpen(StreamId(301))"},
      {"the backend refused", 302, stream_mgr::SourceSel::window(5),
       "BackendRefused(\"ScreenCaptureKit found no window\")"},
      {"a source id capture cannot take", 303, stream_mgr::SourceSel::window(1ULL << 32),
       "BackendRefused(\"the source id does not fit a capture source\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = registry.spawn(StreamId(c.sid), c.source, 4'000'000, spawner, clock);
    ASSERT_FALSE(live.has_value());
    EXPECT_EQ(live.error().debug(), c.error);
    if (c.sid != 301) {
      EXPECT_EQ(registry.get(StreamId(c.sid)), nullptr);
    }
  }
  auto held = registry.chains();
  EXPECT_EQ(held.map.size(), 1u);
  EXPECT_TRUE(held.map.contains(301));
}

TEST_F(RegistryFixture, AnOpenChainBecomesReadyAndServesSubscribers) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  clock->set_hook([fake = spawner, sent](std::chrono::milliseconds) {
    if (!sent->load() && fake->send(310, key_unit())) sent->store(true);
  });
  auto live = open(310, stream_mgr::SourceSel::window(42));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(registry.get(StreamId(310)), live);
  const auto starts = spawner->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].source, SourceSel::window(42));
  EXPECT_FALSE(starts[0].chroma);

  // Only the watch thread moves the virtual clock until the unit arrived, so
  // its readiness bound cannot pass first.
  while (live->chain()->readiness() == Readiness::starting()) std::this_thread::yield();
  clock->set_hook(nullptr);
  // A ready chain answers at once, whatever the bound.
  EXPECT_EQ(live->await_ready(5s), Readiness::ready());
  EXPECT_EQ(live->await_ready(0ms), Readiness::ready());

  const auto capture = spawner->chains()->chain(310);
  auto first = live->subscribe();
  EXPECT_EQ(capture->audience(), 1u);
  auto second = live->subscribe();
  EXPECT_EQ(capture->audience(), 2u);
  ASSERT_TRUE(spawner->send(310, key_unit()));
  EXPECT_TRUE(first.try_recv().has_value());
  EXPECT_TRUE(second.try_recv().has_value());
}

TEST_F(RegistryFixture, AProducerThatWillNotStopKeepsItsRegistrationUntilARetrySucceeds) {
  auto live = open(320);
  ASSERT_NE(live, nullptr);
  // The producer ignores its stop: the 3 s join (virtual) runs out.
  EXPECT_FALSE(registry.teardown(StreamId(320)));
  EXPECT_EQ(registry.get(StreamId(320)), live);
  EXPECT_FALSE(live->chain()->is_retired());
  // A second open of the stream is still refused: its source stays claimed.
  EXPECT_EQ(registry.spawn(StreamId(320), stream_mgr::SourceSel::display(1), 1, spawner, clock).error().kind,
            StreamError::Kind::AlreadyOpen);

  spawner->release(320);
  while (!live->chain()->producer_finished()) std::this_thread::yield();
  EXPECT_TRUE(registry.teardown(StreamId(320)));
  EXPECT_EQ(registry.get(StreamId(320)), nullptr);
  EXPECT_TRUE(live->chain()->is_retired());
  EXPECT_EQ(spawner->stops(), std::vector<std::uint32_t>{320});
  // Nothing registered answers true at once.
  EXPECT_TRUE(registry.teardown(StreamId(320)));
  EXPECT_TRUE(registry.teardown(StreamId(399)));
  opened.clear();
}

// A spawner whose start waits at a gate, so a second open can arrive while
// the first is still being built.
class GatedSpawner final : public ChainSpawner {
 public:
  StartResult start(std::uint32_t, SourceSel, std::uint32_t, BaseSender) override {
    std::unique_lock lock(mu_);
    ++entered_;
    wake_.notify_all();
    wake_.wait(lock, [&] { return open_; });
    return std::optional<ProducerThread>();  // detached: nothing to join
  }
  void stop(std::uint32_t) override {}
  const std::shared_ptr<capture_mac::chain::ChainRegistry>& chains() const override { return chains_; }
  StartResult start_primary(SourceSel, std::uint32_t, std::uint32_t, BaseSender, std::optional<ChromaSender>,
                            chain_spawn::NativeStartupSeed) override {
    return std::unexpected(std::string("not here"));
  }
  void await_entered() {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return entered_ > 0; });
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    open_ = true;
    wake_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  int entered_ = 0;
  bool open_ = false;
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains_ = capture_mac::chain::ChainRegistry::make();
};

TEST_F(RegistryFixture, TwoOpensOfOneStreamNeverStartTwoProducers) {
  auto gated = std::make_shared<GatedSpawner>();
  std::expected<std::shared_ptr<LiveChain>, StreamError> first = std::unexpected(StreamError{});
  std::thread opener(
      [&] { first = registry.spawn(StreamId(330), stream_mgr::SourceSel::display(1), 1, gated, clock); });
  gated->await_entered();
  // The id is reserved while its chain is built.
  auto second = registry.spawn(StreamId(330), stream_mgr::SourceSel::display(1), 1, gated, clock);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, StreamError::Kind::AlreadyOpen);
  EXPECT_EQ(registry.get(StreamId(330)), nullptr);
  gated->open_gate();
  opener.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(gated->entered(), 1);
  EXPECT_EQ(registry.get(StreamId(330)), *first);
  opened.push_back(330);
}

[[noreturn]] void spawn_without_chain() {
  auto fake = std::make_shared<FakeSpawner>();
  std::uint32_t sid = 100'000;
  while (fake->chains()->chain(sid)->sid() == sid) ++sid;
  const auto primary = fake->chains()->primary_chain();
  primary->request_stop();
  Registry registry;
  auto live =
      registry.spawn(StreamId(sid), stream_mgr::SourceSel::display(1), 1, fake, std::make_shared<VirtualClock>());
  const bool refused = !live && live.error().text == chain_spawn::CHAIN_REGISTRY_FULL;
  const bool untouched = primary->run_gate().should_stop() && fake->starts().empty();
  std::_Exit(refused && untouched ? 0 : 1);
}

// Run in a child process: it fills the process's capture chains for good.
TEST(RegistryDeathTest, AStreamWithoutACaptureChainOfItsOwnIsRefusedAndThePrimaryUntouched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_without_chain(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavric_host::chain_registry
