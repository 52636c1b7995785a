// Admitting and scheduling one base unit on one of 64 forwarder lanes: the
// ingest step (queue bound, source generation, key custody flags), one lane
// pass (observation, key judgement, trim, key request), starting the unit and
// offering it to the lane's frame-stream scheduler, then finishing it. Beside
// it, the floor: the same unit pushed to and popped from a plain std::deque.
// The goal is under 2 µs per unit. The memory of an idle lane (64 lanes built
// and measured as the allocator's bytes in use) is printed after the runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host/carriers/framestream_sched/unit_scheduler.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/lanes/lane_state/ingest.h"
#include "host/lanes/lane_state/lane_state.h"
#include "host/media/wire/lane_frame.h"

namespace {

namespace lq = tavric_host::lane_queue;
namespace ls = tavric_host::lane_state;
namespace fs = tavric_host::framestream_sched;
using platform::runtime::Instant;

constexpr int kLanes = 64;

// The byte ledger's counters behind a mutex, as the session's ledger keeps them.
class BenchLedger final : public lq::LaneLedger {
 public:
  void count_ingested() override {
    std::lock_guard lock(mu_);
    ++ingested_;
  }
  void count_discarded(std::uint64_t n) override {
    std::lock_guard lock(mu_);
    discarded_ += n;
  }
  lq::LaneView lane_view(std::uint64_t) override {
    std::lock_guard lock(mu_);
    return view;
  }
  void begin_key_delivery(std::uint32_t fid) override {
    std::lock_guard lock(mu_);
    key_fid_ = fid;
  }
  void write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>&, std::uint64_t) override {}
  void write_off(std::uint32_t, std::uint64_t) override {}
  void close_pending_handoff(std::uint64_t) override {}
  void record_handed_after_ingest(std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t, bool) override {}
  void note_handed_full_key(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void note_abandoned_successor(std::uint64_t, std::uint32_t, std::uint64_t) override {}

  lq::LaneView view;

 private:
  std::mutex mu_;
  std::uint64_t ingested_ = 0;
  std::uint64_t discarded_ = 0;
  std::uint32_t key_fid_ = 0;
};

struct Lane {
  explicit Lane(std::uint32_t sid, std::shared_ptr<lq::testing::FakeGate> gate)
      : ledger(std::make_shared<BenchLedger>()),
        kid(std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)),
        cx(make_cx(sid, std::move(gate))),
        state(cx, Instant{}),
        ingest({sid, 1}, 0, mark, ledger, nullptr, kid, false),
        sched(16) {}

  lq::LaneCx make_cx(std::uint32_t sid, std::shared_ptr<lq::testing::FakeGate> gate) {
    lq::LaneCx c;
    c.id = {sid, 1};
    c.stop = tavric_host::stream_supervisor::StopSignal::create();
    c.gate = std::move(gate);
    c.ledger = ledger;
    c.key_in_delivery = &kid;
    c.source_gen_mark = &mark;
    return c;
  }

  std::shared_ptr<BenchLedger> ledger;
  lq::KeyInDelivery kid;
  bool mark = false;
  lq::LaneCx cx;
  lq::LaneQueue queue;
  ls::LaneState state;
  ls::IngestStep ingest;
  fs::UnitScheduler sched;
  bool closed = false;
};

tavric_host::video_au::BaseAu make_unit(std::uint8_t kind, std::uint32_t fid) {
  tavric_host::video_au::BaseAu au;
  au.kind = kind;
  au.fid = fid;
  au.src_gen = 1;
  au.codec = "avc1.640033";
  au.width = 1920;
  au.height = 1080;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(1200, 0x5a));
  return au;
}

struct Lanes {
  Lanes() {
    auto gate = std::make_shared<lq::testing::FakeGate>();
    for (std::uint32_t i = 0; i < kLanes; ++i) lanes.push_back(std::make_unique<Lane>(i, gate));
  }
  std::vector<std::unique_ptr<Lane>> lanes;
};

