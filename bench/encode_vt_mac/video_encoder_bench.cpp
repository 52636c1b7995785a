// 1080p encoding through the compression-session stand-in at the low-latency
// settings, with the host's own per-frame work measured beside it:
// submission (options, receipts, books), the output callback (attachments,
// parameter sets, SPS rewrite on keys, length-prefix walk) and access-unit
// assembly. Goal: the host's work under 5 % of the encoder's time per frame.
//
// Beside it, the rate a session delivers on a moving 720p screen against the
// average it was given (BM_DeliveredRate: delivered_kbps, of_target).
//
// Run from a release build: build/release/bench/video_encoder_bench
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/output_callback.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "platform/mac/videotoolbox/session.h"

namespace {
namespace vt = platform::mac::videotoolbox;
namespace cv = platform::mac::corevideo;
using tavric_host::encode_vt_mac::SpsPatchMode;
using tavric_host::encode_vt_mac::VtAu;
using tavric_host::encode_vt_mac::VtH264Encoder;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr int kPictures = 8;
constexpr int kFramesPerRun = 120;

std::vector<cv::PixelBufferHandle>& pictures() {
  static std::vector<cv::PixelBufferHandle> p = [] {
    std::vector<cv::PixelBufferHandle> v;
    v.reserve(kPictures);
    for (int i = 0; i < kPictures; ++i)
      v.push_back(tavric_host::encode_vt_mac::testing::synthetic_frame(kW, kH, i * 9));
    return v;
  }();
  return p;
}

// The whole process's CPU time so far (every thread's, the encoder's
// workers among them), ms.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (static_cast<double>(t.tv_sec) * 1e3) + (static_cast<double>(t.tv_nsec) / 1e6);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

// Samples captured from the stand-in, replayed through the output callback.
struct Captured {
  std::mutex mu;
  std::optional<vt::EncodedSample> key;
  std::optional<vt::EncodedSample> delta;
};
Captured& captured() {
  static Captured c;
  return c;
}

// Median per-frame encoder latency and host submission time of the H.264 run.
double g_h264_encoder_us = 0;
double g_h264_submit_us = 0;

void BM_Encode1080pLowLatency(benchmark::State& state) {
  const bool hevc = state.range(0) != 0;
  std::mutex mu;
  std::condition_variable cvar;
  std::vector<Clock::time_point> done(kFramesPerRun);
  int delivered = 0;
  vt::testing::Faults faults;
  faults.mutate_sample = [](std::uint64_t n, vt::EncodedSample& s) {
    auto& c = captured();
    std::lock_guard lock(c.mu);
    if (n == 0 && !c.key) c.key = s;
    if (n == 5 && !c.delta) c.delta = s;
  };
  vt::testing::set_faults(faults);
  auto enc = hevc ? VtH264Encoder::new_hevc(
                        kW, kH, 6'000'000, 60, 6000, std::nullopt, true,
                        [&](VtAu au) {
                          std::lock_guard lock(mu);
                          done[au.fid % kFramesPerRun] = Clock::now();
                          ++delivered;
                          cvar.notify_all();
                        },
                        std::make_shared<tavric_host::encode_vt_mac::LossBook>())
                  : VtH264Encoder::new_with_sps_patch_and_max_qp(
                        kW, kH, 6'000'000, 60, SpsPatchMode::LowLatency, 6000, std::nullopt, true,
                        [&](VtAu au) {
                          std::lock_guard lock(mu);
                          done[au.fid % kFramesPerRun] = Clock::now();
                          ++delivered;
                          cvar.notify_all();
                        },
                        std::make_shared<tavric_host::encode_vt_mac::LossBook>());
  if (!enc) {
    state.SkipWithError(enc.error().message.c_str());
    return;
  }
  std::vector<double> latency_ms;
  std::vector<double> submit_us;
  std::uint32_t fid = 0;
  double total_s = 0;
  // The whole process's CPU over the runs (the pictures were made before).
  double cpu_ms = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const double cpu0 = process_cpu_ms();
    auto run_start = Clock::now();
    for (int i = 0; i < kFramesPerRun; ++i, ++fid) {
      auto t0 = Clock::now();
      auto r = (*enc)->submit_with_sample_time(pictures()[fid % kPictures].get(), std::int64_t{fid} * 16'667, fid,
                                               fid == 0, std::nullopt, {}, std::nullopt, t0);
      auto t1 = Clock::now();
      if (!r) state.SkipWithError(r.error().message.c_str());
      submit_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // One frame at a time: the latency of a real-time session at low load.
      std::unique_lock lock(mu);
      cvar.wait(lock, [&] { return delivered == static_cast<int>(fid) + 1; });
      latency_ms.push_back(std::chrono::duration<double, std::milli>(done[fid % kFramesPerRun] - t0).count());
    }
    total_s += std::chrono::duration<double>(Clock::now() - run_start).count();
    cpu_ms += process_cpu_ms() - cpu0;
  }
  enc->reset();
  vt::testing::clear_faults();
  const double frames = static_cast<double>(latency_ms.size());
  state.counters["fps"] = frames / total_s;
  state.counters["p50_ms"] = percentile(latency_ms, 0.50);
  state.counters["p99_ms"] = percentile(latency_ms, 0.99);
  state.counters["submit_us"] = percentile(submit_us, 0.50);
  state.counters["cpu_ms"] = frames > 0 ? cpu_ms / frames : 0;
  if (!hevc) {
    g_h264_encoder_us = percentile(latency_ms, 0.50) * 1000;
    g_h264_submit_us = percentile(submit_us, 0.50);
  }
}
BENCHMARK(BM_Encode1080pLowLatency)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("hevc")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The output callback on real 1080p samples: building one access unit.
void BM_HostOutputCallback(benchmark::State& state) {
  const bool key = state.range(0) != 0;
  auto& c = captured();
  std::optional<vt::EncodedSample> sample;
  {
    std::lock_guard lock(c.mu);
    sample = key ? c.key : c.delta;
  }
  if (!sample) {
    state.SkipWithError("run BM_Encode1080pLowLatency first (it captures the samples)");
    return;
  }
  std::size_t bytes = 0;
  tavric_host::encode_vt_mac::CallbackState st(
      kW, kH, SpsPatchMode::LowLatency, false,
      [&](VtAu au) {
        bytes += au.data.size();
        benchmark::DoNotOptimize(au);
      },
      std::make_shared<tavric_host::encode_vt_mac::LossBook>());
  std::uint32_t fid = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    st.submitted.fetch_add(1);
    std::uintptr_t refcon = (std::uintptr_t{fid + 1} << 32) | fid;
    tavric_host::encode_vt_mac::vt_output_callback(&st, refcon, 0, 0, &*sample);
    ++fid;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["unit_bytes"] = static_cast<double>(sample->data->size());
}
BENCHMARK(BM_HostOutputCallback)->Arg(1)->Arg(0)->ArgName("key")->Unit(benchmark::kMicrosecond);

