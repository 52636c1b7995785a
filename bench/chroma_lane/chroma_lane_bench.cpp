// One chroma unit through the chroma lane, beside a bare writer loop.
//
// The lane side: a running chroma lane reads each unit from its broadcast,
// passes its checks (chain, gate, enable flags, codec and INIT), writes the
// unit's frame header and then its data to an in-memory lane writer, then
// flushes. The bare side: the same framed units (framed once, before the
// run) written and flushed to the same writer by a plain loop. A third side
// frames each unit in the loop as well, which is what a lane that copied
// every unit into a framed buffer of its own would pay.
//
// Three writers: a direct one (the lane writes through the bounded write and
// flush), a planned one that takes write plans, as the WebTransport writer
// does (the lane then races the write against the plan's deadline), and a
// planned one that makes every write a unit of its own, as the data-channel
// writer does (the lane then frames each unit in a reused buffer and writes
// it at once). All copy what they take into a reusable send buffer, as a
// transport does.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// so the sides alternate within one run on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/chroma_lane_run.h"
#include "host/lanes/lane_pump/testing/chroma_lane_fakes.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "media-core/frame/shared_bytes.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = platform::runtime;
namespace bc = platform::runtime::broadcast;
namespace cl = tavric_host::lane_pump::chroma_lane;
namespace carrier = tavric_host::carrier;
namespace wire = tavric_host::wire;
using LaneIoError = tavric_host::lane_pump::dc_pump::LaneIoError;

constexpr std::string_view kCodec = "avc1.640033";

struct Unit {
  std::uint8_t kind = wire::KIND_DELTA;
  std::uint32_t fid = 0;
  media_core::frame::SharedBytes data;
  std::optional<std::string> codec;
  std::uint32_t src_w = 1920;
  std::uint32_t src_h = 1080;
};

struct RunGate {
  bool should_stop() const { return false; }
};

struct ChromaKey {
  void request_chroma_keyframe_for_source(std::uint64_t) {}
  tavric_host::chroma_resume::ChromaDemand& chroma_demand() { return demand; }
  tavric_host::chroma_resume::ChromaDemand demand;
};

struct Chain {
  std::uint32_t sid() const { return 7; }
  std::uint64_t generation() const { return 1; }
  const RunGate& run_gate() const { return gate; }
  ChromaKey& chroma_key() { return key; }
  RunGate gate;
  ChromaKey key;
};

struct Flushes {
  std::uint64_t count = 0;
  rt::Notify notify;
};

// Copies what it takes into a reusable send buffer; counts its flushes.
class DirectWriter {
 public:
  explicit DirectWriter(std::shared_ptr<Flushes> flushes) : flushes_(std::move(flushes)) { buffer_->reserve(4 << 20); }
  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    if (buffer_->size() + bytes.size() > buffer_->capacity()) buffer_->clear();
    buffer_->insert(buffer_->end(), bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  rt::Task<std::expected<void, LaneIoError>> flush() {
    ++flushes_->count;
    flushes_->notify.notify_waiters();
    co_return std::expected<void, LaneIoError>{};
  }
  rt::Task<std::expected<void, LaneIoError>> shutdown() { co_return std::expected<void, LaneIoError>{}; }

 private:
  std::shared_ptr<Flushes> flushes_;
  std::shared_ptr<std::vector<std::uint8_t>> buffer_ = std::make_shared<std::vector<std::uint8_t>>();
};

// The same writer, taking write plans as the carriers' lane writers do (it
// keeps the plan and never has a unit to give up: every write completes).
class PlannedWriter : public DirectWriter {
 public:
  using DirectWriter::DirectWriter;
  void prepare_media_write(carrier::MediaWritePlan plan) { plan_ = std::move(plan); }
  std::optional<carrier::AbandonReceipt> abandon_inflight() { return std::nullopt; }
  std::optional<carrier::RecoveryTiming> recovery_timing() const { return std::nullopt; }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const { return std::nullopt; }

