/*
 * Checks mask geometry, the mapping from rectangles to bits, tile lookup and storage sharing. The
 * 1920 × 1080 frame used for rectangles has 30 × 17 tiles, so tile (c, r) has bit index 30r + c
 * and the last one is 509.
 */
#include "media-core/frame/damage_mask.h"

#include <gtest/gtest.h>

#include <vector>

namespace media_core::frame {
namespace {

TEST(DamageMask, FullMaskGeometry) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t cols, rows;
    std::size_t bytes;
  };
  // 3840 × 2160 gives 60 × 34 = 2040 bits, which fill 255 bytes exactly and leave no padding.
  // 4,194,177 is 65534 × 64 + 1, the smallest width that needs 65535 tiles.
  const Case cases[] = {
      {0, 0, 1, 1, 1},          {64, 64, 1, 1, 1},         {65, 64, 2, 1, 1},
      {1920, 1080, 30, 17, 64}, {3840, 2160, 60, 34, 255}, {4'194'177, 1, 65535, 1, 8192},
  };
  for (const auto& c : cases) {
    const DamageMask mask = DamageMask::full(c.w, c.h);
    EXPECT_EQ(mask.cols, c.cols) << c.w << "x" << c.h;
    EXPECT_EQ(mask.rows, c.rows) << c.w << "x" << c.h;
    ASSERT_EQ(mask.bits.size(), c.bytes) << c.w << "x" << c.h;
    for (std::size_t i = 0; i < mask.bits.size(); ++i) {
      EXPECT_EQ(mask.bits[i], 0xFF) << "byte " << i << ", padding bits are set too";
    }
  }
  EXPECT_EQ(damage_tiles(4'194'176), 65534);
  EXPECT_EQ(damage_tiles(0xFFFF'FFFF), 65535);
}

TEST(DamageMask, FromRects) {
  struct Case {
    const char* name;
    std::vector<DamageRect> rects;
    std::vector<std::pair<std::size_t, std::uint8_t>> set_bytes;  // every other byte is zero
  };
  // The row-spanning case covers y 60 to 69 and so touches rows 0 and 1; bit 30 lies in byte 3 as
  // 0x80 >> 6 = 0x02. In the case near the 32-bit maximum, a wrapped sum would put the right edge
  // at 704.
  const Case cases[] = {
      {"no rectangles", {}, {}},
      {"one pixel in tile (1,0)", {{64, 0, 1, 1}}, {{0, 0x40}}},
      {"zero width and zero height", {{10, 10, 0, 5}, {10, 10, 5, 0}}, {}},
      {"x near u32 max does not wrap", {{4'294'967'000U, 0, 1000, 10}}, {}},
      {"wholly below the frame", {{0, 1080, 10, 10}}, {}},
      {"clipped at the right edge: tile 29 only", {{1900, 0, 500, 1}}, {{3, 0x04}}},
      {"spans rows 0 and 1: bits 0 and 30", {{0, 60, 1, 10}}, {{0, 0x80}, {3, 0x02}}},
      {"last tile: bit 509", {{1919, 1079, 1, 1}}, {{63, 0x04}}},
  };
  for (const auto& c : cases) {
    const DamageMask mask = DamageMask::from_rects(1920, 1080, c.rects);
    EXPECT_EQ(mask.cols, 30);
    EXPECT_EQ(mask.rows, 17);
    ASSERT_EQ(mask.bits.size(), 64u);
    std::vector<std::uint8_t> expected(64, 0);
    for (auto [index, value] : c.set_bytes) {
      expected[index] = value;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(mask.bits.span().begin(), mask.bits.span().end()), expected) << c.name;
  }
}

TEST(DamageMask, TileLookupMatchesBitLayout) {
  // The rectangle ends at x 192 and y 128, exact multiples of 64, and its end is exclusive, so no
  // neighbouring tile may be marked.
  const std::vector<DamageRect> rects{{128, 64, 64, 64}};
  const DamageMask mask = DamageMask::from_rects(1920, 1080, rects);
  for (std::uint16_t r = 0; r < mask.rows; ++r) {
    for (std::uint16_t c = 0; c < mask.cols; ++c) {
      EXPECT_EQ(mask.tile(c, r), c == 2 && r == 1) << c << "," << r;
    }
  }
}

TEST(DamageMask, ClonesShareBits) {
  const DamageMask mask = DamageMask::full(640, 480);
  DamageMask copy = mask;
  EXPECT_TRUE(copy.bits.shares_storage_with(mask.bits));
}

}  // namespace
}  // namespace media_core::frame
