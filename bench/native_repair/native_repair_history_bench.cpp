// A NACK of 1,024 numbers against a full history (1,024 originals whose
// numbers wrap past 65535): each number looked up as the repair path does,
// the oldest original with it and the newest on the video stream. The
// history's index beside a walk of its retained originals, which is what a
// look-up costs without one. One iteration is the whole NACK.
//
//   build/release/bench/native_repair_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "platform/webrtc/rtp/packet.h"

namespace {

namespace nrh = tavric_host::lane_pump::native_repair_history;
namespace rtp = platform::webrtc::rtp;

constexpr std::uint32_t kSsrc = 0x5150;
constexpr std::uint16_t kFirst = 65000;  // the numbers wrap inside the history

void fill(nrh::NativeRepairHistory& history) {
  const auto at = platform::runtime::Instant{} + std::chrono::seconds(1);
  for (std::size_t i = 0; i < nrh::kHistoryLimit; ++i) {
    rtp::Packet p;
    p.header = {.payload_type = 112,
                .sequence_number = static_cast<std::uint16_t>(kFirst + i),
                .timestamp = static_cast<std::uint32_t>(i),
                .ssrc = kSsrc};
    p.payload = rtp::share(std::vector<std::uint8_t>(1100, 7));
    history.insert_written(std::move(p), at);
  }
}

// Every retained number, newest first as a receiver lists a long gap last.
std::vector<std::uint16_t> nacked() {
  std::vector<std::uint16_t> out;
  for (std::size_t i = nrh::kHistoryLimit; i-- > 0;) out.push_back(static_cast<std::uint16_t>(kFirst + i));
  return out;
}

void BM_HistoryFindNack(benchmark::State& state) {
  nrh::NativeRepairHistory history(true, nullptr, std::nullopt);
  fill(history);
  const std::vector<std::uint16_t> seqs = nacked();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const std::uint16_t seq : seqs) {
      benchmark::DoNotOptimize(history.find(seq));
      benchmark::DoNotOptimize(history.find_on(seq, kSsrc));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(seqs.size()));
}
BENCHMARK(BM_HistoryFindNack);

void BM_WalkedNack(benchmark::State& state) {
  nrh::NativeRepairHistory history(true, nullptr, std::nullopt);
  fill(history);
  const std::vector<std::uint16_t> seqs = nacked();
  const auto& packets = history.packets();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const std::uint16_t seq : seqs) {
      const auto oldest =
          std::ranges::find_if(packets, [seq](const rtp::Packet& p) { return p.header.sequence_number == seq; });
      benchmark::DoNotOptimize(oldest);
      const auto newest = std::ranges::find_if(packets.rbegin(), packets.rend(), [seq](const rtp::Packet& p) {
        return p.header.sequence_number == seq && p.header.ssrc == kSsrc;
      });
      benchmark::DoNotOptimize(newest);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(seqs.size()));
}
BENCHMARK(BM_WalkedNack);

}  // namespace

BENCHMARK_MAIN();
