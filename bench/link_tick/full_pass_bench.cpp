// One full pass of a session's link estimator over its real feedback hub with
// four live lanes, beside one allocation pass of the chain ladder table (the
// host-wide pass every session's publication feeds: 64 sessions, 16 chains,
// as bench/ladder_alloc measures it, and the same table holding this one
// session only). The goal is a full pass no dearer than one chain-ladder pass.
//
// The estimator runs as it does in a session: its task on a virtual-time
// runtime, woken by its 5-second timer. Between passes the viewer's reports of
// those 5 seconds (every 200 ms, each lane) are applied with the clock
// stopped; what is timed is the wake-up, the pass (assembly, controller step,
// tier selection, publication into the allocation registry, its INFO rows
// handed to a receiver that drops them) and the return to the benchmark.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/encode/chain_ladder/ports.h"
#include "host/encode/chain_ladder/table.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/link_tick/link_estimator.h"
#include "host/viewer_feedback/link_tick/session_book.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace {

namespace rt = platform::runtime;
namespace feedback = tavric_host::feedback;
using tavric_host::chain_ladder::ChainLadderTable;
using tavric_host::ladder_alloc::AllocRegistry;
using tavric_host::ladder_alloc::SessionAllocator;
using tavric_host::ladder_alloc::SubSlot;
using tavric_host::link_tick::LinkEstimator;
using tavric_host::link_tick::SessionTickBook;
using namespace std::chrono_literals;

constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kEpoch = 1;
constexpr std::uint32_t kTopBps = 24'000'000;

// Drops every event after the filter let it through, so a pass pays for its
// rows as a host logging at INFO does, short of the writer.
struct DroppingReceiver final : platform::log::Receiver {
  std::uint64_t events = 0;
  void on_event(const platform::log::Event&) noexcept override { ++events; }
};

// What a viewer on a steady 4 Mbit/s link reports on every lane: a unit
// handed and delivered, a link report naming it, its input as activity.
struct Viewer {
  std::shared_ptr<feedback::SessionFeedback> hub;
  std::uint64_t seq = 100;
  std::uint32_t fid = 10;

  void report(std::uint64_t now) {
    hub->lane_hooks().note_activity(now);
    ++fid;
    for (std::uint32_t sid = 0; sid < kLanes; ++sid) {
      {
        auto locked = hub->ledger_for(sid, kEpoch)->lock();
        locked.ledger.record_handed_after_ingest(fid, 100'000, now, now, false);
        locked.ledger.credit_sec(now / 1'000'000, 500'000, 500'000);
      }
      (void)hub->lane_reports().apply_link_fb_at(
          {.sid = sid, .epoch = kEpoch, .pts = now - 10'000, .rfid = fid, .seq = seq}, now);
    }
    ++seq;
  }
};

// The pass's log level: "off" (no row is even considered: the pass as if it
// had no rows), "warn" (the rows disabled, each costing its level check) and
// "info" (every row built and handed to the receiver).
constexpr std::array<const char*, 3> kRowLevels = {"off", "warn", "info"};

void BM_LinkEstimatorFullPass(benchmark::State& state) {
  // Full passes only: the 200 ms capacity passes are the probes' own.
  platform::env::ScopedVar probes("TAVRIC_WT_CAPACITY_PROBE", "0");
  auto receiver = std::make_shared<DroppingReceiver>();
  const char* level = kRowLevels[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string("rows ") + level);
  platform::log::testing::replace_global(receiver, platform::log::Filter::parse(level).value());
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](benchmark::State& st) -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    for (std::uint32_t sid = 0; sid < kLanes; ++sid) hub->publish_lane(sid, kEpoch);
    auto book = std::make_shared<SessionTickBook>(hub, 30, kTopBps, nullptr);
    LinkEstimator est = LinkEstimator::create(book, {}, kTopBps);
    auto running = rt::spawn(std::move(est.task));
    Viewer viewer{hub};
    // The reports fall between passes (100 ms after one, 100 ms before the
    // next): the benchmark wakes 100 ms after each pass.
    co_await rt::sleep(100ms);
    const auto five_seconds = [&]() -> rt::Task<void> {
      for (int i = 0; i < 24; ++i) {
        viewer.report(book->wall_now_us());
        co_await rt::sleep(200ms);
      }
      viewer.report(book->wall_now_us());
    };
    // Two warm-up passes and a first full one before the clock runs.
    for (int i = 0; i < 3; ++i) {
      co_await five_seconds();
      co_await rt::sleep(200ms);
    }
    for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
      st.PauseTiming();
      co_await five_seconds();
      st.ResumeTiming();
      co_await rt::sleep(200ms);  // the pass runs in here
    }
    running.abort();
    (void)co_await std::move(running);
  }(state));
  platform::log::testing::reset_global();
  state.counters["lanes"] = kLanes;
  state.counters["log_events"] = benchmark::Counter(static_cast<double>(receiver->events));
}
BENCHMARK(BM_LinkEstimatorFullPass)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The chain ladder table over `sessions` sessions of four lanes each and
// `chains` chains: one `tick_all` a run.
struct LadderFixture {
  AllocRegistry registry;
  std::shared_ptr<tavric_host::chain_ladder::HostChainPorts> ports =
      std::make_shared<tavric_host::chain_ladder::HostChainPorts>();
  std::shared_ptr<ChainLadderTable> table = ChainLadderTable::make(registry, ports);
  std::vector<std::unique_ptr<SessionAllocator>> sessions;
  static constexpr std::uint64_t kWall = 100'000'000;

