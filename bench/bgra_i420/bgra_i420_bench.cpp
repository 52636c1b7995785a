// BGRA → I420 (BT.709, limited range) of a 1920×1080 frame, single-threaded:
// our converter beside libswscale doing the same conversion, once with its
// default (bilinear, SIMD) path and once with exact rounding and area
// chroma (the settings the converter's fixtures are checked against).
// Goal: within 1.5× of libswscale.
//
// Run from a release build: build/release/bench/bgra_i420_bench
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/encode/bgra_i420/bgra_i420.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> f = [] {
    std::vector<std::uint8_t> v(std::size_t{4} * kW * kH);
    std::srand(7);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Mostly smooth with some noise: desktop-like, not constant.
      v[i] = static_cast<std::uint8_t>((i / 4 % kW) / 8 + (i / (4 * kW)) / 5 + (std::rand() & 15));
    }
    return v;
  }();
  return f;
}

struct Planes {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t{kW} * kH);
  std::vector<std::uint8_t> u = std::vector<std::uint8_t>(std::size_t{kW / 2} * (kH / 2));
  std::vector<std::uint8_t> v = std::vector<std::uint8_t>(std::size_t{kW / 2} * (kH / 2));
};

void BM_Tavric(benchmark::State& state) {
  const auto& src = frame();
  Planes p;
  for (auto _ : state) {
    tavric_host::bgra_i420::to_i420(tavric_host::bgra_i420::ChannelOrder::Bgra, src, 4 * kW, kW, kH, p.y, p.u, p.v);
    benchmark::DoNotOptimize(p.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Swscale(benchmark::State& state) {
  const int flags = static_cast<int>(state.range(0));
  SwsContext* ctx =
      sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  // BT.709 matrix, limited range on the output.
  const int* coefs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, coefs, 1, coefs, 0, 0, 1 << 16, 1 << 16);
  const auto& src = frame();
  Planes p;
  const std::uint8_t* in[4] = {src.data(), nullptr, nullptr, nullptr};
  const int in_stride[4] = {4 * kW, 0, 0, 0};
  std::uint8_t* out[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
  const int out_stride[4] = {kW, kW / 2, kW / 2, 0};
  for (auto _ : state) {
    sws_scale(ctx, in, in_stride, 0, kH, out, out_stride);
    benchmark::DoNotOptimize(p.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(ctx);
}

BENCHMARK(BM_Tavric)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Swscale)->Arg(SWS_BILINEAR)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Swscale)->Arg(SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
