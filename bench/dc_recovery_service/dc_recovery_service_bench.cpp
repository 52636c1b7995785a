// A data-channel lane's recovery service with 64 works waiting: one note (a
// unit the lane hands again, found among the 64) and one poll (every work
// judged against the ledger), beside the floor: two bare readings of the
// lane ledger's delivery evidence under its lock and a scan of 64 entries.
// The goal is note + poll within 1.5 times the floor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/recovery_service.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace {

namespace fb = tavric_host::feedback;
namespace drs = tavric_host::feedback::dc_recovery_service;
using namespace std::chrono_literals;

constexpr std::uint32_t kWorks = 64;

// Takes every notice, as a drained control outbox does.
class Outbox final : public fb::ControlOutbox {
 public:
  bool try_send(std::vector<std::uint8_t>) override { return true; }
};

class Open final : public drs::LaneClosed {
 public:
  bool is_set() const override { return false; }
  void close() override {}
};

void BM_NoteAndPoll(benchmark::State& state) {
  auto hub = fb::SessionFeedback::create();
  (void)hub->carriers().set_dc_repair_outbox(std::make_shared<Outbox>());
  const fb::SharedLedger ledger = hub->publish_lane(0, 1);
  const drs::Instant t0 = drs::Instant{} + 1000s;
  std::atomic<std::uint64_t> counter{1};
  auto service = drs::Service::create(drs::LaneSetup{.feedback = hub,
                                                     .ledger = ledger,
                                                     .epoch = 1,
                                                     .closed = std::make_shared<Open>(),
                                                     .clock = [t0] { return t0; }},
                                      counter);
  for (std::uint32_t fid = 0; fid < kWorks; ++fid) service->note(fid, 1, 1, t0, [] { return true; });
  std::uint32_t fid = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    benchmark::DoNotOptimize(service->note(fid++ % kWorks, 1, 1, t0, [] { return true; }));
    benchmark::DoNotOptimize(service->poll(t0 + 1s));
  }
  if (service->queued() != kWorks) state.SkipWithError("the works settled");
}

void BM_Floor(benchmark::State& state) {
  auto hub = fb::SessionFeedback::create();
  const fb::SharedLedger ledger = hub->publish_lane(0, 1);
  std::deque<std::uint64_t> entries;
  for (std::uint32_t i = 0; i < kWorks; ++i) entries.push_back(i);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    benchmark::DoNotOptimize(ledger->lock().ledger.feedback().delivery_evidence());
    benchmark::DoNotOptimize(ledger->lock().ledger.feedback().delivery_evidence());
    std::uint64_t sum = 0;
    for (const std::uint64_t e : entries) sum += e;
    benchmark::DoNotOptimize(sum);
  }
}

BENCHMARK(BM_NoteAndPoll);
BENCHMARK(BM_Floor);

}  // namespace

BENCHMARK_MAIN();
