// Opening an extra stream until it is Active, through the stream manager
// (limits, claimed sources, the row, the reservation, the chain started and
// its first frame awaited, the commit), beside the floor: the same chain
// spawned through the chain registry and its first frame awaited alone. The
// producers are the test spawner's, fed one key frame as soon as each starts;
// closing and tearing down happen outside the timed part, and each side runs
// its one stream id again every turn (its capture chain is kept between runs). The goal is the
// manager within 1.05× the floor; figures come from a release build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "host/chains/chain_registry/registry.h"
#include "host/chains/chain_registry/stream_chains.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "host/policy/stream_mgr/stream_mgr.h"

namespace {

namespace cr = tavric_host::chain_registry;
namespace sm = tavric_host::stream_mgr;
using namespace std::chrono_literals;

tavric_host::video_au::BaseAu first_unit() {
  tavric_host::video_au::BaseAu au;
  au.kind = tavric_host::wire::KIND_KEY;
  au.codec = "avc1.640028";
  au.width = 1280;
  au.height = 720;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return au;
}

// Feeds the first key frame to the producer started after `before` starts;
// gives up once `done` is set (a start that was refused never comes).
std::thread feed_next(const std::shared_ptr<tavric_host::chain_spawn::testing::FakeSpawner>& spawner,
                      std::size_t before, const std::atomic<bool>& done) {
  return std::thread([spawner, before, &done] {
    while (!done.load()) {
      const auto starts = spawner->starts();
      if (starts.size() > before && spawner->send(starts[before].sid, first_unit())) return;
      std::this_thread::yield();
    }
  });
}

void BM_ManagerOpenToActive(benchmark::State& state) {
  sm::testing::reset();
  sm::testing::reserve_ids_from(100000);
  auto registry = std::make_shared<cr::Registry>();
  auto spawner = std::make_shared<tavric_host::chain_spawn::testing::FakeSpawner>();
  sm::StreamManager manager(std::make_shared<cr::RegistryStreamChains>(registry, spawner));
  std::size_t started = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::atomic<bool> done{false};
    std::thread feeder = feed_next(spawner, started, done);
    const auto opened = manager.open_stream_ticketed(sm::SourceSel::display(2), "Display 2", 8'000'000, std::nullopt,
                                                     sm::stop_state(), false);
    state.PauseTiming();
    done.store(true);
    feeder.join();
    ++started;
    if (!opened) {
      state.SkipWithError(opened.error().debug().c_str());
      break;
    }
    spawner->release(opened->value());
    (void)manager.close_stream_inner(*opened, std::nullopt, false, 0);
    // The next open takes the same id again: the process keeps a capture
    // chain for every id it ever ran, up to its limit.
    sm::testing::reserve_ids_from(100000);
    state.ResumeTiming();
  }
  spawner->release_all();
  sm::testing::reset();
}
BENCHMARK(BM_ManagerOpenToActive)->UseRealTime();

void BM_RegistrySpawnAndAwaitReadyAlone(benchmark::State& state) {
  auto registry = std::make_shared<cr::Registry>();
  auto spawner = std::make_shared<tavric_host::chain_spawn::testing::FakeSpawner>();
  const std::uint32_t sid = 200000;  // the same id each turn, as the manager's
  std::size_t started = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::atomic<bool> done{false};
    std::thread feeder = feed_next(spawner, started, done);
    auto live = registry->spawn(sm::StreamId(sid), sm::SourceSel::display(2), 8'000'000, spawner);
    const bool ready = live && (*live)->await_ready(5000ms).kind == tavric_host::chain_spawn::Readiness::Kind::Ready;
    state.PauseTiming();
    done.store(true);
    feeder.join();
    ++started;
    if (!ready) {
      state.SkipWithError(live ? "the chain did not become ready" : live.error().debug().c_str());
      break;
    }
    spawner->release(sid);
    (void)registry->teardown(sm::StreamId(sid));
    state.ResumeTiming();
  }
  spawner->release_all();
}
BENCHMARK(BM_RegistrySpawnAndAwaitReadyAlone)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