  LadderFixture(int session_count, std::uint32_t chains) {
    for (std::uint32_t c = 0; c < chains; ++c) table->ensure(c, 20'000'000, 4'000'000);
    for (int s = 0; s < session_count; ++s) {
      auto a = std::make_unique<SessionAllocator>(registry, kWall);
      std::vector<SubSlot> lanes;
      for (std::uint32_t k = 0; k < kLanes; ++k) lanes.push_back({(static_cast<std::uint32_t>(s) + k * 5) % chains, 1});
      a->set_tier(media_core::ladder::Tier::Main);
      a->publish_inner_with_intent(2'000'000 + 150'000 * static_cast<std::uint32_t>(s), lanes, lanes[0].sid, 3'000'000,
                                   true, true, true, kWall, 0, std::nullopt);
      sessions.push_back(std::move(a));
    }
    table->tick_all_at(kWall, {});
  }
};

void BM_ChainLadderPass(benchmark::State& state) {
  LadderFixture f(static_cast<int>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    f.table->tick_all_at(LadderFixture::kWall, {});
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
  state.counters["chains"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_ChainLadderPass)->Args({64, 16})->Args({1, 4})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Ratio : benchmark::ConsoleReporter {
    double pass_us = 0, host_us = 0, one_us = 0;
    std::array<double, 3> rows_us{};
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        // With repetitions, the median stands for the run.
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
        const double us = r.GetAdjustedRealTime();
        const std::string name = r.benchmark_name();
        if (name.starts_with("BM_LinkEstimatorFullPass/2")) pass_us = us;
        for (int level = 0; level < 3; ++level) {
          if (name.starts_with("BM_LinkEstimatorFullPass/" + std::to_string(level))) rows_us[level] = us;
        }
        if (name.starts_with("BM_ChainLadderPass/64/16")) host_us = us;
        if (name.starts_with("BM_ChainLadderPass/1/4")) one_us = us;
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.rows_us[0] > 0) {
    std::printf(
        "full pass: rows off %.2f us, rows disabled (warn) %.2f us (%.3fx), rows enabled (info) %.2f us (%.3fx)\n",
        reporter.rows_us[0], reporter.rows_us[1], reporter.rows_us[1] / reporter.rows_us[0], reporter.rows_us[2],
        reporter.rows_us[2] / reporter.rows_us[0]);
  }
  if (reporter.pass_us > 0 && reporter.host_us > 0) {
    std::printf("full pass / chain-ladder pass (64 sessions, 16 chains): %.2fx (goal <= 1x)\n",
                reporter.pass_us / reporter.host_us);
  }
  if (reporter.pass_us > 0 && reporter.one_us > 0) {
    std::printf("full pass / chain-ladder pass (this session alone, 4 chains): %.2fx\n",
                reporter.pass_us / reporter.one_us);
  }
  benchmark::Shutdown();
  return 0;
}
