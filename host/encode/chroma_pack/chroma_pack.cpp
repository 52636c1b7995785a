#include "host/encode/chroma_pack/chroma_pack.h"

#include <algorithm>

namespace tavric_host::chroma_pack {
namespace {

bool covers(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) {
    return true;
  }
  const std::size_t row = std::size_t{4} * w;
  return stride >= row && bgra.size() >= (std::size_t{h} - 1) * stride + row;
}

// The half form's Cb and Cr from the sums of two rows' components (each
// 0..510), exactly: the averages are halves, so 20,000 × the value is a
// whole number, and rounding that half away from zero needs no floating
// point (which rounds some exact halves, 60.5 say, the wrong way). Every
// value is at least 0.5, so only the top needs clamping.
constexpr std::uint32_t kHalfScale = 20'000;

std::uint8_t half_round(std::uint32_t scaled) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (scaled + kHalfScale / 2) / kHalfScale));
}

// 128 + 0.5·B − 0.1146·R − 0.3854·G of the averages.
std::uint8_t half_cb(std::uint32_t b2, std::uint32_t g2, std::uint32_t r2) {
  return half_round(2'560'000 + 5'000 * b2 - 1'146 * r2 - 3'854 * g2);
}

// 128 + 0.5·R − 0.4542·G − 0.0458·B of the averages.
std::uint8_t half_cr(std::uint32_t b2, std::uint32_t g2, std::uint32_t r2) {
  return half_round(2'560'000 + 5'000 * r2 - 4'542 * g2 - 458 * b2);
}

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
      const std::uint8_t* px = row + std::size_t{4} * x;
      const int b = px[0];
      const int g = px[1];
      const int r = px[2];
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
  const std::uint32_t rows = h / 2;
  const std::size_t plane = std::size_t{w} * rows;
  out.resize(plane * 2);
  std::uint8_t* cb_plane = out.data();
  std::uint8_t* cr_plane = out.data() + plane;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint8_t* top = bgra.data() + std::size_t{2} * i * stride;
    const std::uint8_t* bottom = bgra.data() + std::size_t{std::min(2 * i + 1, h - 1)} * stride;
    std::uint8_t* cb_row = cb_plane + std::size_t{i} * w;
    std::uint8_t* cr_row = cr_plane + std::size_t{i} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* t = top + std::size_t{4} * x;
      const std::uint8_t* u = bottom + std::size_t{4} * x;
      const std::uint32_t b2 = t[0] + u[0];
      const std::uint32_t g2 = t[1] + u[1];
      const std::uint32_t r2 = t[2] + u[2];
      cb_row[x] = half_cb(b2, g2, r2);
      cr_row[x] = half_cr(b2, g2, r2);
    }
  }
  return true;
}

}  // namespace tavric_host::chroma_pack
