#include "host/capture/time_code_strip/time_code_strip.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::time_code_strip {
namespace {

TEST(TcStrip, ColumnBits) {
  const auto zero = column_bits(0);
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(zero[k], k < 8 && k % 2 == 0 ? 1 : 0) << k;
  }
  EXPECT_EQ(column_bits((std::uint64_t{1} << 48) + 5), column_bits(5)) << "only 48 bits are carried";
  const auto five = column_bits(5);
  EXPECT_EQ(five[53], 1);
  EXPECT_EQ(five[54], 0);
  EXPECT_EQ(five[55], 1);
  EXPECT_EQ(five[61], 1) << "check byte 5";
  EXPECT_EQ(five[63], 1);
}

TEST(TcStrip, DrawsOnlyIntoPicturesThatFit) {
  struct Case {
    std::uint32_t w, h;
    std::size_t stride, bytes;
    bool drawn;
  };
  const Case cases[] = {
      {194, 6, 776, 776 * 6, true},  {193, 6, 776, 776 * 6, false},     {194, 5, 776, 776 * 5, false},
      {194, 6, 775, 776 * 6, false}, {194, 6, 776, 776 * 6 - 1, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels(c.bytes, 0x11);
    EXPECT_EQ(draw_into_bgra(pixels, c.stride, c.w, c.h, 0xABCDEF), c.drawn) << c.w << "x" << c.h;
    if (!c.drawn) {
      EXPECT_EQ(pixels, std::vector<std::uint8_t>(c.bytes, 0x11)) << "left unchanged";
    }
  }
  std::vector<std::uint8_t> pixels(776 * 6, 0x11);
  ASSERT_TRUE(draw_into_bgra(pixels, 776, 194, 6, 0));
  for (std::size_t row = 0; row < 6; ++row) {
    const std::uint8_t* line = pixels.data() + row * 776;
    EXPECT_EQ(line[0], 0x11) << "pixels 0 and 1 keep their values";
    EXPECT_EQ(line[7], 0x11);
    EXPECT_EQ(line[8], 255) << "column 0 is a 1";
    EXPECT_EQ(line[8 + 3 * 4 * 1], 0) << "column 1 is a 0";
    EXPECT_EQ(line[8 + 3 * 4 * 1 + 3], 255) << "alpha is opaque";
    EXPECT_EQ(line[193 * 4 + 3], 255) << "the last strip pixel";
  }
  std::vector<std::uint8_t> luma(200 * 6, 0x11);
  ASSERT_TRUE(draw_into_luma(luma, 200, 194, 6, 0));
  EXPECT_EQ(luma[2], 255);
  EXPECT_EQ(luma[5], 0);
  EXPECT_EQ(luma[194], 0x11);
}

}  // namespace
}  // namespace tavric_host::time_code_strip
