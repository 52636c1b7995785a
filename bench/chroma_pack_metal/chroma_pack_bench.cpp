// The chroma layer's carrier picture of a 1920×1080 BGRA frame: the Metal
// packer through the stand-in's CPU kernels (Cb above Cr, W × 2H, neutral
// chroma plane, pool buffer and command buffer included) beside libswscale's
// BGRA → full-range BT.709 YUV 4:4:4 of the same frame, single-threaded.
// Goal: the stand-in's pack within 1.0× of libswscale.
//
// Run from a release build: build/release/bench/chroma_pack_metal/chroma_pack_bench
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/encode/chroma_pack_metal/chroma_pack_metal.h"
#include "platform/mac/corevideo/pixel_buffer.h"

namespace {

namespace cv = platform::mac::corevideo;
constexpr int kW = 1920;
constexpr int kH = 1080;

// Byte i of the frame: mostly smooth with some noise, desktop-like, not
// constant; the same for both benchmarks.
std::uint8_t sample(std::size_t i) {
  const std::size_t row_bytes = std::size_t{4} * kW;
  const std::size_t noise = (i * 2654435761u >> 13) & 15;
  return static_cast<std::uint8_t>((i / 4 % kW) / 8 + (i / row_bytes) / 5 + noise);
}

void BM_MetalPackerStandIn(benchmark::State& state) {
  auto src = cv::make(kW, kH, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
  if (!src) {
    state.SkipWithError("pixel buffer");
    return;
  }
  cv::lock_base_address(src->get(), 0);
  std::uint8_t* base = cv::base_address(src->get());
  const std::size_t stride = cv::bytes_per_row(src->get());
  const std::size_t row_bytes = std::size_t{4} * kW;
  for (std::size_t y = 0; y < kH; ++y) {
    for (std::size_t x = 0; x < row_bytes; ++x) base[y * stride + x] = sample(y * row_bytes + x);
  }
  cv::unlock_base_address(src->get(), 0);
  auto packer = tavric_host::chroma_pack_metal::MetalChromaPacker::make(kW, kH);
  if (!packer) {
    state.SkipWithError(packer.error().c_str());
    return;
  }
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto packed = packer->pack(src->get());
    benchmark::DoNotOptimize(packed);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SwscaleYuv444FullRange(benchmark::State& state) {
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_YUV444P,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  // BT.709 matrix, full range on the output.
  const int* coefs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, coefs, 1, coefs, 1, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> src(std::size_t{4} * kW * kH);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = sample(i);
  std::vector<std::uint8_t> y(std::size_t{kW} * kH), u(y.size()), v(y.size());
  const std::uint8_t* in[4] = {src.data(), nullptr, nullptr, nullptr};
  const int in_stride[4] = {4 * kW, 0, 0, 0};
  std::uint8_t* out[4] = {y.data(), u.data(), v.data(), nullptr};
  const int out_stride[4] = {kW, kW, kW, 0};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sws_scale(ctx, in, in_stride, 0, kH, out, out_stride);
    benchmark::DoNotOptimize(u.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(ctx);
}

BENCHMARK(BM_MetalPackerStandIn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscaleYuv444FullRange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
