// Forwarding one 50 KB base unit to 8 lanes: the chain's broadcast hands the
// unit to 8 lane loops, each runs a pass (feedback view, key and carrier
// judgement, trim, admission) and writes the unit's frame to its own
// in-memory carrier stream. Beside it, the floor: the same 8 carrier writes
// (17-byte header, payload, flush) made directly. The difference is the
// lanes' own cost; the goal is under 20 µs per unit for all 8 lanes.
//
// Two carriers: one copies what it takes into its own send buffer, as a
// transport does; the other only looks at what it is handed. With the
// copying carrier the difference is a small number beside two large ones
// (the copies dominate and vary with memory traffic on a shared machine);
// with the looking carrier the carrier's own cost is near zero, so the
// forwarding figure is the lanes' cost itself and its floor shows what is
// left of the carrier. Both carriers record the address of each buffer they
// were handed: after the run the bench checks that all 8 lanes wrote the
// payload from the unit's own buffer (one buffer shared by every lane, never
// a copy per lane) and prints what it found.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "media-core/frame/shared_bytes.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = platform::runtime;
namespace ll = tavric_host::lane_loop;
namespace lq = tavric_host::lane_queue;
namespace wire = tavric_host::wire;
using tavric_host::video_au::BaseAu;
using LaneIoError = tavric_host::lane_pump::dc_pump::LaneIoError;

constexpr int kLanes = 8;
constexpr std::size_t kUnitBytes = 50'000;

struct Flushes {
  std::uint64_t count = 0;
  rt::Notify notify;
};

// Takes everything at once: into a reusable send buffer when it copies,
// otherwise only reading the first byte.
template <bool Copies>
class BenchWriter {
 public:
  explicit BenchWriter(std::shared_ptr<Flushes> flushes) : flushes_(std::move(flushes)) {
    if (Copies) buffer_.reserve(1 << 20);
  }
  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    if constexpr (Copies) {
      if (buffer_.size() + bytes.size() > buffer_.capacity()) buffer_.clear();
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    } else {
      seen_ += bytes.empty() ? 0 : bytes.front();
    }
    if (bytes.size() >= kUnitBytes) sources.insert(bytes.data());
    co_return bytes.size();
  }
  rt::Task<std::expected<void, LaneIoError>> flush() {
    ++flushes_->count;
    flushes_->notify.notify_waiters();
    co_return std::expected<void, LaneIoError>{};
  }
  rt::Task<std::expected<void, LaneIoError>> shutdown() { co_return std::expected<void, LaneIoError>{}; }

  std::set<const std::uint8_t*> sources;

 private:
  std::shared_ptr<Flushes> flushes_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t seen_ = 0;
};

// Acknowledges every unit up to the last one sent, as a viewer keeping up.
class AckingLedger final : public lq::LaneLedger {
 public:
  void count_ingested() override {}
  void count_discarded(std::uint64_t) override {}
  void note_congestion() override {}
  lq::LaneView lane_view(std::uint64_t) override { return view; }
  void begin_key_delivery(std::uint32_t) override {}
  void write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>&, std::uint64_t) override {}
  void write_off(std::uint32_t, std::uint64_t) override {}
  void close_pending_handoff(std::uint64_t) override {}
  void record_handed_after_ingest(std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t, bool) override {}
  void note_handed_full_key(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void note_abandoned_successor(std::uint64_t, std::uint32_t, std::uint64_t) override {}
  lq::LaneView view;
};

BaseAu unit(std::uint8_t kind, std::uint32_t fid, const media_core::frame::SharedBytes& data) {
  BaseAu au;
  au.kind = kind;
  au.fid = fid;
  au.src_gen = 1;
  au.ts_us = fid;
  au.codec = "avc1.640028";
  au.width = 1920;
  au.height = 1080;
  au.data = data;
  return au;
}

rt::Task<void> until_flushed(Flushes& f, std::uint64_t target) {
  while (f.count < target) {
    auto n = f.notify.notified();
    if (f.count >= target) break;
    co_await n;
  }
}

