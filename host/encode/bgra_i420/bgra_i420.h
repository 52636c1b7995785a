// BGRA or RGBA frames in memory to 8-bit I420 (BT.709 matrix, limited range:
// luma 16..235, chroma centred at 128 with a range of 224) for the software
// AV1 encoder: the whole frame, or only its damaged regions.
//
// Chroma is the average of each 2 × 2 block (a lone last column or row is
// averaged with itself). The fourth byte of every pixel is ignored.
//
//   std::vector<std::uint8_t> y(w * h), u((w / 2) * (h / 2)), v(u.size());
//   bgra_i420::to_i420(ChannelOrder::Bgra, bytes, stride, w, h, y, u, v);
//
// Errors are logged, never returned: the planes then keep what they held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media-core/frame/frame.h"

namespace tavric_host::bgra_i420 {

using media_core::frame::ChannelOrder;
using media_core::frame::DamageRect;

// One I420 destination: three planes and their strides.
struct Planes {
  std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  std::size_t uv_stride = 0;
};

// Converts a width × height block of pixels starting at `src` (rows
// `src_stride` bytes apart; exactly 4·width bytes of each row are read) into
// `dst`, whose chroma planes receive ⌈width/2⌉ × ⌈height/2⌉ samples. The
// caller guarantees the sizes.
void convert(ChannelOrder order, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
             std::uint32_t height, const Planes& dst);

// The whole frame into planes of stride w (Y) and w/2 (U, V); the sizes are
// checked first.
void to_i420(ChannelOrder order, std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t width,
             std::uint32_t height, std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v);

// Only the damaged regions (merged and aligned to even coordinates); the
// rest of the planes keep the previous frame.
void to_i420_regions(ChannelOrder order, std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                     std::span<std::uint8_t> v, std::span<const DamageRect> damage);

// Clamps the rectangles to the frame, aligns them outwards to even
// coordinates and merges each into the first earlier one it overlaps
// (touching is not overlapping; a merge is not propagated further).
std::vector<DamageRect> union_damage(std::span<const DamageRect> rects, std::uint32_t width, std::uint32_t height);

}  // namespace tavric_host::bgra_i420
