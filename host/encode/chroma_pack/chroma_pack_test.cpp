/*
 * Checks both CPU chroma packers against hand-worked pixel values, a padded picture that exposes
 * layout mistakes, and input too short to hold the picture. The half-height form is also compared
 * with an independent floating-point version of its formula over a large grid of row sums. Tests
 * call the packers directly and share just two small helpers, one building a single pixel and one
 * giving the reference rounding.
 */
#include "host/encode/chroma_pack/chroma_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tavric_host::chroma_pack {
namespace {

// Bytes are in B, G, R order; the fourth is filler that neither packer reads.
std::vector<std::uint8_t> pixel(std::uint8_t b, std::uint8_t g, std::uint8_t r) { return {b, g, r, 255}; }

// With a 1 × 1 picture each plane is one byte, so out[0] is Cb and out[1] is Cr.
TEST(ChromaPack, FullResolutionValues) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t cb, cr;
  };
  // Pure blue reaches the clamp: (8192 × 255 + 8192) >> 14 is 128, and adding 128 gives 256,
  // stored as 255. Its Cr sum is negative, −183058, and the shift rounds down to −12, giving 116.
  const Case cases[] = {
      {"grey", 128, 128, 128, 128, 128}, {"black", 0, 0, 0, 128, 128}, {"pure blue saturates", 255, 0, 0, 255, 116},
      {"pure red", 0, 0, 255, 99, 255},  {"green", 0, 255, 0, 30, 12}, {"cyan", 255, 255, 0, 157, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(pack_chroma_luma(pixel(c.b, c.g, c.r), 4, 1, 1, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], c.cb) << c.name;
    EXPECT_EQ(out[1], c.cr) << c.name;
  }
}

TEST(ChromaPack, LayoutAndStride) {
  // 2 × 2 with 4 bytes of padding per row.
  const std::vector<std::uint8_t> bgra{0, 0, 0,   0, 255, 0,   0,   0, 9, 9, 9, 9,  //
                                       0, 0, 255, 0, 128, 128, 128, 0, 9, 9, 9, 9};
  // The pixels are black and blue over red and grey. The padding bytes are 9, so a packer that
  // ignored the stride would read them as colour.
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(pack_chroma_luma(bgra, 12, 2, 2, out));
  // The four Cb values come first in row order, then the four Cr values.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{128, 255, 99, 128, 128, 116, 255, 128}));

  ASSERT_TRUE(pack_chroma_luma_half(bgra, 12, 2, 2, out));
  ASSERT_EQ(out.size(), 4u);
  // Column 0 averages black and red: Cb = 128 - 0.1146 × 127.5 = 113.39.
  EXPECT_EQ(out[0], 113);
  // One output row of two samples makes each plane 2 bytes long, so index 2 is the first Cr.
  EXPECT_EQ(out[2], 192) << "Cr = 128 + 0.5 × 127.5 = 191.75";
  // Three rows: the output has one row, from rows 0 and 1; a fourth would pair row 2 with itself.
  std::vector<std::uint8_t> three = bgra;
  // The extra row is white, so the unchanged 113 below shows that the odd last row is left out.
  three.insert(three.end(), {255, 255, 255, 0, 255, 255, 255, 0, 9, 9, 9, 9});
  ASSERT_TRUE(pack_chroma_luma_half(three, 12, 2, 3, out));
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 113);
  // Height 1 halves to zero rows, which counts as success with an empty result, not as a refusal.
  ASSERT_TRUE(pack_chroma_luma_half(bgra, 12, 2, 1, out));
  EXPECT_TRUE(out.empty());
}

// The half form's value rounded half away from zero, from the decimal
// weights in long double; a value within a hair of a half is an exact half
// (the averages are halves, so the exact value is a multiple of 1/20,000).
int half_reference(long double v) {
  const long double whole = std::floor(v);
  // The decimal weights are inexact in binary, so a true 60.5 may arrive slightly low and
  // std::round would give 60. Values that are not ties lie at least 1/20,000 from a half, far
  // outside the 1e-9 tolerance.
  const long double rounded = std::fabs(v - whole - 0.5L) < 1e-9L ? whole + 1 : std::round(v);
  return static_cast<int>(std::clamp(rounded, 0.0L, 255.0L));
}