// A terminal that never rests: rows of random glyphs, light on dark,
// scrolling up three text rows a picture, with new rows at the bottom.
class ScrollingText {
 public:
  ScrollingText(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {
    for (std::uint32_t r = 0; r < h / kCellH + 1; ++r) cells_.push_back(random_row());
  }
  cv::PixelBufferHandle next() {
    for (int r = 0; r < 3; ++r) {
      cells_.erase(cells_.begin());
      cells_.push_back(random_row());
    }
    auto pb = cv::make(w_, h_, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
    cv::lock_base_address(pb->get(), 0);
    std::uint8_t* base = cv::base_address(pb->get());
    const std::size_t stride = cv::bytes_per_row(pb->get());
    for (std::uint32_t y = 0; y < h_; ++y) {
      const auto& row = cells_[y / kCellH];
      for (std::uint32_t x = 0; x < w_; ++x) {
        const std::uint16_t glyph = row[x / kCellW];
        const bool ink = ((glyph >> (((x % kCellW) % 4) + (4 * ((y % kCellH) / 4)))) & 1) != 0;
        std::uint8_t* px = base + (std::size_t{y} * stride) + (std::size_t{x} * 4);
        px[0] = px[1] = px[2] = ink ? 230 : 20;
        px[3] = 255;
      }
    }
    cv::unlock_base_address(pb->get(), 0);
    return *pb;
  }

 private:
  static constexpr std::uint32_t kCellW = 8;
  static constexpr std::uint32_t kCellH = 16;
  std::vector<std::uint16_t> random_row() {
    std::vector<std::uint16_t> row((w_ / kCellW) + 1);
    for (auto& g : row) g = static_cast<std::uint16_t>(rng_() & 0xffff);
    return row;
  }
  std::uint32_t w_;
  std::uint32_t h_;
  std::mt19937 rng_{7};
  std::vector<std::vector<std::uint16_t>> cells_;
};

// Bytes of every sample a session delivers.
void count_bytes(void* ctx, std::uintptr_t, vt::OSStatus, vt::InfoFlags, const vt::EncodedSample* sample) {
  auto* sink = static_cast<std::pair<std::mutex, std::vector<std::size_t>>*>(ctx);
  std::lock_guard lock(sink->first);
  sink->second.push_back(sample && sample->data ? sample->data->size() : 0);
}

// A default-engine H.264 session at the average (kbit/s) and picture rate
// asked, under the data-rate limits the host sets at that average, on four
// seconds of a moving 1280×720 screen: the rate delivered over the last
// three.
void BM_DeliveredRate(benchmark::State& state) {
  const auto bps = static_cast<std::int32_t>(state.range(0) * 1000);
  const auto fps = static_cast<int>(state.range(1));
  constexpr int kSeconds = 4;
  double delivered_bps = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::pair<std::mutex, std::vector<std::size_t>> sink;
    vt::SessionRef s = nullptr;
    if (vt::create_compression_session(1280, 720, vt::Codec::H264, {}, count_bytes, &sink, &s) != vt::kNoErr) {
      state.SkipWithError("no session");
      return;
    }
    vt::set_property(s, vt::Property::AverageBitRate, bps);
    vt::set_property(s, vt::Property::ExpectedFrameRate, std::int32_t{fps});
    vt::set_property(s, vt::Property::MaxKeyFrameInterval, std::int32_t{100'000});
    vt::set_property(s, vt::Property::DataRateLimits,
                     vt::PropertyValue{std::vector<vt::Number>{bps / 8, 1.0, bps / 32, 0.25}});
    vt::prepare_to_encode_frames(s);
    ScrollingText screen(1280, 720);
    for (int i = 0; i < kSeconds * fps; ++i) {
      auto pb = screen.next();
      vt::encode_frame(s, pb.get(), {std::int64_t{i} * 1'000'000 / fps, 1'000'000}, {1, fps}, nullptr, 0, nullptr);
    }
    vt::complete_frames(s);
    vt::release(s);
    std::size_t bytes = 0;
    for (std::size_t i = static_cast<std::size_t>(fps); i < sink.second.size(); ++i) bytes += sink.second[i];
    delivered_bps = static_cast<double>(bytes) * 8 / (kSeconds - 1);
  }
  state.counters["delivered_kbps"] = delivered_bps / 1000;
  state.counters["of_target"] = delivered_bps / bps;
}
BENCHMARK(BM_DeliveredRate)
    ->ArgsProduct({{300, 750, 1500, 3000, 6000}, {30, 60}})
    ->ArgNames({"kbps", "fps"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A still 1080p terminal that is typed on: each picture differs from the one
// before by one glyph (the next cell of a line), the picture a key press
// sends. Per picture, submit to output with one picture at a time, p50 and
// p99: the encode stage of a key's way to its glyph; and the CPU a picture.
// `noted`: each picture carries the note of its changed rows the X capture
// gives its buffers.
struct GlyphSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> out;
};

void glyph_out(void* ctx, std::uintptr_t, vt::OSStatus, vt::InfoFlags, const vt::EncodedSample*) {
  auto* sink = static_cast<GlyphSink*>(ctx);
  std::lock_guard lock(sink->mu);
  sink->out.push_back(Clock::now());
  sink->cv.notify_all();
}

void BM_TypedGlyph1080p(benchmark::State& state) {
  constexpr int kTyped = 160;
  // The terminal: rows of glyphs over the top half, the typing on row 40.
  std::vector<std::uint8_t> screen(std::size_t{kW} * kH * 4, 20);
  std::mt19937 rng{3};
  const auto put_glyph = [&](std::uint32_t cx, std::uint32_t cy, std::uint16_t glyph) {
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) {
        const bool ink = ((glyph >> ((x % 4) + (4 * (y / 4)))) & 1) != 0;
        std::uint8_t* px = screen.data() + ((std::size_t{(cy * 16) + y} * kW) + (std::size_t{cx} * 8) + x) * 4;
        px[0] = px[1] = px[2] = ink ? 230 : 20;
      }
  };
  for (std::uint32_t cy = 0; cy < 32; ++cy)
    for (std::uint32_t cx = 0; cx < kW / 8; ++cx) put_glyph(cx, cy, static_cast<std::uint16_t>(rng() & 0xffff));
  const auto picture = [&] {
    auto pb = cv::make(kW, kH, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
    cv::lock_base_address(pb->get(), 0);
    std::uint8_t* base = cv::base_address(pb->get());
    const std::size_t stride = cv::bytes_per_row(pb->get());
    for (std::uint32_t y = 0; y < kH; ++y)
      std::memcpy(base + (y * stride), screen.data() + (std::size_t{y} * kW * 4), std::size_t{kW} * 4);
    cv::unlock_base_address(pb->get(), 0);
    return *pb;
  };
  std::vector<double> ms;
  // CPU of the whole process from submit to output, summed over the typed pictures.
  double cpu_ms = 0;
  // Whether each picture carries its producer's note of the rows it changed.
  const bool noted = state.range(0) != 0;
  const std::uint64_t source = cv::new_picture_source();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    GlyphSink sink;
    vt::SessionRef s = nullptr;
    if (vt::create_compression_session(kW, kH, vt::Codec::H264, {}, glyph_out, &sink, &s) != vt::kNoErr) {
      state.SkipWithError("no session");
      return;
    }
    constexpr std::int32_t kBps = 6'000'000;
    vt::set_property(s, vt::Property::RealTime, true);
    vt::set_property(s, vt::Property::AverageBitRate, kBps);
    vt::set_property(s, vt::Property::ExpectedFrameRate, std::int32_t{60});
    vt::set_property(s, vt::Property::DataRateLimits,
                     vt::PropertyValue{std::vector<vt::Number>{kBps / 8, 1.0, kBps / 32, 0.25}});
    vt::prepare_to_encode_frames(s);
    for (int i = 0; i < kTyped + 10; ++i) {
      if (i > 0) put_glyph(static_cast<std::uint32_t>(i % (kW / 8)), 40, static_cast<std::uint16_t>(rng() & 0xffff));
      auto pb = picture();
      // As the X capture marks its buffers: the glyph's row of cells changed.
      if (noted)
        cv::note_picture(pb.get(), {source,
                                    static_cast<std::uint64_t>(i) + 1,
                                    {{static_cast<std::uint64_t>(i) + 1, i == 0, {{40 * 16, 41 * 16}}}}});
      const double cpu0 = process_cpu_ms();
      const auto t0 = Clock::now();
      vt::encode_frame(s, pb.get(), {std::int64_t{i} * 1'000'000 / 60, 1'000'000}, {1, 60}, nullptr, 0, nullptr);
      std::unique_lock lock(sink.mu);
      sink.cv.wait(lock, [&] { return sink.out.size() > static_cast<std::size_t>(i); });
      // The first pictures (the key and the encoder's start) are not typing.
      if (i >= 10) {
        ms.push_back(std::chrono::duration<double, std::milli>(sink.out.back() - t0).count());
        cpu_ms += process_cpu_ms() - cpu0;
      }
    }
    vt::complete_frames(s);
    vt::release(s);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["cpu_ms"] = ms.empty() ? 0 : cpu_ms / static_cast<double>(ms.size());
}
BENCHMARK(BM_TypedGlyph1080p)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("noted")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Prints the host-to-encoder ratio once every benchmark has run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name() == "BM_HostOutputCallback/key:0") callback_delta_us_ = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_HostOutputCallback/key:1") callback_key_us_ = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (g_h264_encoder_us <= 0 || callback_delta_us_ <= 0) return;
    double host = g_h264_submit_us + callback_delta_us_;
    std::printf(
        "\nH.264 1080p low latency, per delta frame: encoder %.0f us, host %.1f us (submit %.1f + callback %.1f) "
        "= %.2f %% of the encoder (goal < 5 %%); key-frame callback %.1f us\n",
        g_h264_encoder_us, host, g_h264_submit_us, callback_delta_us_, 100.0 * host / g_h264_encoder_us,
        callback_key_us_);
  }

 private:
  double callback_delta_us_ = 0;
  double callback_key_us_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Registration order runs the encodes first: they capture the replayed samples.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
