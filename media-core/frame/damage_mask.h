// Which 64 × 64-pixel tiles of a frame changed, as one bit per tile.
//
// Tile (c, r) has bit index i = r × cols + c, stored most significant bit
// first: bit 0x80 >> (i % 8) of byte i / 8. A mask travels with each encoded
// base unit and is written to viewers as it is.
#pragma once

#include <cstdint>
#include <span>

#include "media-core/frame/frame.h"
#include "media-core/frame/shared_bytes.h"

namespace media_core::frame {

inline constexpr std::uint32_t kDamageTile = 64;

// Tiles along an axis of n pixels: 1 for 0, else ceil(n / 64), at most 65535.
std::uint16_t damage_tiles(std::uint32_t pixels) noexcept;

struct DamageMask {
  SharedBytes bits;  // ceil(cols × rows / 8) bytes
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  // Every tile marked; the padding bits of the last byte are set too.
  static DamageMask full(std::uint32_t width, std::uint32_t height);
  // The tiles the rectangles touch, clipped to the frame. No rectangles gives
  // an all-clear mask: callers meaning "everything changed" use `full`.
  static DamageMask from_rects(std::uint32_t width, std::uint32_t height, std::span<const DamageRect> rects);

  bool tile(std::uint16_t col, std::uint16_t row) const noexcept;
};

}  // namespace media_core::frame