 private:
  std::optional<carrier::MediaWritePlan> plan_;
};
static_assert(carrier::AbandonWrite<PlannedWriter>);

// A planned writer whose every write is one unit on the wire.
class WholeFrameWriter : public PlannedWriter {
 public:
  static constexpr bool kFramePerWrite = true;
  using PlannedWriter::PlannedWriter;
};
static_assert(carrier::frame_per_write_v<WholeFrameWriter>);
static_assert(!carrier::AbandonWrite<DirectWriter>);

Unit unit(std::uint8_t kind, std::uint32_t fid, const media_core::frame::SharedBytes& data) {
  return Unit{kind, fid, data, std::string(kCodec)};
}

// The unit framed in a buffer of its own.
std::vector<std::uint8_t> framed_unit(std::uint8_t kind, std::uint32_t fid, std::span<const std::uint8_t> data) {
  const auto header = cl::internal::chroma_unit_header(kind, fid, data.size()).value();
  // Copied in place: g++ 12 at -O3 misreads a vector insert here as out of bounds.
  std::vector<std::uint8_t> out(header.size() + data.size());
  std::copy(data.begin(), data.end(), std::copy(header.begin(), header.end(), out.begin()));
  return out;
}

rt::Task<void> until_flushed(Flushes& f, std::uint64_t target) {
  while (f.count < target) {
    auto n = f.notify.notified();
    if (f.count >= target) break;
    co_await n;
  }
}

template <typename W>
void BM_ChromaLane(benchmark::State& state) {
  using Run = cl::ChromaLaneRun<W, Chain, cl::testing::FakeGate, cl::testing::FakeStop, Unit>;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto runtime = rt::Runtime::current_thread();
  auto flushes = std::make_shared<Flushes>();
  auto stop = std::make_shared<cl::testing::FakeStop>();
  auto offers = std::make_shared<tavric_host::adaptive::ChromaOfferRegistry>();
  tavric_host::lane_pump::lane_gate::LaneFailure failure;
  auto [tx, rx] = bc::channel<Unit>(8);
  Run run{.ident = {.sid = 7, .epoch = 1},
          .writer = W(flushes),
          .mixed = std::nullopt,
          .units = std::move(rx),
          .live = std::make_shared<std::atomic<bool>>(true),
          .permit = std::make_shared<std::atomic<bool>>(true),
          .failure = failure,
          .stop = stop,
          .gate = std::make_shared<cl::testing::FakeGate>(),
          .recovery = nullptr,
          .chain = std::make_shared<Chain>(),
          .offers = {.offers = offers}};
  auto lane = runtime.spawn(cl::run_b3_zerocopy_chroma_mac(std::move(run)));
  const auto payload = media_core::frame::SharedBytes(std::vector<std::uint8_t>(bytes, 7));
  // The key (with the INIT before it) goes first, outside the timed part.
  std::uint32_t fid = 1;
  std::uint64_t target = 1;
  runtime.block_on([](bc::Sender<Unit>& sender, Unit u, Flushes& f, std::uint64_t want) -> rt::Task<void> {
    (void)sender.send(std::move(u));
    co_await until_flushed(f, want);
  }(tx, unit(wire::KIND_KEY, fid, payload), *flushes, target));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    ++fid;
    ++target;
    runtime.block_on([](bc::Sender<Unit>& sender, Unit u, Flushes& f, std::uint64_t want) -> rt::Task<void> {
      (void)sender.send(std::move(u));
      co_await until_flushed(f, want);
    }(tx, unit(wire::KIND_DELTA, fid, payload), *flushes, target));
  }
  stop->trigger();
  const bool closed = runtime.block_on([](rt::JoinHandle<bool> j) -> rt::Task<bool> {
    auto r = co_await std::move(j);
    co_return r.value_or(false);
  }(std::move(lane)));
  if (!closed || failure.failed()) state.SkipWithError("the chroma lane failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The floor: the same framed units handed to the same writer by a plain
// loop (write, flush), framed before the run or, with `Frames`, in the loop.
template <typename W, bool Frames>
void BM_BareWriter(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto runtime = rt::Runtime::current_thread();
  auto flushes = std::make_shared<Flushes>();
  W writer(flushes);
  const auto payload = media_core::frame::SharedBytes(std::vector<std::uint8_t>(bytes, 7));
  const std::vector<std::uint8_t> framed = framed_unit(wire::KIND_DELTA, 2, payload.span());
  std::uint32_t fid = 1;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    ++fid;
    runtime.block_on([](W& w, const std::vector<std::uint8_t>& pre, Unit u) -> rt::Task<void> {
      if constexpr (Frames) {
        const std::vector<std::uint8_t> own = framed_unit(u.kind, u.fid, u.data.span());
        (void)co_await w.write(own);
      } else {
        (void)co_await w.write(pre);
      }
      (void)co_await w.flush();
    }(writer, framed, unit(wire::KIND_DELTA, fid, payload)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// A still screen's chroma delta, a busy one's, and a large one.
void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {2'000, 20'000, 200'000}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ChromaLane<DirectWriter>)->Name("BM_ChromaLane/direct")->Apply(Sizes);
BENCHMARK(BM_BareWriter<DirectWriter, false>)->Name("BM_BareWriter/direct")->Apply(Sizes);
BENCHMARK(BM_BareWriter<DirectWriter, true>)->Name("BM_BareWriter/direct_framing")->Apply(Sizes);
BENCHMARK(BM_ChromaLane<PlannedWriter>)->Name("BM_ChromaLane/planned")->Apply(Sizes);
BENCHMARK(BM_BareWriter<PlannedWriter, false>)->Name("BM_BareWriter/planned")->Apply(Sizes);
BENCHMARK(BM_ChromaLane<WholeFrameWriter>)->Name("BM_ChromaLane/planned_whole")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
