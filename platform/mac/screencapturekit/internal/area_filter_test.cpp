#include "platform/mac/screencapturekit/internal/area_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::mac::screencapturekit::internal {
namespace {

// A `width` x `height` BGRA picture, black, with the rows in `lit` white.
std::vector<std::uint8_t> lines(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& lit) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4, 0);
  for (const auto y : lit)
    std::fill_n(px.begin() + static_cast<std::ptrdiff_t>(std::size_t{width} * 4 * y), width * 4, 0xff);
  return px;
}

// Each output row's first byte.
std::vector<std::uint32_t> column(const std::vector<std::uint8_t>& px, std::uint32_t width) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < px.size(); i += std::size_t{width} * 4) out.push_back(px[i]);
  return out;
}

// Shrinking 1,080 rows to 1,072 as nearest sampling did skipped every
// 134th row: a line drawn there vanished. By area each source row lands in
// one or two output rows with all of its light.
TEST(AreaFilter, EverySourceRowKeepsItsLightWhenShrinking) {
  constexpr std::uint32_t kW = 2;
  for (const auto& [from, to] : {std::pair{1080U, 1072U}, std::pair{768U, 720U}, std::pair{1080U, 540U}}) {
    const AreaFilter f(kW, from, kW, to);
    std::vector<std::uint8_t> out(std::size_t{kW} * to * 4);
    for (std::uint32_t y = 0; y < from; ++y) {
      const auto src = lines(kW, from, {y});
      f.apply(src.data(), std::size_t{kW} * 4, out.data(), std::size_t{kW} * 4, {0, 0, kW, to});
      std::uint32_t light = 0;
      for (const auto v : column(out, kW)) light += v;
      // 255 spread over the rows it falls in, scaled by to / from, each share rounded.
      const double want = 255.0 * to / from;
      ASSERT_NEAR(light, want, 1.0) << "source row " << y << " of " << from << " shrunk to " << to;
    }
  }
}

TEST(AreaFilter, HalfSizeIsTheRoundedMeanOfEachBlockAndAnAreaWritesOnlyItself) {
  // 4 x 2 source, one channel varied: B = 10 * (x + 1) + 100 * y.
  std::vector<std::uint8_t> src(std::size_t{4} * 2 * 4, 0xff);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      src[std::size_t{(y * 4) + x} * 4] = static_cast<std::uint8_t>((10 * (x + 1)) + (100 * y));
  const AreaFilter f(4, 2, 2, 1);
  std::vector<std::uint8_t> out(std::size_t{2} * 4, 7);
  f.apply(src.data(), 16, out.data(), 8, {1, 0, 5, 9});  // clipped to the picture: only the right pixel
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[4], (30 + 40 + 130 + 140 + 2) / 4);
  EXPECT_EQ(out[7], 0xff);
  f.apply(src.data(), 16, out.data(), 8, {0, 0, 2, 1});
  EXPECT_EQ(out[0], (10 + 20 + 110 + 120 + 2) / 4);
}

TEST(AreaFilter, AStillPictureStaysWhateverTheSizes) {
  // A flat colour is itself at any size, larger or smaller, odd ratios included.
  for (const auto& [sw, sh, w, h] :
       {std::array{7U, 5U, 3U, 2U}, std::array{3U, 2U, 7U, 5U}, std::array{3840U, 1U, 1U, 1U}}) {
    std::vector<std::uint8_t> src(std::size_t{sw} * sh * 4);
    for (std::size_t i = 0; i < src.size(); i += 4) {
      src[i] = 0x12;
      src[i + 1] = 0x80;
      src[i + 2] = 0xfe;
      src[i + 3] = 0xff;
    }
    const AreaFilter f(sw, sh, w, h);
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4, 0);
    f.apply(src.data(), std::size_t{sw} * 4, out.data(), std::size_t{w} * 4, {0, 0, w, h});
    for (std::size_t i = 0; i < out.size(); i += 4)
      ASSERT_EQ((std::array{out[i], out[i + 1], out[i + 2], out[i + 3]}),
                (std::array<std::uint8_t, 4>{0x12, 0x80, 0xfe, 0xff}))
          << sw << "x" << sh << " to " << w << "x" << h << " at pixel " << i / 4;
  }
}

}  // namespace
}  // namespace platform::mac::screencapturekit::internal
