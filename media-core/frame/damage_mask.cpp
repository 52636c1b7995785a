/*
 * Builds tile bitmaps for a frame size and reads single tiles back. Both builders size the grid
 * through damage_tiles, so an empty axis still has one tile. from_rects and tile compute the same
 * row-by-row bit index, so a change to the layout must reach both.
 */
#include "media-core/frame/damage_mask.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace media_core::frame {
namespace {

// The widening matters: two 16-bit operands would multiply as int, and 65535 × 65535 overflows a
// 32-bit one.
std::size_t mask_bytes(std::uint16_t cols, std::uint16_t rows) { return (std::size_t{cols} * rows + 7) / 8; }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// Adding 63 before dividing could wrap near the 32-bit maximum, so the remainder is tested
// instead.
std::uint32_t ceil_tiles(std::uint32_t end) { return end / kDamageTile + (end % kDamageTile != 0 ? 1 : 0); }

}  // namespace

std::uint16_t damage_tiles(std::uint32_t pixels) noexcept {
  if (pixels == 0) {
    return 1;
  }
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(ceil_tiles(pixels), 65535));
}

DamageMask DamageMask::full(std::uint32_t width, std::uint32_t height) {
  const std::uint16_t cols = damage_tiles(width);
  const std::uint16_t rows = damage_tiles(height);
  return {SharedBytes(std::vector<std::uint8_t>(mask_bytes(cols, rows), 0xFF)), cols, rows};
}

DamageMask DamageMask::from_rects(std::uint32_t width, std::uint32_t height, std::span<const DamageRect> rects) {
  const std::uint16_t cols = damage_tiles(width);
  const std::uint16_t rows = damage_tiles(height);
  std::vector<std::uint8_t> bits(mask_bytes(cols, rows), 0);
  for (const DamageRect& rect : rects) {
    // For x 1900 and width 500 in a 1920-pixel frame, right is 1920, so c0 is 29 and c1 is 30:
    // only tile column 29 is marked.
    const std::uint32_t right = std::min(saturating_add(rect.x, rect.width), width);
    const std::uint32_t bottom = std::min(saturating_add(rect.y, rect.height), height);
    if (rect.x >= right || rect.y >= bottom) {
      continue;
    }
    const std::uint32_t c0 = rect.x / kDamageTile;
    // The cap on cols matters for axes beyond 65535 tiles, where a larger c would spill into the
    // next row's bits.
    const std::uint32_t c1 = std::min<std::uint32_t>(ceil_tiles(right), cols);
    const std::uint32_t r0 = rect.y / kDamageTile;
    const std::uint32_t r1 = std::min<std::uint32_t>(ceil_tiles(bottom), rows);
    for (std::uint32_t r = r0; r < r1; ++r) {
      for (std::uint32_t c = c0; c < c1; ++c) {
        const std::size_t i = std::size_t{r} * cols + c;
        bits[i / 8] |= static_cast<std::uint8_t>(0x80U >> (i % 8));
      }
    }
  }
  return {SharedBytes(std::move(bits)), cols, rows};
}

bool DamageMask::tile(std::uint16_t col, std::uint16_t row) const noexcept {
  if (col >= cols || row >= rows) {
    return false;
  }
  const std::size_t i = std::size_t{row} * cols + col;
  // The size test comes first because indexing a SharedBytes without storage would dereference
  // null.
  return i / 8 < bits.size() && (bits[i / 8] & (0x80U >> (i % 8))) != 0;
}

}  // namespace media_core::frame
