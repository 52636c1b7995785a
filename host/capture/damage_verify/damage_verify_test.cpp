/*
 * Drives the refiner with synthetic frames: a first call lays the baseline, a poke changes one
 * pixel, and the next call shows whether the change was noticed. Since each call also stores new
 * baselines, the order of calls within a test matters. The cases cover tile borders, row padding,
 * size changes and the epoch.
 */
#include "host/capture/damage_verify/damage_verify.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::damage_verify {
namespace {

using media_core::frame::DamageRect;

struct Frame {
  std::uint32_t w, h, stride;
  std::vector<std::uint8_t> bytes;
  Frame(std::uint32_t width, std::uint32_t height, std::uint32_t pad = 0)
      : w(width), h(height), stride(4 * width + pad), bytes(std::size_t{4 * width + pad} * height) {
    // The pattern repeats every 256 bytes, the length of one tile's pixel row, so full tiles side
    // by side start out with equal content.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  // The XOR always changes the byte, and a second poke at the same place would restore it.
  void poke(std::uint32_t x, std::uint32_t y) { bytes[std::size_t{y} * stride + 4 * x + 1] ^= 0x40; }
  bool spurious(TileRefiner& r, std::vector<DamageRect> rects) { return r.is_spurious(bytes, w, h, stride, rects); }
};

TEST(TileRefiner, BaselinesAndEpochs) {
  Frame f(300, 200, 16);
  TileRefiner r;
  // Columns 70 to 89 and rows 10 to 29 lie within tile 1, which spans columns 64 to 127 and rows 0
  // to 63.
  const std::vector<DamageRect> rect = {{70, 10, 20, 20}};
  EXPECT_FALSE(f.spurious(r, rect));  // never hashed
  EXPECT_TRUE(f.spurious(r, rect));   // identical pixels
  r.invalidate();
  EXPECT_FALSE(f.spurious(r, rect));  // baseline retired once
  EXPECT_TRUE(f.spurious(r, rect));
  f.poke(127, 63);  // same tile (1, 0), outside the rectangle but inside its tile
  EXPECT_FALSE(f.spurious(r, rect));
  EXPECT_TRUE(f.spurious(r, rect));
  f.poke(4, 4);  // tile 0: not covered, not noticed
  EXPECT_TRUE(f.spurious(r, rect));
  // Padding bytes past the row are never fingerprinted.
  f.bytes[10 * f.stride + 4 * 300] ^= 1;
  f.spurious(r, {{256, 0, 44, 64}});  // first hash of tile 4
  EXPECT_TRUE(f.spurious(r, {{256, 0, 44, 64}}));
  // This padding change comes after the baseline was taken, so a hash running past the 44 pixels
  // of the edge tile would report it.
  f.bytes[10 * f.stride + 4 * 300 + 1] ^= 1;
  EXPECT_TRUE(f.spurious(r, {{256, 0, 44, 64}}));
  EXPECT_TRUE(f.spurious(r, {}));  // no tile covered
}

TEST(TileRefiner, OneChangeAmongSeveralRebaselinesAll) {
  Frame f(256, 128);
  TileRefiner r;
  // On this grid of 4 by 2 tiles the rectangles touch tiles 0 and 7, and the poke below changes
  // only tile 0.
  const std::vector<DamageRect> two = {{0, 0, 10, 10}, {200, 100, 10, 10}};
  f.spurious(r, two);
  f.poke(5, 5);
  EXPECT_FALSE(f.spurious(r, two));
  EXPECT_TRUE(f.spurious(r, two));  // both tiles hold the new baseline
  EXPECT_TRUE(f.spurious(r, {{200, 100, 1, 1}}));
}

TEST(TileRefiner, TileCoverage) {
  // Which tiles a rectangle covers shows in which pokes it notices.
  struct Case {
    const char* name;
    DamageRect rect;
    std::uint32_t poke_x, poke_y;
    bool noticed;
  };
  for (const auto& c : std::vector<Case>{
           {"ends on a boundary: tile 1 covered", {0, 0, 128, 8}, 127, 0, true},
           {"ends on a boundary: tile 2 not covered", {0, 0, 128, 8}, 128, 0, false},
           {"starts on a boundary: tile 2", {128, 0, 8, 8}, 128, 0, true},
           {"starts on a boundary: not tile 1", {128, 0, 8, 8}, 127, 0, false},
           {"zero width on a boundary covers nothing", {64, 0, 0, 8}, 64, 0, false},
           {"zero width inside a tile covers it", {70, 0, 0, 8}, 70, 0, true},
           {"edge tile of 1000 x 1000 is 40 wide", {999, 999, 1, 1}, 960, 960, true},
           {"a rectangle past the edge reaches only the edge tile", {1000, 0, 50, 50}, 999, 0, true},
           {"and no tile beyond it", {1000, 0, 50, 50}, 900, 0, false},
       }) {
    Frame f(1000, 1000);
    TileRefiner r;
    // The result is ignored, as this call only lays the baseline.
    f.spurious(r, {c.rect});
    f.poke(c.poke_x, c.poke_y);
    EXPECT_EQ(!f.spurious(r, {c.rect}), c.noticed) << c.name;
  }
}

TEST(TileRefiner, OverlappingRectanglesHashATileOnce) {
  Frame f(128, 64);
  TileRefiner a, b;
  // All three rectangles fall in tile 0, as the last one ends exactly at column and row 64.
  f.spurious(a, {{0, 0, 10, 10}, {5, 5, 10, 10}, {0, 0, 64, 64}});
  f.spurious(b, {{0, 0, 1, 1}});
  // Overlapping rectangles over one tile baseline it like a single one.
  EXPECT_TRUE(f.spurious(a, {{1, 1, 1, 1}}));
  // Baselines belong to tiles, so later rectangles need not match the earlier ones.
  EXPECT_TRUE(f.spurious(b, {{1, 1, 1, 1}, {2, 2, 3, 3}}));
}

TEST(TileRefiner, SizeChangeRebuildsTheGrid) {
  TileRefiner r;
  Frame big(256, 256);
  big.spurious(r, {{0, 0, 8, 8}});
  r.invalidate();
  r.invalidate();
  Frame small(128, 128);
  EXPECT_FALSE(small.spurious(r, {{0, 0, 8, 8}}));
  // The two invalidations had raised the epoch to 3, and the new size starts it again at 1.
  EXPECT_EQ(r.epoch(), 1u);
  EXPECT_TRUE(small.spurious(r, {{0, 0, 8, 8}}));
}

TEST(TileRefiner, EpochWrapsPastZero) {
  TileRefiner r;
  // This is the largest 32-bit value, so a plain increment would give 0.
  r.set_epoch_for_testing(4294967295u);
  r.invalidate();
  EXPECT_EQ(r.epoch(), 1u);
}

}  // namespace
}  // namespace tavric_host::damage_verify
