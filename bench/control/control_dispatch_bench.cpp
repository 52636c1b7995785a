// Decode-and-dispatch of one viewer "pmove" frame by the control message
// loop (rate limit, strict decode, console filter, authority dispatch, and in
// reference mode the permission check and the input handler), beside parsing
// the same payload into a DOM with nlohmann::json. Allocations are counted
// (allocation_count.cpp replaces the global operator new): the loop's path
// must make none.
#include <benchmark/benchmark.h>

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench/allocation_count/allocation_count.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace {

namespace rt = platform::runtime;
namespace ctl = tavric_host::control;

constexpr std::string_view kPointerMove = R"({"t":"pmove","x":812.5,"y":377.25,"w":1920,"h":1080})";

std::span<const std::uint8_t> payload() {
  return {reinterpret_cast<const std::uint8_t*>(kPointerMove.data()), kPointerMove.size()};
}

void dispatch_pointer_move(benchmark::State& state, ctl::testing::Mode mode) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([&]() -> rt::Task<void> {
    ctl::testing::RecordingAuthority authority(mode);
    authority.record = false;
    ctl::testing::RecordingHandlers handlers;
    handlers.record = false;
    ctl::testing::FixedPermissions permissions;
    // Refills faster than any loop can take, so no frame is dropped.
    ctl::ControlRate rate(1024.0, 1e12, 1024.0, rt::now());
    const ctl::LoopContext ctx{.cid = 1, .permissions = &permissions, .rate = &rate, .handlers = &handlers};
    ctl::MessageLoop<ctl::testing::RecordingAuthority> loop(authority, ctx);
    const auto frame = payload();
    std::size_t allocations = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
      const std::size_t before = allocations_so_far();
      auto flow = loop.on_frame(frame);
      allocations += allocations_so_far() - before;
      benchmark::DoNotOptimize(flow);
    }
    if (loop.dropped() != 0) state.SkipWithError("frames were dropped");
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    co_return;
  }());
}

void BM_ControlLoopPointerMoveActor(benchmark::State& state) {
  dispatch_pointer_move(state, ctl::testing::Mode::actor);
}
BENCHMARK(BM_ControlLoopPointerMoveActor);

void BM_ControlLoopPointerMoveReference(benchmark::State& state) {
  dispatch_pointer_move(state, ctl::testing::Mode::reference);
}
BENCHMARK(BM_ControlLoopPointerMoveReference);

void BM_NlohmannParsePointerMove(benchmark::State& state) {
  std::size_t allocations = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const std::size_t before = allocations_so_far();
    auto doc = nlohmann::json::parse(kPointerMove);
    benchmark::DoNotOptimize(doc);
    allocations += allocations_so_far() - before;
  }
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NlohmannParsePointerMove);

}  // namespace

BENCHMARK_MAIN();