TEST(ChromaPack, HalfFormRoundsExactHalvesAwayFromZero) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 3> top, bottom;  // B, G, R
    int cb, cr;
  };
  // In the packer's integers the first case is 2,560,000 − 5,000 × 270 = 1,210,000; adding 10,000
  // and dividing by 20,000 gives 61.
  const Case cases[] = {
      // 128 − 0.1146 × 135 − 0.3854 × 135 = 60.5 exactly.
      {"Cb at 60.5", {0, 135, 135}, {0, 135, 135}, 61, 134},
      // 128 + 0.5 × 11.5 − 0.4542 × 12.5 − 0.0458 × 12.5 = 127.5 exactly.
      {"Cr at 127.5", {12, 12, 11}, {13, 13, 12}, 128, 128},
      {"white", {255, 255, 255}, {255, 255, 255}, 128, 128},
      {"blue over black", {255, 0, 0}, {0, 0, 0}, 192, 122},
      {"blue: Cb 255.5 clamps", {255, 0, 0}, {255, 0, 0}, 255, 116},
      {"green", {0, 255, 0}, {0, 255, 0}, 30, 12},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bgra{c.top[0],    c.top[1],    c.top[2],    0,  //
                                         c.bottom[0], c.bottom[1], c.bottom[2], 0};
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(pack_chroma_luma_half(bgra, 4, 1, 2, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(int{out[0]}, c.cb) << c.name;
    EXPECT_EQ(int{out[1]}, c.cr) << c.name;
  }
}

TEST(ChromaPack, HalfFormMatchesItsFormulaAcrossRowSums) {
  // One picture of every (B, G, R) row sum on a grid of 0..510 in steps of 5,
  // each column a top and bottom pixel with that sum.
  std::vector<int> sums;
  // 103 sums, so the picture is 103 × 103 = 10,609 pixels wide and 206 rows high, covering
  // 1,092,727 combinations in one call.
  for (int s = 0; s <= 510; s += 5) sums.push_back(s);
  const auto n = static_cast<std::uint32_t>(sums.size());
  const std::uint32_t w = n * n;
  std::vector<std::uint8_t> bgra(std::size_t{w} * 4 * 2 * n);
  const std::size_t stride = std::size_t{w} * 4;
  for (std::uint32_t r = 0; r < n; ++r)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Blue changes every n columns, green with each column and red with each row pair, so each
      // combination occurs once.
      const int sum[3] = {sums[x / n], sums[x % n], sums[r]};
      for (int k = 0; k < 3; ++k) {
        // An odd sum is split unevenly, 5 into 2 and 3, and the largest, 510, into 255 and 255, so
        // both halves fit a byte.
        bgra[(std::size_t{2} * r) * stride + std::size_t{4} * x + k] = static_cast<std::uint8_t>(sum[k] / 2);
        bgra[(std::size_t{2} * r + 1) * stride + std::size_t{4} * x + k] =
            static_cast<std::uint8_t>(sum[k] - sum[k] / 2);
      }
    }
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(pack_chroma_luma_half(bgra, stride, w, 2 * n, out));
  ASSERT_EQ(out.size(), std::size_t{w} * n * 2);
  const std::size_t plane = std::size_t{w} * n;
  int wrong = 0;
  for (std::uint32_t r = 0; r < n; ++r)
    for (std::uint32_t x = 0; x < w; ++x) {
      const long double b = sums[x / n] / 2.0L, g = sums[x % n] / 2.0L, rr = sums[r] / 2.0L;
      const int cb = half_reference(128 + 0.5L * b - 0.1146L * rr - 0.3854L * g);
      const int cr = half_reference(128 + 0.5L * rr - 0.4542L * g - 0.0458L * b);
      const std::size_t at = std::size_t{r} * w + x;
      if (out[at] != cb || out[plane + at] != cr) {
        // Every mismatch is counted but just the first five are printed, which keeps a broken
        // formula from flooding the log.
        if (++wrong <= 5)
          ADD_FAILURE() << "sums B" << b * 2 << " G" << g * 2 << " R" << rr * 2 << ": Cb " << int{out[at]} << " Cr "
                        << int{out[plane + at]} << ", wanted " << cb << " " << cr;
      }
    }
  EXPECT_EQ(wrong, 0);
}

TEST(ChromaPack, RefusesShortInput) {
  std::vector<std::uint8_t> out{1, 2, 3};
  // One byte short: two rows at stride 12 with 8 bytes of pixels need 12 + 8 = 20.
  const std::vector<std::uint8_t> bgra(19);
  EXPECT_FALSE(pack_chroma_luma(bgra, 12, 2, 2, out)) << "the second row's pixels end at byte 20";
  EXPECT_FALSE(pack_chroma_luma_half(bgra, 12, 2, 2, out));
  EXPECT_FALSE(pack_chroma_luma(std::vector<std::uint8_t>(24), 7, 2, 2, out)) << "stride below 4 × w";
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3})) << "left untouched";
  // Exactly 20 bytes pass, because the last row does not need its padding.
  EXPECT_TRUE(pack_chroma_luma(std::vector<std::uint8_t>(20), 12, 2, 2, out));
}

}  // namespace
}  // namespace tavric_host::chroma_pack
