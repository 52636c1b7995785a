// How long the deadline owner takes to answer a cancel: from setting the
// cancel signal to the Cancelled answer being joinable (goal: within 1 ms,
// the loop's longest sleep while a timer is pending).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/runtime/runtime.h"

#include "host-control/synthetic_world/clock.h"
#include "host/viewer_control/actor_deadline/deadline.h"

namespace {

namespace rt = platform::runtime;
namespace ad = tavric_host::actor_deadline;
namespace hc = tavric_host_control;

void BM_DeadlineCancelAnswered(benchmark::State& state) {
  auto runtime = rt::Runtime::current_thread();
  const rt::Instant origin = runtime.block_on([]() -> rt::Task<rt::Instant> { co_return rt::now(); }());
  auto owner =
      ad::OwnedDeadlines::spawn(std::make_unique<tavric_host_control::synthetic_world::MonotonicClock>(origin));
  if (!owner) {
    state.SkipWithError("no deadline thread");
    return;
  }
  auto port = (*owner)->handle();
  std::uint64_t id = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto task = port->schedule(hc::ids::DeadlineId{++id}, hc::ids::Timestamp{3'600'000'000});
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the loop take it in
    const auto start = std::chrono::steady_clock::now();
    task.cancel.set();
    for (;;) {
      auto joined = task.join();
      if (!joined.not_yet()) break;
      std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  (*owner)->seal();
  (void)(*owner)->join();
}
BENCHMARK(BM_DeadlineCancelAnswered)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
BENCHMARK_MAIN();
