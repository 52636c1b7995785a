/*
 * Compares the pixels under reported damage with fingerprints kept from earlier calls. is_spurious
 * fits the grid to the frame size, turns the rectangles into a sorted list of tile indices, then
 * hashes and checks one grid row at a time. A fingerprint counts only while its stamp equals the
 * epoch, so invalidate need not touch the tiles.
 */
#include "host/capture/damage_verify/damage_verify.h"

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/runtime/panic.h"

namespace tavric_host::damage_verify {
namespace {

// Odd, so the multiplication is reversible modulo 2^64 and a difference in one pixel row survives
// the folding of equal rows after it.
constexpr std::uint64_t kMultiplier = 0x9E3779B185EBCA87ull;

std::uint32_t ceil_div(std::uint64_t a, std::uint32_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

}  // namespace

bool TileRefiner::is_spurious(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                              std::uint32_t stride, std::span<const media_core::frame::DamageRect> rects) {
  platform::runtime::assert_that(width > 0 && height > 0 && std::uint64_t{stride} >= 4ull * width &&
                                     bytes.size() >= std::uint64_t{stride} * height,
                                 "damage verification given a mis-sized frame");
  if (width != width_ || height != height_) {
    tiles_x_ = ceil_div(width, TILE);
    const std::size_t count = std::size_t{tiles_x_} * ceil_div(height, TILE);
    hashes_.assign(count, 0);
    // Stamp 0 differs from the epoch set to 1 below, so each tile of the new grid counts as
    // changed when first hashed.
    stamps_.assign(count, 0);
    width_ = width;
    height_ = height;
    epoch_ = 1;
  }

  tiles_.clear();
  for (const auto& r : rects) {
    // Added in 64 bits so the sum cannot wrap before the clamp.
    const std::uint64_t right = std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, width);
    const std::uint64_t bottom = std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, height);
    for (std::uint32_t ty = r.y / TILE; ty < ceil_div(bottom, TILE); ++ty) {
      for (std::uint32_t tx = r.x / TILE; tx < ceil_div(right, TILE); ++tx) tiles_.push_back(ty * tiles_x_ + tx);
    }
  }
  // The loop below needs the tiles of a grid row side by side.
  std::sort(tiles_.begin(), tiles_.end());
  tiles_.erase(std::unique(tiles_.begin(), tiles_.end()), tiles_.end());

  bool changed = false;
  for (std::size_t first = 0; first < tiles_.size();) {
    const std::uint32_t row = tiles_[first] / tiles_x_;
    std::size_t end = first;
    while (end < tiles_.size() && tiles_[end] / tiles_x_ == row) ++end;
    row_hashes_.assign(end - first, 0);
    const std::uint32_t y_end = std::min(row * TILE + TILE, height);
    for (std::uint32_t y = row * TILE; y < y_end; ++y) {
      const std::uint8_t* line = bytes.data() + std::size_t{y} * stride;
      for (std::size_t i = first; i < end; ++i) {
        const std::uint32_t x0 = (tiles_[i] % tiles_x_) * TILE;
        const std::uint32_t x1 = std::min(x0 + TILE, width);
        const std::uint64_t h = XXH3_64bits(line + 4 * std::size_t{x0}, 4 * std::size_t{x1 - x0});
        row_hashes_[i - first] = (row_hashes_[i - first] ^ h) * kMultiplier;
      }
    }
    for (std::size_t i = first; i < end; ++i) {
      const std::uint32_t t = tiles_[i];
      // There is no early exit on a change, because the remaining tiles still need their new
      // baselines.
      if (stamps_[t] != epoch_ || hashes_[t] != row_hashes_[i - first]) changed = true;
      hashes_[t] = row_hashes_[i - first];
      stamps_[t] = epoch_;
    }
    first = end;
  }
  return !changed;
}

// 0 is skipped because it marks tiles never hashed.
void TileRefiner::invalidate() noexcept { epoch_ = epoch_ == UINT32_MAX ? 1 : epoch_ + 1; }

}  // namespace tavric_host::damage_verify