// One unit through admission and scheduling on `lane` at `now`.
// True when the unit got a stream.
bool admit_and_schedule(Lane& l, const tavric_host::video_au::BaseAu& unit, const fs::SharedBytes& framed,
                        Instant now) {
  l.ingest(unit, l.queue, l.closed, now);
  ls::LaneObservation obs;
  obs.view = l.ledger->lane_view(0);
  obs.now = now;
  l.state.observe_view(obs);
  l.state.judge_key(l.cx, l.queue, obs);
  l.state.trim_queue(l.cx, l.queue, l.closed, obs);
  l.state.request_key(l.cx, l.queue, obs);
  if (!obs.front_sendable || l.queue.empty()) return false;
  auto started = l.state.begin_unit(l.cx, l.queue, *l.queue.pop_front(), now);
  if (!started) return false;
  auto r = l.sched.offer(started->began_key ? fs::UnitClass::key : fs::UnitClass::other, framed, false);
  benchmark::DoNotOptimize(r);
  if (r.outcome != fs::OfferOutcome::started) return false;
  l.sched.finished(r.seq);
  l.sched.exited(r.seq);
  return true;
}

void BM_AdmitAndSchedule64Lanes(benchmark::State& state) {
  Lanes all;
  const auto key = make_unit(tavric_host::wire::KIND_KEY, 1);
  const auto delta = make_unit(tavric_host::wire::KIND_DELTA, 2);
  const fs::SharedBytes framed(std::vector<std::uint8_t>(1217, 0x5a));
  Instant now{};
  // Every lane starts on a key the viewer decoded, then carries deltas.
  for (auto& l : all.lanes) {
    admit_and_schedule(*l, key, framed, now);
    l->ledger->view.dfid = UINT32_MAX;
  }
  std::size_t i = 0;
  std::uint64_t started = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    now += std::chrono::microseconds(250);
    started += admit_and_schedule(*all.lanes[i], delta, framed, now) ? 1 : 0;
    i = (i + 1) % kLanes;
  }
  state.counters["lanes"] = kLanes;
  // Every unit must take the whole path, not a shortcut.
  state.counters["started"] =
      benchmark::Counter(static_cast<double>(started) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AdmitAndSchedule64Lanes);

void BM_DequeFloor(benchmark::State& state) {
  std::vector<std::deque<tavric_host::video_au::BaseAu>> queues(kLanes);
  const auto delta = make_unit(tavric_host::wire::KIND_DELTA, 2);
  std::size_t i = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto& q = queues[i];
    q.push_back(delta);
    benchmark::DoNotOptimize(q.front());
    q.pop_front();
    i = (i + 1) % kLanes;
  }
}
BENCHMARK(BM_DequeFloor);

// Bytes held by one idle lane: its objects and what they allocate at rest.
double idle_lane_bytes() {
  const std::size_t before = mallinfo2().uordblks;
  auto all = std::make_unique<Lanes>();
  const std::size_t after = mallinfo2().uordblks;
  const double per_lane = static_cast<double>(after - before) / kLanes;
  // The pointer, not the owner: the owner must keep it to free the lanes.
  benchmark::DoNotOptimize(all.get());
  return per_lane;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Ratio : benchmark::ConsoleReporter {
    double lane_ns = 0, floor_ns = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
        const double ns = r.GetAdjustedRealTime();
        if (r.benchmark_name().starts_with("BM_AdmitAndSchedule64Lanes")) lane_ns = ns;
        if (r.benchmark_name().starts_with("BM_DequeFloor")) floor_ns = ns;
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.lane_ns > 0 && reporter.floor_ns > 0) {
    std::printf("admit+schedule / deque floor: %.1fx; %.0f ns per unit against a goal of 2000 ns\n",
                reporter.lane_ns / reporter.floor_ns, reporter.lane_ns);
  }
  std::printf(
      "memory per idle lane: %.0f bytes (lane queue, state, custody, context, ingest step and "
      "16-stream scheduler, heap included)\n",
      idle_lane_bytes());
  benchmark::Shutdown();
  return 0;
}
