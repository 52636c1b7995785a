// One allocation pass of the chain ladder table over 64 sessions and 16
// chains, beside a flat lower bound: the same per-chain minimum over a plain
// array of (session, stream, rate, cap) records with no registry, locks,
// claims or ladders. The goal is a pass under 50 µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/encode/chain_ladder/ports.h"
#include "host/encode/chain_ladder/table.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"

namespace {

using tavric_host::chain_ladder::ChainLadderTable;
using tavric_host::ladder_alloc::AllocRegistry;
using tavric_host::ladder_alloc::SessionAllocator;
using tavric_host::ladder_alloc::SubSlot;

constexpr int kSessions = 64;
constexpr int kChains = 16;
constexpr int kLanesPerSession = 4;
constexpr std::uint64_t kWall = 100'000'000;

struct Fixture {
  AllocRegistry registry;
  // The host's own ports: the primary chain's publication stores the
  // encoder's shared targets, as in production.
  std::shared_ptr<tavric_host::chain_ladder::HostChainPorts> ports =
      std::make_shared<tavric_host::chain_ladder::HostChainPorts>();
  std::shared_ptr<ChainLadderTable> table = ChainLadderTable::make(registry, ports);
  std::vector<std::unique_ptr<SessionAllocator>> sessions;

  Fixture() {
    for (std::uint32_t c = 0; c < kChains; ++c) table->ensure(c, 20'000'000, 4'000'000);
    for (int s = 0; s < kSessions; ++s) {
      auto a = std::make_unique<SessionAllocator>(registry, kWall);
      std::vector<SubSlot> lanes;
      lanes.reserve(kLanesPerSession);
      for (int k = 0; k < kLanesPerSession; ++k) {
        lanes.push_back({static_cast<std::uint32_t>((s + k * 5) % kChains), 1});
      }
      a->set_tier(media_core::ladder::Tier::Main);
      a->publish_inner_with_intent(2'000'000 + 150'000 * static_cast<std::uint32_t>(s), lanes, lanes[0].sid, 3'000'000,
                                   true, true, true, kWall, 0, std::nullopt);
      sessions.push_back(std::move(a));
    }
    table->tick_all_at(kWall, {});
  }
};

void BM_ChainLadderPass(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    f.table->tick_all_at(kWall, {});
  }
  state.counters["sessions"] = kSessions;
  state.counters["chains"] = kChains;
}
BENCHMARK(BM_ChainLadderPass)->Unit(benchmark::kMicrosecond);

void BM_FlatMinimum(benchmark::State& state) {
  struct Rec {
    std::uint32_t session, sid, bps, cap;
  };
  std::vector<Rec> recs;
  recs.reserve(std::size_t{kSessions} * kLanesPerSession);
  for (std::uint32_t s = 0; s < kSessions; ++s) {
    for (std::uint32_t k = 0; k < kLanesPerSession; ++k) {
      recs.push_back({s, (s + k * 5) % kChains, 1'000'000 + s * 1000, k == 0 ? 0u : 15u});
    }
  }
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::array<std::uint32_t, kChains> bps{};
    std::array<std::uint32_t, kChains> cap{};
    bps.fill(UINT32_MAX);
    for (std::uint32_t c = 0; c < kChains; ++c) {
      for (const Rec& r : recs) {
        if (r.sid != c) continue;
        bps[c] = std::min(bps[c], r.bps);
        if (cap[c] == 0 || (r.cap != 0 && r.cap < cap[c])) cap[c] = r.cap;
      }
    }
    benchmark::DoNotOptimize(bps);
    benchmark::DoNotOptimize(cap);
  }
}
BENCHMARK(BM_FlatMinimum)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Ratio : benchmark::ConsoleReporter {
    double pass_us = 0, flat_us = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        // With repetitions, the median stands for the run.
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
        const double us = r.GetAdjustedRealTime();
        if (r.benchmark_name().starts_with("BM_ChainLadderPass")) pass_us = us;
        if (r.benchmark_name().starts_with("BM_FlatMinimum")) flat_us = us;
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.pass_us > 0 && reporter.flat_us > 0) {
    std::printf("pass / flat minimum: %.1fx; pass %.2f us against a goal of 50 us\n",
                reporter.pass_us / reporter.flat_us, reporter.pass_us);
  }
  benchmark::Shutdown();
  return 0;
}
