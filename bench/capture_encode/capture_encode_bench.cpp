// Host work per submitted frame on the capture path beside the encoder's own
// time per frame at 1080p: the zero-copy sink's cadence work (damage,
// interval, hint, the stash flushed at its slot, the held frame and its
// retry), the output lease and the leased base-unit sink that admits, tags
// and broadcasts the unit. Goal: the host's work under 2 % of
// the encoder's time per frame.
//
// Run from a release build: build/release/bench/capture_encode_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "host/capture_mac/base_au_sink.h"
#include "host/capture_mac/encoder_lifecycle.h"
#include "host/capture_mac/zc_sink.h"
#include "host/encode_vt_mac/encoder.h"
#include "host/encode_vt_mac/testing/fixtures.h"

namespace {

namespace cm = tavric_host::capture_mac;
namespace broadcast = platform::runtime::broadcast;
using tavric_host::encode_vt_mac::VtAu;
using tavric_host::encode_vt_mac::VtH264Encoder;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

void BM_EncoderPerFrame(benchmark::State& state) {
  std::vector<platform::mac::corevideo::PixelBufferHandle> pictures;
  pictures.reserve(8);
  for (int i = 0; i < 8; ++i) pictures.push_back(tavric_host::encode_vt_mac::testing::synthetic_frame(kW, kH, i * 9));
  auto enc = VtH264Encoder::new_full(false, kW, kH, 6'000'000, 60, std::nullopt, 6000, std::nullopt, true, [](VtAu) {});
  if (!enc) {
    state.SkipWithError("encoder");
    return;
  }
  std::uint32_t fid = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    auto& pb = pictures[fid % pictures.size()];
    if (!(*enc)->submit(pb.get(), static_cast<std::int64_t>(fid) * 16'667, fid, fid == 0))
      state.SkipWithError("submit");
    (*enc)->flush();
    ++fid;
  }
}

// The sink's neighbours on a virtual clock; the encode step holds the frame
// and stamps the submission as the real encode path does, without encoding.
class BenchHooks final : public cm::zc_sink::SinkHooks {
 public:
  std::uint64_t now_us() override { return now; }
  std::optional<std::uint64_t> rung_frame_interval_us_since(std::uint32_t, std::uint64_t, std::uint64_t) override {
    return 16'667;
  }
  std::uint32_t fps_cap(std::uint32_t) override { return 60; }
  void encode_base_frame_origin(cm::zc_sink::ZcSink& sink, cm::zc_sink::EncodeOrigin origin) override {
    sink.hold_submitted_origin(origin.pixels->as_ptr(), origin.fid, origin.want_key, 1, false, origin.sample_time);
    sink.last_scaled_submit_us.store(origin.now_us, std::memory_order_relaxed);
    sink.decim.lock_or_panic("decim")->clear();
    sink.record_submit(1);
  }
  std::uint64_t now = 1'000'000;
};

void BM_HostWorkPerFrame(benchmark::State& state) {
  auto chain = std::make_shared<cm::chain::CaptureChain>(0);
  chain->take_force_kf();
  auto proof = std::make_shared<cm::encoder_lifecycle::BaseOutputProof>();
  auto [tx, rx] = broadcast::channel<tavric_host::video_au::BaseAu>(4);
  auto hooks = std::make_shared<BenchHooks>();
  auto producer = cm::zc_sink::Producer::create(platform::mac::dispatch::Queue::create("bench.zc"), proof, tx);
  cm::zc_sink::Build build;
  build.chain = chain;
  build.stream_id = 1;
  build.fullres_output = std::make_shared<cm::encoder_lifecycle::EncoderOutputLease>();
  build.cap_dims = {kW, kH};
  build.hooks = hooks;
  auto zc = cm::zc_sink::ZcSink::create(producer, std::move(build));
  chain->set_zc_sink(zc);
  auto lease = *zc->fullres_output.lock_or_panic("fullres_output");
  auto sink = cm::base_au_sink::make_base_au_sink_leased(zc->sink_items(lease, 0));
  const auto picture = tavric_host::encode_vt_mac::testing::synthetic_frame(kW, kH, 3);
  platform::mac::corevideo::SampleBuffer sample;
  sample.dirty_rects = std::vector<platform::mac::corevideo::DirtyRect>{{100, 100, 640, 360}};
  const std::vector<std::uint8_t> payload(40'000, 0x5a);  // a 1080p delta at a few Mbit/s
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    // Capture queue: the frame's damage, its interval and hint, the stash
    // (latest wins) flushed at its slot, the held frame, the output lease.
    zc->note_damage(sample);
    benchmark::DoNotOptimize(zc->submit_interval_us(false));
    benchmark::DoNotOptimize(zc->decimation_interval_with_control(
        tavric_host::native_source_admission::pushback::Pushback::off(), 6'000'000));
    const std::uint32_t capture_fid = zc->fid->load(std::memory_order_relaxed);
    zc->decim.lock_or_panic("decim")->put(cm::pixels::RetainedPixelBuffer::retain(picture.get(), capture_fid, 0), 0);
    zc->flush_decim_stash();
    zc->retry_held_frame();
    const std::uint32_t fid = zc->fid->load(std::memory_order_relaxed) - 1;
    benchmark::DoNotOptimize(lease->force_once(fid, 1));
    // Output thread: the leased sink publishes the unit; a viewer takes it.
    VtAu au;
    au.fid = fid;
    au.keyframe = fid == 0;
    au.pts_us = static_cast<std::int64_t>(hooks->now);
    au.data = payload;
    au.codec = "avc1.640028";
    au.width = kW;
    au.height = kH;
    sink(std::move(au));
    benchmark::DoNotOptimize(rx.try_recv());
    hooks->now += 16'667;
  }
  if (zc->diag->snapshot().submits != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a frame was not submitted");
}

BENCHMARK(BM_EncoderPerFrame)->Unit(benchmark::kMicrosecond)->Iterations(120);
BENCHMARK(BM_HostWorkPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
