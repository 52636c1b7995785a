// CPU packing of a BGRA picture's chroma into one 8-bit plane, Cb above Cr,
// the layout the 4:4:4 chroma layer encodes as a grey picture. The full form
// keeps every row; the half form averages row pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavric_host::chroma_pack {

// Resizes `out` to w × h × 2: Cb at y·w + x, Cr at w·h + y·w + x, from
// 14-bit fixed-point BT.709 coefficients. False, leaving `out` untouched,
// when the pixels do not cover h rows of `stride` bytes with w pixels each.
bool pack_chroma_luma(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                      std::vector<std::uint8_t>& out);

// Resizes `out` to w × ⌊h/2⌋ × 2; output row i averages source rows 2i and
// min(2i + 1, h − 1), rounded half away from zero and clamped.
bool pack_chroma_luma_half(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                           std::vector<std::uint8_t>& out);

}  // namespace tavric_host::chroma_pack
