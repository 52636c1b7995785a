// The encoder stand-in's BGRA → 4:2:0 conversion (BT.709, limited range,
// 2 × 2 mean chroma) of a 1920 × 1080 picture: our converter (its vector
// paths and its portable one) beside libswscale set up as the encoder had it
// (area chroma read at full width), whole and for a band of two rows (a
// typed glyph's changed rows). The library's 4-thread case reports the
// process's CPU time, every worker's included.
//
// Run from a release build, on one core: taskset -c 13 build/release/bench/vt_i420_bench
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/mac/videotoolbox/internal/bgra_to_i420.h"

namespace {
namespace vt = platform::mac::videotoolbox::internal;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kBandRow = 540;

const std::vector<std::uint8_t>& picture() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(std::size_t{4} * kW * kH);
    std::mt19937 rng(7);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return p;
}

struct Planes {
  AVFrame* frame = av_frame_alloc();
  Planes() {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kW;
    frame->height = kH;
    av_frame_get_buffer(frame, 0);
  }
  ~Planes() { av_frame_free(&frame); }
  Planes(const Planes&) = delete;
  Planes& operator=(const Planes&) = delete;
  [[nodiscard]] vt::I420Planes planes() const {
    return {frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]};
  }
};

SwsContext* library(int threads) {
  SwsContext* c = sws_alloc_context();
  av_opt_set_int(c, "srcw", kW, 0);
  av_opt_set_int(c, "srch", kH, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(c, "dstw", kW, 0);
  av_opt_set_int(c, "dsth", kH, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(c, "sws_flags", SWS_AREA | SWS_FULL_CHR_H_INP, 0);
  av_opt_set_int(c, "threads", threads, 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) std::abort();
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  return c;
}

AVFrame* source() {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_BGRA;
  f->width = kW;
  f->height = kH;
  f->data[0] = const_cast<std::uint8_t*>(picture().data());  // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
  f->linesize[0] = 4 * kW;
  f->buf[0] = av_buffer_create(
      f->data[0], picture().size(), [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  return f;
}

void BM_LibraryWhole(benchmark::State& state) {
  SwsContext* c = library(static_cast<int>(state.range(0)));
  AVFrame* src = source();
  Planes out;
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(sws_scale_frame(c, out.frame, src));
  av_frame_free(&src);
  sws_freeContext(c);
}
BENCHMARK(BM_LibraryWhole)->Arg(1)->Arg(4)->ArgName("threads")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The converter's path by the benchmark's argument: 2 the fastest the
// processor runs, 1 AVX2, 0 the portable one.
vt::ConvertPath path_of(const benchmark::State& state) {
  return state.range(0) == 2   ? vt::ConvertPath::fastest
         : state.range(0) == 1 ? vt::ConvertPath::avx2
                               : vt::ConvertPath::portable;
}

void BM_ConverterWhole(benchmark::State& state) {
  const auto path = path_of(state);
  Planes out;
  for ([[maybe_unused]] auto _ : state) {
    vt::bgra_to_i420(picture().data(), std::ptrdiff_t{4} * kW, kW, kH, 0, kH, out.planes(), path);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConverterWhole)->Arg(2)->Arg(1)->Arg(0)->ArgName("path")->Unit(benchmark::kMillisecond);

// Two rows as the changed-rows path converted them: one slice received.
void BM_LibraryBand(benchmark::State& state) {
  SwsContext* c = library(1);
  AVFrame* src = source();
  Planes out;
  for ([[maybe_unused]] auto _ : state) {
    sws_frame_start(c, out.frame, src);
    sws_send_slice(c, 0, kH);
    benchmark::DoNotOptimize(sws_receive_slice(c, kBandRow, 2));
    sws_frame_end(c);
  }
  av_frame_free(&src);
  sws_freeContext(c);
}
BENCHMARK(BM_LibraryBand)->Unit(benchmark::kMicrosecond);

void BM_ConverterBand(benchmark::State& state) {
  const auto path = path_of(state);
  Planes out;
  for ([[maybe_unused]] auto _ : state) {
    vt::bgra_to_i420(picture().data(), std::ptrdiff_t{4} * kW, kW, kH, kBandRow, kBandRow + 2, out.planes(), path);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConverterBand)->Arg(2)->Arg(1)->Arg(0)->ArgName("path")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
