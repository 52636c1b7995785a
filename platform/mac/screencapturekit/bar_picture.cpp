#include "platform/mac/screencapturekit/bar_picture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace platform::mac::screencapturekit {
namespace {

enum class Colour : std::uint8_t { Black, White, Red, Blue };

// The colour at column `x` of a band row (with the bar) or a row below it.
// Both pixel formats paint from this one layout.
Colour colour_at(bool in_band, std::uint32_t x, std::uint32_t width, std::uint32_t left, std::uint32_t right) {
  if (in_band) return x >= left && x < right ? Colour::White : Colour::Black;
  return x < width / 2 ? Colour::Red : Colour::Blue;
}

struct Span {
  std::uint32_t left, right;
};

Span bar_span(std::uint32_t width, std::uint32_t index) {
  const std::uint32_t left = bar_left(width, index);
  return {left, std::min(width, left + bar_width(width))};
}

// Little-endian BGRA words.
std::uint32_t bgra_of(Colour c) {
  switch (c) {
    case Colour::Black: return 0xff000000;
    case Colour::White: return 0xffffffff;
    case Colour::Red: return 0xffff0000;
    case Colour::Blue: return 0xff0000ff;
  }
  return 0xff000000;
}

// Full-range BT.601 values.
struct Yuv {
  std::uint8_t y, u, v;
};
Yuv yuv_of(Colour c) {
  switch (c) {
    case Colour::Black: return {0, 128, 128};
    case Colour::White: return {255, 128, 128};
    case Colour::Red: return {76, 85, 255};
    case Colour::Blue: return {29, 255, 107};
  }
  return {0, 128, 128};
}

}  // namespace

std::uint32_t bar_width(std::uint32_t width) noexcept { return std::max<std::uint32_t>(16, width / 16); }

std::uint32_t bar_left(std::uint32_t width, std::uint32_t index) noexcept {
  const std::uint32_t bw = bar_width(width);
  if (width <= bw) return 0;
  return static_cast<std::uint32_t>((std::uint64_t{index} * kBarStep) % (width - bw));
}

std::uint32_t bar_band(std::uint32_t height) noexcept { return height / 4; }

void paint_bar_picture_bgra(std::uint8_t* base, std::size_t stride, std::uint32_t width, std::uint32_t height,
                            std::uint32_t index) {
  // Two kinds of row, each built once and copied.
  const Span bar = bar_span(width, index);
  std::vector<std::uint32_t> band(width), body(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    band[x] = bgra_of(colour_at(true, x, width, bar.left, bar.right));
    body[x] = bgra_of(colour_at(false, x, width, bar.left, bar.right));
  }
  const std::uint32_t rows = bar_band(height);
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(base + (row * stride), (row < rows ? band : body).data(), std::size_t{width} * 4);
  }
}

void paint_bar_picture_nv12(std::span<std::uint8_t> y, std::size_t y_stride, std::span<std::uint8_t> uv,
                            std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  // Two kinds of row (the band with the bar, the halves below), each built
  // once and copied: a 1080p frame is made well inside a frame's time.
  const Span bar = bar_span(width, index);
  const std::uint32_t chroma_w = (width + 1) / 2;
  auto build = [&](bool in_band, std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma) {
    luma.resize(width);
    chroma.resize(std::size_t{chroma_w} * 2);
    for (std::uint32_t x = 0; x < width; ++x) {
      const Yuv c = yuv_of(colour_at(in_band, x, width, bar.left, bar.right));
      luma[x] = c.y;
      // Chroma of each 2×2 block: the colour of its left pixels.
      if (x % 2 == 0) {
        chroma[x] = c.u;
        chroma[x + 1] = c.v;
      }
    }
  };
  std::vector<std::uint8_t> band_y, band_uv, body_y, body_uv;
  build(true, band_y, band_uv);
  build(false, body_y, body_uv);
  const std::uint32_t rows = bar_band(height);
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(y.data() + (row * y_stride), (row < rows ? band_y : body_y).data(), width);
  }
  for (std::uint32_t row = 0; row < (height + 1) / 2; ++row) {
    std::memcpy(uv.data() + (row * uv_stride), (2 * row < rows ? band_uv : body_uv).data(), std::size_t{chroma_w} * 2);
  }
}

std::array<RowSpan, 2> bar_counter_strips(std::uint32_t height) noexcept {
  const std::uint32_t rows = std::max<std::uint32_t>(4, (height / 16) & ~1U);
  return {RowSpan{bar_band(height), rows}, RowSpan{height > rows ? height - rows : 0, std::min(rows, height)}};
}

void paint_bar_counter_bgra(std::uint8_t* base, std::size_t stride, std::uint32_t width, std::uint32_t height,
                            std::uint32_t index) {
  const std::uint32_t cell = width / kCounterBits;
  std::vector<std::uint32_t> row(width, bgra_of(Colour::Black));
  for (std::uint32_t bit = 0; bit < kCounterBits && cell > 0; ++bit) {
    if (((index >> (kCounterBits - 1 - bit)) & 1U) == 0) continue;
    std::fill_n(row.begin() + (static_cast<std::ptrdiff_t>(bit) * cell), cell, bgra_of(Colour::White));
  }
  for (const RowSpan& strip : bar_counter_strips(height)) {
    for (std::uint32_t r = strip.top; r < strip.top + strip.rows && r < height; ++r) {
      std::memcpy(base + (r * stride), row.data(), std::size_t{width} * 4);
    }
  }
}

RowSpan bar_grain_rows(std::uint32_t height) noexcept {
  const RowSpan first = bar_counter_strips(height)[0];
  const std::uint32_t top = first.top + first.rows;
  return {top, height / 2 > top ? (height / 2) - top : 0};
}

void paint_bar_grain_bgra(std::uint8_t* base, std::size_t stride, std::uint32_t width, std::uint32_t height,
                          std::uint32_t index) {
  const RowSpan grain = bar_grain_rows(height);
  // xorshift32 seeded by the frame: the same frame always has the same grain.
  std::uint32_t state = (index * 2654435761U) | 1U;
  for (std::uint32_t r = grain.top; r < grain.top + grain.rows; ++r) {
    auto* px = reinterpret_cast<std::uint32_t*>(base + (r * stride));
    for (std::uint32_t x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const std::uint32_t grey = state & 0xffU;
      px[x] = 0xff000000U | (grey << 16) | (grey << 8) | grey;
    }
  }
}

std::optional<std::uint32_t> read_bar_counter_bgra(const std::uint8_t* base, std::size_t stride, std::uint32_t width,
                                                   RowSpan strip) {
  const std::uint32_t cell = width / kCounterBits;
  if (cell == 0 || strip.rows == 0) return std::nullopt;
  const std::uint8_t* row = base + (std::size_t{strip.top + (strip.rows / 2)} * stride);
  std::uint32_t value = 0;
  for (std::uint32_t bit = 0; bit < kCounterBits; ++bit) {
    const std::uint8_t* px = row + (std::size_t{(bit * cell) + (cell / 2)} * 4);
    const unsigned sum = unsigned{px[0]} + px[1] + px[2];
    if (sum > 3 * 170) {
      value = (value << 1) | 1U;
    } else if (sum < 3 * 85) {
      value <<= 1;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace platform::mac::screencapturekit
