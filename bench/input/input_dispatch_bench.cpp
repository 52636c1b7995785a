// The input hot path end to end: a viewer's "pmove" decoded from its JSON and
// applied as a routed pointer batch (aim already cached, route already
// applied) through the reference dispatcher into the macOS backend, to the
// recorded CoreGraphics post, next to decoding the same bytes alone; and one
// latency timer record. Prints the ratio of the routed path to the decode
// (goal: at most 2) and the timer's cost (goal: at most 50 ns).
//
// Run from a release build: build/release/bench/input_dispatch_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/desktop/input_dispatch/dispatch.h"
#include "host/desktop/input_mac/mac_input_dispatch.h"
#include "host/platform/input_telemetry/histogram.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/input/decode.h"
#include "platform/mac/coregraphics/event.h"
#include "platform/mac/coregraphics/window_server.h"

namespace {

namespace cg = platform::mac::coregraphics;
using namespace tavric_host;

constexpr std::string_view kMove = R"({"t":"pmove","x":512.5,"y":300.25,"w":1280,"h":800,"sid":1})";

struct World {
  World() {
    cg::testing::reset();
    cg::testing::reset_events();
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}, .main = true});
    const auto w = cg::testing::add_window({.owner_pid = 42, .bounds = {100, 80, 1280, 800}});
    stream_mgr::testing::reset();
    stream_mgr::StreamDesc d;
    d.source = stream_mgr::SourceSel::window(w);
    d.sid = stream_mgr::StreamId(1);
    d.state = stream_mgr::StreamState::active();
    d.confirm_gen = 1;
    stream_mgr::testing::insert_row(d);
    backend = input_mac::MacInputDispatch::create();
  }
  std::optional<input_mac::MacInputDispatch> backend;
  input::ReferenceHeld ledger;
  input_authority::Authority authority;
  input_dispatch::ReferenceState state;
};

void BM_DecodeAlone(benchmark::State& s) {
  for (auto _ : s) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    auto m = input::decode_client_message(kMove);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeAlone);

void BM_RoutedMoveToPost(benchmark::State& s) {
  World world;
  input_dispatch::DispatchContext ctx{
      .backend = *world.backend, .ledger = world.ledger, .authority = world.authority, .state = world.state};
  std::uint64_t n = 0;
  for (auto _ : s) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    auto m = input::decode_client_message(kMove);
    std::vector<input::ClientMessage> ops;
    ops.push_back(std::move(*m));
    input_dispatch::dispatch_item(input::InjectorItem{input::RoutedPointerBatch{std::move(ops), 1, 1, false, 1}}, ctx);
    if ((++n & 4095) == 0) cg::testing::reset_events();  // keep the recording small
  }
}
BENCHMARK(BM_RoutedMoveToPost);

// What a timer is made of: one clock read.
void BM_ClockRead(benchmark::State& s) {
  for (auto _ : s) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_ClockRead);

void BM_TimedRecord(benchmark::State& s) {
  for (auto _ : s) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    input_telemetry::Timed t(input_telemetry::Kind::HelperAck);
    benchmark::DoNotOptimize(&t);
  }
}
BENCHMARK(BM_TimedRecord);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions only the medians count; without, the single run.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double decode = ns_["BM_DecodeAlone"];
    const double routed = ns_["BM_RoutedMoveToPost"];
    if (decode > 0) std::printf("routed pmove / decode alone: %.2f (goal <= 2)\n", routed / decode);
    std::printf("one Timed record: %.1f ns (goal <= 50); one clock read: %.1f ns\n", ns_["BM_TimedRecord"],
                ns_["BM_ClockRead"]);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
