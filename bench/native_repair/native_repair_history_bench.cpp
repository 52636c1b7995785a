// A NACK of 1,024 numbers against a full history (1,024 originals whose
// numbers wrap past 65535): each number looked up as the repair path does,
// the oldest original with it and the newest on the video stream. The
// history's index beside a walk of its retained originals, which is what a
// look-up costs without one. One iteration is the whole NACK.
//
// Beside it, the repair obligations of such a history (1,024, every one
// NACKed) through the passes a NACK storm makes: each pass repairs 32
// numbers as the service does (the migration sweep, permission, the
// attempt and its copy), then asks what is due (a copy, a renewal, an
// expiry). One iteration is one pass.
//
// And what every written original costs: 1,024 more written into a full
// history, each evicting the oldest with its obligation and opening its
// own. One iteration is the 1,024. And the same 1,024 into a new history,
// which also builds its tables and lets them go, as every new sender's
// pump does: one iteration is the history's whole life. And the look-up of
// each of the 1,024 numbers in a full obligations table, as a NACK of them
// all makes: one iteration is the 1,024.
//
//   build/release/bench/native_repair_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "host/lanes/lane_pump/native_repair/native_repair_obligations.h"
#include "platform/webrtc/rtp/packet.h"

namespace {

namespace nrh = tavric_host::lane_pump::native_repair_history;
namespace nro = tavric_host::lane_pump::native_repair_obligation;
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

void BM_ObligationsNackPass(benchmark::State& state) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kRoute = 1;
  constexpr std::uintptr_t kWriterKey = 1;
  constexpr std::size_t kPass = 32;
  const int rtx = 0;
  const nro::Binding binding{.writer = &rtx, .rtx_ssrc = 2, .parent_ssrc = kSsrc, .payload_type = 113};
  auto now = platform::runtime::Instant{} + 1s;
  nro::RepairObligations o;
  for (std::size_t i = 0; i < nro::kObligationLimit; ++i) {
    const auto osn = static_cast<std::uint16_t>(kFirst + i);
    o.commit_original(o.next_token(1), osn, static_cast<std::uint32_t>(i), now, kRoute, kWriterKey);
    o.demand(osn, now);
  }
  const std::set<std::uint16_t> pending;
  std::unordered_map<std::uint16_t, platform::runtime::Instant> resends;
  std::size_t next = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    now += 1ms;
    for (std::size_t k = 0; k < kPass; ++k, next = (next + 1) % nro::kObligationLimit) {
      const auto osn = static_cast<std::uint16_t>(kFirst + next);
      const auto ts = static_cast<std::uint32_t>(next);
      o.retire_migrated(kRoute, kWriterKey, binding);
      if (!o.permits(osn, ts, kRoute, kWriterKey, binding)) continue;
      const auto tag = o.attempt_tag(osn, ts, kRoute, kWriterKey, binding);
      if (!tag) continue;
      o.commit_attempt(*tag, now, binding);
      o.schedule_copy(*tag, now, kSsrc, kSsrc, 2);
      resends.insert_or_assign(osn, now);
    }
    benchmark::DoNotOptimize(o.take_due_copy(now));
    benchmark::DoNotOptimize(o.next_copy_due());
    benchmark::DoNotOptimize(o.next_due(pending, kRoute, binding, 1h, now, resends));
    o.retire_expired(now, 1h);
    benchmark::DoNotOptimize(o.next_expiry(1h));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPass));
}
BENCHMARK(BM_ObligationsNackPass);

void BM_HistoryRecordOriginals(benchmark::State& state) {
  constexpr std::uint64_t kRoute = 1;
  constexpr std::uintptr_t kWriterKey = 1;
  nrh::NativeRepairHistory history(true, nullptr, std::nullopt);
  fill(history);
  const auto payload = rtp::share(std::vector<std::uint8_t>(1100, 7));
  auto at = platform::runtime::Instant{} + std::chrono::seconds(2);
  std::uint32_t next = nrh::kHistoryLimit;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (std::size_t i = 0; i < nrh::kHistoryLimit; ++i, ++next) {
      const auto seq = static_cast<std::uint16_t>(kFirst + next);
      rtp::Packet p;
      p.header = {.payload_type = 112, .sequence_number = seq, .timestamp = next, .ssrc = kSsrc};
      p.payload = payload;
      at += std::chrono::microseconds(100);
      history.insert_written(std::move(p), at);
      auto& o = history.obligations;
      o.commit_original(o.next_token(1), seq, next, at, kRoute, kWriterKey);
    }
    benchmark::DoNotOptimize(history.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nrh::kHistoryLimit));
}
BENCHMARK(BM_HistoryRecordOriginals);

void BM_NewHistoryRecordOriginals(benchmark::State& state) {
  constexpr std::uint64_t kRoute = 1;
  constexpr std::uintptr_t kWriterKey = 1;
  const auto payload = rtp::share(std::vector<std::uint8_t>(1100, 7));
  const auto at = platform::runtime::Instant{} + std::chrono::seconds(2);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    nrh::NativeRepairHistory history(true, nullptr, std::nullopt);
    for (std::uint32_t i = 0; i < nrh::kHistoryLimit; ++i) {
      const auto seq = static_cast<std::uint16_t>(kFirst + i);
      rtp::Packet p;
      p.header = {.payload_type = 112, .sequence_number = seq, .timestamp = i, .ssrc = kSsrc};
      p.payload = payload;
      history.insert_written(std::move(p), at);
      auto& o = history.obligations;
      o.commit_original(o.next_token(1), seq, i, at, kRoute, kWriterKey);
    }
    benchmark::DoNotOptimize(history.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nrh::kHistoryLimit));
}
BENCHMARK(BM_NewHistoryRecordOriginals);

void BM_ObligationsFindNack(benchmark::State& state) {
  nro::RepairObligations o;
  const auto at = platform::runtime::Instant{} + std::chrono::seconds(1);
  for (std::size_t i = 0; i < nro::kObligationLimit; ++i) {
    o.commit_original(o.next_token(1), static_cast<std::uint16_t>(kFirst + i), static_cast<std::uint32_t>(i), at, 1, 1);
  }
  const auto numbers = nacked();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const std::uint16_t seq : numbers) benchmark::DoNotOptimize(o.find(seq));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(numbers.size()));
}
BENCHMARK(BM_ObligationsFindNack);

}  // namespace

BENCHMARK_MAIN();
