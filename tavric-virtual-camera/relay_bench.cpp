// Relaying a frame from the sink to the source costs the same whatever its
// size (the image goes by reference); a black idle fill against a memset of
// the same bytes (goal: within 1.2×).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tavric-virtual-camera/extension.h"

namespace tavric_virtual_camera {
namespace {

void BM_RelayFrame(benchmark::State& st) {
  const auto side_w = static_cast<std::uint32_t>(st.range(0));
  const auto side_h = static_cast<std::uint32_t>(st.range(1));
  auto provider_source = ProviderSource::create();
  auto device = provider_source->provider()->devices()[0];
  auto source = device->streams()[0];
  auto sink = device->streams()[1];
  auto app = std::make_shared<cmio::SinkClient>("bench");
  sink->source()->authorized_to_start_stream_for_client(app);
  (void)sink->source()->start_stream();
  auto image = cv::make(side_w, side_h, cv::kPixelFormat32BGRA);
  cmio::FormatDescriptionRef format;
  cmio::video_format_description_create(cmio::kCodecType32BGRA, static_cast<std::int32_t>(side_w),
                                        static_cast<std::int32_t>(side_h), &format);
  cmio::SampleBufferRef buffer;
  cmio::sample_buffer_create_ready_with_image_buffer(image->get(), format, {}, &buffer);
  for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    app->enqueue(buffer);
    sink->complete_next_consumption();
  }
  (void)sink->source()->stop_stream();
  sink->fail_next_consumption({"bench", 0});
}
BENCHMARK(BM_RelayFrame)->Args({64, 64})->Args({1280, 720});

void BM_BlackFill(benchmark::State& st) {
  auto b = cv::make(1280, 720, cv::kPixelFormat32BGRA);
  for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    benchmark::DoNotOptimize(fill_black(b->get()));
  }
}
BENCHMARK(BM_BlackFill);

void BM_MemsetFloor(benchmark::State& st) {
  std::vector<std::uint8_t> bytes(1280UL * 720 * 4);
  for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::memset(bytes.data(), 0, bytes.size());
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_MemsetFloor);

}  // namespace
}  // namespace tavric_virtual_camera

BENCHMARK_MAIN();
