// Host work per submitted frame on the capture path beside the encoder's own
// time per frame at 1080p: the zero-copy sink's cadence work (damage,
// interval, hint, the stash flushed at its slot, the held frame and its
// retry), the output lease and the leased base-unit sink that admits, tags
// and broadcasts the unit. Goal: the host's work under 2 % of
// the encoder's time per frame. Since the software encoder's time makes any
// share look small, the closing lines also print the host's own time per
// frame in microseconds: the capture-queue submit work and the output
// callback, each timed on its own (medians of interleaved repetitions), and
// the fastest repetition of each beside them.
//
// Run from a release build: build/release/bench/capture_encode_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/capture/capture_mac/base_au_sink.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/pixels.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/capture/time_code_strip/time_code_strip.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"

namespace {

namespace cm = tavric_host::capture_mac;
namespace broadcast = platform::runtime::broadcast;
using tavric_host::encode_vt_mac::VtAu;
using tavric_host::encode_vt_mac::VtH264Encoder;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

// Eight 1080p pictures that differ, and the software encoder they go to.
struct EncodeStep {
  std::vector<platform::mac::corevideo::PixelBufferHandle> pictures;
  std::unique_ptr<VtH264Encoder> encoder;

  static std::optional<EncodeStep> make() {
    EncodeStep step;
    step.pictures.reserve(8);
    for (int i = 0; i < 8; ++i) {
      step.pictures.push_back(tavric_host::encode_vt_mac::testing::synthetic_frame(kW, kH, i * 9));
    }
    auto enc = VtH264Encoder::new_full(
        false, kW, kH, 6'000'000, 60, std::nullopt, 6000, std::nullopt, true, [](VtAu) {},
        std::make_shared<tavric_host::encode_vt_mac::LossBook>());
    if (!enc) return std::nullopt;
    step.encoder = std::move(*enc);
    return step;
  }
  // Encodes picture `fid` (of the eight) and waits for its unit.
  bool encode(platform::mac::corevideo::PixelBufferRef pb, std::uint32_t fid) {
    const bool submitted = encoder->submit(pb, static_cast<std::int64_t>(fid) * 16'667, fid, fid == 0).has_value();
    encoder->flush();
    return submitted;
  }
};

void BM_EncoderPerFrame(benchmark::State& state) {
  auto step = EncodeStep::make();
  if (!step) {
    state.SkipWithError("encoder");
    return;
  }
  std::uint32_t fid = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    if (!step->encode(step->pictures[fid % step->pictures.size()].get(), fid)) state.SkipWithError("submit");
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
    sink.cadence.last_scaled_submit_us.store(origin.now_us, std::memory_order_relaxed);
    sink.cadence.decim.lock_or_panic("decim")->clear();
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
  auto lease = *zc->base_encoder.fullres_output.lock_or_panic("fullres_output");
  auto sink = cm::base_au_sink::make_base_au_sink_leased(zc->sink_items(lease, 0));
  const auto picture = tavric_host::encode_vt_mac::testing::synthetic_frame(kW, kH, 3);
  platform::mac::corevideo::SampleBuffer sample;
  sample.dirty_rects = std::vector<platform::mac::corevideo::DirtyRect>{{100, 100, 640, 360}};
  const std::vector<std::uint8_t> payload(40'000, 0x5a);  // a 1080p delta at a few Mbit/s
  using Clock = std::chrono::steady_clock;
  Clock::duration submit_time{};
  Clock::duration output_time{};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    const auto t0 = Clock::now();
    // Capture queue: the frame's damage, its interval and hint, the stash
    // (latest wins) flushed at its slot, the held frame, the output lease.
    zc->note_damage(sample);
    benchmark::DoNotOptimize(zc->cadence.submit_interval_us(false));
    benchmark::DoNotOptimize(zc->cadence.decimation_interval_with_control(
        tavric_host::native_source_admission::pushback::Pushback::off(), 6'000'000));
    const std::uint32_t capture_fid = zc->fid->load(std::memory_order_relaxed);
    zc->cadence.decim.lock_or_panic("decim")->put(
        cm::pixels::RetainedPixelBuffer::retain(picture.get(), capture_fid, 0), 0);
    zc->flush_decim_stash();
    zc->retry_held_frame();
    const std::uint32_t fid = zc->fid->load(std::memory_order_relaxed) - 1;
    benchmark::DoNotOptimize(lease->force_once(fid, 1));
    const auto t1 = Clock::now();
    // Output thread: the leased sink publishes the unit; a viewer takes it.
    VtAu au;
    au.fid = fid;
    au.keyframe = fid == 0;
    au.pts_us = static_cast<std::int64_t>(hooks->now);
    au.data = payload;
    au.codec = "avc1.640028";
    au.width = kW;
    au.height = kH;
    const auto t2 = Clock::now();
    sink(std::move(au));
    benchmark::DoNotOptimize(rx.try_recv());
    const auto t3 = Clock::now();
    submit_time += t1 - t0;
    output_time += t3 - t2;
    hooks->now += 16'667;
  }
  using Us = std::chrono::duration<double, std::micro>;
  state.counters["submit_us"] = benchmark::Counter(Us(submit_time).count(), benchmark::Counter::kAvgIterations);
  state.counters["output_us"] = benchmark::Counter(Us(output_time).count(), benchmark::Counter::kAvgIterations);
  if (zc->diag->snapshot().submits != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a frame was not submitted");
}

// The encode step with the time-code strip: 0 without the burn call (the
// step built without it), 1 with it and the switch off, 2 with it on.
void BM_EncodeStepStrip(benchmark::State& state) {
  const auto variant = state.range(0);
  state.SetLabel(variant == 0 ? "without" : variant == 1 ? "strip off" : "strip on");
  const tavric_host::time_code_strip::testing::ScopedEnabled strip(variant == 2);
  auto step = EncodeStep::make();
  if (!step) {
    state.SkipWithError("encoder");
    return;
  }
  std::uint32_t fid = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration burn_time{};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    auto& pb = step->pictures[fid % step->pictures.size()];
    const auto t0 = Clock::now();
    if (variant != 0) cm::pixels::burn_time_code_strip(pb.get(), 1'767'000'000'000'000ULL + fid);
    burn_time += Clock::now() - t0;
    if (!step->encode(pb.get(), fid)) state.SkipWithError("submit");
    ++fid;
  }
  using Us = std::chrono::duration<double, std::micro>;
  state.counters["burn_us"] = benchmark::Counter(Us(burn_time).count(), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_EncoderPerFrame)->Unit(benchmark::kMicrosecond)->Iterations(120);
BENCHMARK(BM_EncodeStepStrip)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(120);
BENCHMARK(BM_HostWorkPerFrame)->Unit(benchmark::kMicrosecond);

// Keeps every repetition's time per frame and the host's two parts.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "#" + run.run_name.args;
      samples[name + "/real_us"].push_back(run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations));
      samples[name + "/cpu_us"].push_back(run.cpu_accumulated_time * 1e6 / static_cast<double>(run.iterations));
      for (const char* counter : {"submit_us", "output_us", "burn_us"}) {
        auto it = run.counters.find(counter);
        if (it != run.counters.end()) samples[name + "/" + counter].push_back(it->second.value);
      }
    }
  }
  double median(const std::string& key) {
    auto v = samples[key];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double fastest(const std::string& key) {
    const auto& v = samples[key];
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
  }
  std::map<std::string, std::vector<double>> samples;
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions, interleaved in random order, unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool has_repetitions = false;
  bool has_interleave = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_repetitions")) has_repetitions = true;
    if (std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving")) has_interleave = true;
  }
  if (!has_repetitions) args.push_back(repetitions.data());
  if (!has_interleave) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double encoder = reporter.median("BM_EncoderPerFrame/real_us");
  const double host = reporter.median("BM_HostWorkPerFrame/real_us");
  if (encoder > 0 && host > 0) {
    std::printf(
        "\nper frame, medians: host %.2f us (cpu %.2f us) = submit %.2f us + output callback %.2f us"
        " (the rest is the benchmark building the encoder's unit); encoder %.1f us (cpu %.1f us on this thread);"
        " host share %.2f %%\n",
        host, reporter.median("BM_HostWorkPerFrame/cpu_us"), reporter.median("BM_HostWorkPerFrame/submit_us"),
        reporter.median("BM_HostWorkPerFrame/output_us"), encoder, reporter.median("BM_EncoderPerFrame/cpu_us"),
        100.0 * host / encoder);
    // On a machine whose cores are shared, the same build's repetitions
    // swing by two times and more; the fastest one is the work itself, and
    // a median far above it says the run was crowded, not that the code grew.
    std::printf(
        "encode step with the strip, medians: without %.1f us, off %.1f us (burn %.3f us), on %.1f us (burn %.2f us)\n",
        reporter.median("BM_EncodeStepStrip#0/real_us"), reporter.median("BM_EncodeStepStrip#1/real_us"),
        reporter.median("BM_EncodeStepStrip#1/burn_us"), reporter.median("BM_EncodeStepStrip#2/real_us"),
        reporter.median("BM_EncodeStepStrip#2/burn_us"));
    std::printf("fastest repetition: host %.2f us = submit %.2f us + output callback %.2f us\n",
                reporter.fastest("BM_HostWorkPerFrame/real_us"), reporter.fastest("BM_HostWorkPerFrame/submit_us"),
                reporter.fastest("BM_HostWorkPerFrame/output_us"));
  }
  return 0;
}
