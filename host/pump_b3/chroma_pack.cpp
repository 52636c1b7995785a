/*
 * Converts BGRA pixels into a single buffer holding a whole Cb plane followed by a whole Cr plane.
 * Both packers first check that the input covers the picture and return false without touching the
 * output if it does not. One keeps full resolution in integer arithmetic; the other averages pairs
 * of rows in floating point and yields half the rows.
 */
#include "host/pump_b3/chroma_pack.h"

#include <algorithm>
#include <cmath>

namespace tavric_host::pump_b3 {
namespace {

// The last row needs its pixels but not its padding: 2 × 2 at stride 12 needs 12 + 8 = 20 bytes.
// An empty picture passes with any input and packs to an empty output.
bool covers(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) {
    return true;
  }
  const std::size_t row = std::size_t{4} * w;
  return stride >= row && bgra.size() >= (std::size_t{h} - 1) * stride + row;
}

std::uint8_t clamp_round(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

bool pack_chroma_luma(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                      std::vector<std::uint8_t>& out) {
  if (!covers(bgra, stride, w, h)) {
    return false;
  }
  const std::size_t plane = std::size_t{w} * h;
  out.resize(plane * 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = bgra.data() + std::size_t{y} * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const int b = row[4 * x];
      const int g = row[4 * x + 1];
      const int r = row[4 * x + 2];
      // The weights are scaled by 16384 and sum to zero, so grey gives exactly 128; adding 8192
      // rounds to nearest before the shift. Pure blue reaches 256, hence the upper clamp, while
      // the lowest result is 1 and needs none.
      const int cb = ((8192 * b - 6314 * g - 1878 * r + 8192) >> 14) + 128;
      const int cr = ((8192 * r - 7442 * g - 750 * b + 8192) >> 14) + 128;
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::min(255, cb));
      out[plane + std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::min(255, cr));
    }
  }
  return true;
}

bool pack_chroma_luma_half(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                           std::vector<std::uint8_t>& out) {
  if (!covers(bgra, stride, w, h)) {
    return false;
  }
  // Integer division drops an odd last row, so a height of 3 gives one output row and a height of
  // 1 gives none.
  const std::uint32_t rows = h / 2;
  const std::size_t plane = std::size_t{w} * rows;
  out.resize(plane * 2);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint8_t* top = bgra.data() + std::size_t{2 * i} * stride;
    const std::uint8_t* bottom = bgra.data() + std::size_t{std::min(2 * i + 1, h - 1)} * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const double b = (top[4 * x] + bottom[4 * x]) / 2.0;
      const double g = (top[4 * x + 1] + bottom[4 * x + 1]) / 2.0;
      const double r = (top[4 * x + 2] + bottom[4 * x + 2]) / 2.0;
      out[std::size_t{i} * w + x] = clamp_round(128 + 0.5 * b - 0.1146 * r - 0.3854 * g);
      out[plane + std::size_t{i} * w + x] = clamp_round(128 + 0.5 * r - 0.4542 * g - 0.0458 * b);
    }
  }
  return true;
}

}  // namespace tavric_host::pump_b3