template <bool Copies>
void BM_ForwardOneUnitToEightLanes(benchmark::State& state) {
  using Writer = BenchWriter<Copies>;
  // Units arrive 16 ms apart on the lanes' clock (a 60 fps stream), whatever
  // the bench's own pace: the clock is virtual and moves between units,
  // outside the timed part, so per-second windows hold what they would live.
  auto runtime = rt::Runtime::virtual_time();
  auto flushes = std::make_shared<Flushes>();
  auto [tx, first_rx] = rt::broadcast::channel<BaseAu>(4);
  std::vector<std::shared_ptr<Writer>> writers;
  std::vector<std::shared_ptr<AckingLedger>> ledgers;
  std::vector<rt::JoinHandle<tavric_host::stream_supervisor::Result>> lanes;
  auto gate = std::make_shared<lq::testing::FakeGate>();
  auto stop = tavric_host::stream_supervisor::StopSignal::create();
  for (int i = 0; i < kLanes; ++i) {
    writers.push_back(std::make_shared<Writer>(flushes));
    ledgers.push_back(std::make_shared<AckingLedger>());
    ll::LaneInputs<Writer> in(first_rx.resubscribe());
    in.id = {0, static_cast<std::uint32_t>(i + 1)};
    in.ledger = ledgers.back();
    in.writer = writers.back();
    in.gate = gate;
    in.stop = stop;
    in.trace_on = false;
    lanes.push_back(runtime.spawn(ll::run_lane(std::move(in))));
  }
  const auto payload = media_core::frame::SharedBytes(std::vector<std::uint8_t>(kUnitBytes, 7));
  std::uint32_t fid = 0;
  std::uint64_t target = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    ++fid;
    target += kLanes;
    runtime.block_on(
        [](rt::broadcast::Sender<BaseAu>& sender, BaseAu au, Flushes& f, std::uint64_t want) -> rt::Task<void> {
          (void)sender.send(std::move(au));
          co_await until_flushed(f, want);
        }(tx, unit(fid == 1 ? wire::KIND_KEY : wire::KIND_DELTA, fid, payload), *flushes, target));
    state.PauseTiming();
    for (auto& l : ledgers) {
      l->view.rfid = fid;
      l->view.dfid = fid;
      l->view.feedback_mark = fid;
    }
    runtime.block_on([]() -> rt::Task<void> { co_await rt::sleep(std::chrono::milliseconds(16)); }());
    state.ResumeTiming();
  }
  stop->trigger();
  for (auto& h : lanes) {
    (void)runtime.block_on([](rt::JoinHandle<tavric_host::stream_supervisor::Result> j) -> rt::Task<void> {
      (void)co_await j;
    }(std::move(h)));
  }
  std::set<const std::uint8_t*> seen;
  for (auto& w : writers) seen.insert(w->sources.begin(), w->sources.end());
  state.counters["payload_buffers_seen"] = static_cast<double>(seen.size());
  state.counters["shared_with_unit"] = seen.size() == 1 && *seen.begin() == payload.data() ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLanes * kUnitBytes));
}
BENCHMARK(BM_ForwardOneUnitToEightLanes<true>)->Name("BM_ForwardOneUnitToEightLanes")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardOneUnitToEightLanes<false>)
    ->Name("BM_ForwardOneUnitToEightLanes/looking_carrier")
    ->Unit(benchmark::kMicrosecond);

// The floor: the same carrier writes, made directly.
template <bool Copies>
void BM_CarrierWritesOnly(benchmark::State& state) {
  using Writer = BenchWriter<Copies>;
  auto runtime = rt::Runtime::virtual_time();
  auto flushes = std::make_shared<Flushes>();
  std::vector<std::shared_ptr<Writer>> writers;
  writers.reserve(kLanes);
  for (int i = 0; i < kLanes; ++i) writers.push_back(std::make_shared<Writer>(flushes));
  const auto payload = media_core::frame::SharedBytes(std::vector<std::uint8_t>(kUnitBytes, 7));
  std::uint32_t fid = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    ++fid;
    runtime.block_on([](std::vector<std::shared_ptr<Writer>>& ws, BaseAu au) -> rt::Task<void> {
      const auto header = *ll::unit_header(au.kind, au.fid, au.ts_us, au.data.size());
      for (auto& w : ws) {
        (void)co_await w->write(header);
        (void)co_await w->write(au.data.span());
        (void)co_await w->flush();
      }
    }(writers, unit(wire::KIND_DELTA, fid, payload)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLanes * kUnitBytes));
}
BENCHMARK(BM_CarrierWritesOnly<true>)->Name("BM_CarrierWritesOnly")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierWritesOnly<false>)->Name("BM_CarrierWritesOnly/looking_carrier")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
