// Tells a spurious repaint from a real change: for a frame with small,
// specific reported damage, whether every pixel under that damage is
// byte-identical to what it was when those pixels were last fingerprinted.
//
// The frame is cut into 64 × 64 tiles, each with a 64-bit fingerprint of its
// pixel rows and the epoch it was taken in. Large or unknown damage is never
// hashed; the caller calls `invalidate` instead, which retires every baseline
// in constant time.
//
//   if (refiner.is_spurious(bytes, w, h, stride, rects)) skip_encode();
//   else if (not_hashed) refiner.invalidate();
//
// Not thread-safe: one per capture build, behind the sink's mutex.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media-core/frame/frame.h"

namespace tavric_host::damage_verify {

inline constexpr std::uint32_t TILE = 64;

class TileRefiner {
 public:
  TileRefiner() = default;

  // True when every tile the rectangles touch hashes to its baseline under
  // the current epoch (also when they touch none). Every touched tile is
  // re-baselined. Requires width, height > 0, stride >= 4 × width and
  // stride × height bytes; the rectangles are clamped to the frame.
  bool is_spurious(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                   std::span<const media_core::frame::DamageRect> rects);

  // Retires every baseline (epoch + 1, skipping 0).
  void invalidate() noexcept;

  std::uint32_t epoch() const noexcept { return epoch_; }
  // For tests: set the epoch as if that many invalidations had happened.
  void set_epoch_for_testing(std::uint32_t epoch) noexcept { epoch_ = epoch; }

 private:
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> stamps_;
  std::vector<std::uint32_t> tiles_;
  std::vector<std::uint64_t> row_hashes_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t epoch_ = 1;
  std::uint32_t tiles_x_ = 0;
};

}  // namespace tavric_host::damage_verify
