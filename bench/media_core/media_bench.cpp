// Per-frame costs of the media path: the damage mask built for every base
// frame, retaining a captured surface, provenance of an AV1 frame and one
// admission query. Each runs once per captured frame, so each must stay far
// below a frame's time budget. The damage mask is set beside the naive
// per-pixel marking a first implementation would write.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host/capture/capture_mac/pixels.h"
#include "host/media/video_au/fid_provenance.h"
#include "host/policy/admission/admission.h"
#include "media-core/frame/damage_mask.h"

namespace {

using media_core::frame::DamageMask;
using media_core::frame::DamageRect;

std::vector<DamageRect> random_rects(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> x(0, 3839);
  std::uniform_int_distribution<std::uint32_t> y(0, 2159);
  std::uniform_int_distribution<std::uint32_t> size(1, 400);
  std::vector<DamageRect> rects;
  for (std::size_t i = 0; i < n; ++i) {
    rects.push_back({x(rng), y(rng), size(rng), size(rng)});
  }
  return rects;
}

void BM_DamageMaskFromRects(benchmark::State& state) {
  const auto rects = random_rects(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(DamageMask::from_rects(3840, 2160, rects));
  }
}
BENCHMARK(BM_DamageMaskFromRects)->Arg(1)->Arg(16)->Arg(128);

// Marks a pixel map and folds it into tiles: what the mask replaces.
void BM_NaivePixelMarking(benchmark::State& state) {
  const auto rects = random_rects(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> marks(3840 * 2160);
  for (auto _ : state) {
    std::fill(marks.begin(), marks.end(), 0);
    for (const auto& r : rects) {
      for (std::uint32_t yy = r.y; yy < std::min(r.y + r.height, 2160U); ++yy) {
        std::fill_n(marks.begin() + yy * 3840 + r.x, std::min(r.width, 3840 - r.x), 1);
      }
    }
    std::vector<std::uint8_t> tiles(60 * 34);
    for (std::uint32_t yy = 0; yy < 2160; yy += 1) {
      for (std::uint32_t xx = 0; xx < 3840; ++xx) {
        tiles[(yy / 64) * 60 + xx / 64] |= marks[yy * 3840 + xx];
      }
    }
    benchmark::DoNotOptimize(tiles);
  }
}
BENCHMARK(BM_NaivePixelMarking)->Arg(1)->Arg(16)->Arg(128);

void BM_RetainAndDrop(benchmark::State& state) {
  auto pb = platform::mac::corevideo::make(3840, 2160, platform::mac::corevideo::kPixelFormat32BGRA,
                                           {.surface_backed = true});
  std::uint32_t fid = 0;
  for (auto _ : state) {
    auto retained = tavric_host::capture_mac::pixels::RetainedPixelBuffer::retain(pb->get(), fid++, 1);
    benchmark::DoNotOptimize(retained.as_ptr());
  }
}
BENCHMARK(BM_RetainAndDrop);

void BM_FidProvenanceRoundTrip(benchmark::State& state) {
  tavric_host::video_au::FidProvenance book;
  std::uint32_t fid = 0;
  for (auto _ : state) {
    book.reserve(fid, 3);
    benchmark::DoNotOptimize(book.resolve(fid));
    ++fid;
  }
}
BENCHMARK(BM_FidProvenanceRoundTrip);

void BM_AdmissionQuery(benchmark::State& state) {
  std::uint64_t now = 1'000'000'000;
  tavric_host::admission::AdmissionBook book(
      {[&] { return now += 16'667; }, [](std::uint32_t) { return std::size_t{0}; }});
  for (auto _ : state) {
    benchmark::DoNotOptimize(book.query_interval_us(1, 4'000'000, 1920 * 1080, true, std::nullopt));
    book.on_encoded_origin(1, 12'000, false, false, false);
  }
}
BENCHMARK(BM_AdmissionQuery);

}  // namespace

BENCHMARK_MAIN();
