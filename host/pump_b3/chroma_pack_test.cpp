/*
 * Runs both packers on tiny pictures whose results can be worked out by hand. The cases cover the
 * rounding and saturation of single pixels, the plane order with padded rows, odd heights, and the
 * exact input size at which packing starts to be refused.
 */
#include "host/pump_b3/chroma_pack.h"

#include <gtest/gtest.h>

namespace tavric_host::pump_b3 {
namespace {

// The bytes are in memory order, blue first; the fourth byte does not enter the result.
std::vector<std::uint8_t> pixel(std::uint8_t b, std::uint8_t g, std::uint8_t r) { return {b, g, r, 255}; }

TEST(ChromaPack, FullResolutionValues) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t cb, cr;
  };
  // Pure red shows the rounding below zero: (-1878 × 255 + 8192) >> 14 is -29, so Cb is 99. Its Cr
  // comes to 256 and is held at 255.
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
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(pack_chroma_luma(bgra, 12, 2, 2, out));
  // The first four bytes are Cb and the last four Cr, each for black, blue, red and grey in row
  // order. A padding byte of 9 read as a pixel would change these values.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{128, 255, 99, 128, 128, 116, 255, 128}));

  ASSERT_TRUE(pack_chroma_luma_half(bgra, 12, 2, 2, out));
  ASSERT_EQ(out.size(), 4u);
  // Column 0 averages black and red: Cb = 128 - 0.1146 × 127.5 = 113.39.
  EXPECT_EQ(out[0], 113);
  EXPECT_EQ(out[2], 192) << "Cr = 128 + 0.5 × 127.5 = 191.75";
  // Three rows: the output has one row, from rows 0 and 1; a fourth would pair row 2 with itself.
  std::vector<std::uint8_t> three = bgra;
  // The third row is white, so mixing it into the output would move the 113 checked below.
  three.insert(three.end(), {255, 255, 255, 0, 255, 255, 255, 0, 9, 9, 9, 9});
  ASSERT_TRUE(pack_chroma_luma_half(three, 12, 2, 3, out));
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 113);
  // A single row has no partner: the call succeeds and empties the vector that held four bytes
  // before.
  ASSERT_TRUE(pack_chroma_luma_half(bgra, 12, 2, 1, out));
  EXPECT_TRUE(out.empty());
}

// The output starts with recognisable contents so that a refusal which had already resized or
// written it would show.
TEST(ChromaPack, RefusesShortInput) {
  std::vector<std::uint8_t> out{1, 2, 3};
  const std::vector<std::uint8_t> bgra(19);
  EXPECT_FALSE(pack_chroma_luma(bgra, 12, 2, 2, out)) << "the second row's pixels end at byte 20";
  EXPECT_FALSE(pack_chroma_luma_half(bgra, 12, 2, 2, out));
  EXPECT_FALSE(pack_chroma_luma(std::vector<std::uint8_t>(24), 7, 2, 2, out)) << "stride below 4 × w";
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3})) << "left untouched";
  // Exactly 20 bytes are enough, because the padding after the last row is never read.
  EXPECT_TRUE(pack_chroma_luma(std::vector<std::uint8_t>(20), 12, 2, 2, out));
}

}  // namespace
}  // namespace tavric_host::pump_b3
