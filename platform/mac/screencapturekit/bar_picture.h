// The bar picture: a scripted screen whose frames a decoded picture can be
// checked against pixel by pixel. The top quarter is black with a white bar
// that moves right by `kBarStep` pixels a frame and wraps; below it the left
// half is red and the right half blue.
//
// The screen-capture stand-in shows it (`PatternScript::bars`), and the
// viewer's test host encodes it directly; both paint it from here.
//
// With the frame counter on (`PatternScript::bar_counter`), the frame's
// number is also written twice in strips of black and white cells, one
// strip right below the band and one along the bottom: a picture whose two
// strips (or whose strips and bar) disagree was put together from more than
// one frame. With grain on (`PatternScript::bar_grain`), the rows from the
// first strip to the middle of the picture are noise that changes with every
// frame, so each frame is a large unit to carry (the halves' lower parts stay
// plain).
//
//   paint_bar_picture_bgra(base, stride, 640, 360, frame);                  // a screen frame
//   paint_bar_picture_nv12(y, y_stride, uv, uv_stride, 640, 360, frame);    // an encoder input
//   paint_bar_counter_bgra(base, stride, 640, 360, frame);                  // its counter strips
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::mac::screencapturekit {

inline constexpr std::uint32_t kBarStep = 8;

// The bar's width in a picture `width` pixels wide (at least 16).
std::uint32_t bar_width(std::uint32_t width) noexcept;
// Where frame `index`'s bar starts.
std::uint32_t bar_left(std::uint32_t width, std::uint32_t index) noexcept;
// Rows [0, bar_band(height)) hold the bar.
std::uint32_t bar_band(std::uint32_t height) noexcept;

// Frame `index` as 32-bit BGRA: `height` rows of `stride` bytes (at least
// 4 × width).
void paint_bar_picture_bgra(std::uint8_t* base, std::size_t stride, std::uint32_t width, std::uint32_t height,
                            std::uint32_t index);

// Frame `index` as full-range BT.601 4:2:0 with interleaved chroma. `y`
// holds `height` rows of `y_stride` bytes, `uv` (height + 1) / 2 rows of
// `uv_stride`; both strides must be at least the (even-rounded) width.
void paint_bar_picture_nv12(std::span<std::uint8_t> y, std::size_t y_stride, std::span<std::uint8_t> uv,
                            std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint32_t index);

// The counter: frame index mod 2^16, one cell a bit, the most significant
// on the left, white for 1 and black for 0. Each of the 16 cells is
// width / 16 pixels wide; the columns right of the last cell are black.
inline constexpr std::uint32_t kCounterBits = 16;

struct RowSpan {
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
};

// The two strips: right below the band, and the picture's last rows (at
// least 4 rows each, an even number).
std::array<RowSpan, 2> bar_counter_strips(std::uint32_t height) noexcept;

// Paints frame `index`'s counter strips over a bar picture in BGRA.
void paint_bar_counter_bgra(std::uint8_t* base, std::size_t stride, std::uint32_t width, std::uint32_t height,
                            std::uint32_t index);

// The rows of grain: from below the first strip to the picture's middle.
RowSpan bar_grain_rows(std::uint32_t height) noexcept;

// Paints frame `index`'s grain (grey noise, a different field every frame).
void paint_bar_grain_bgra(std::uint8_t* base, std::size_t stride, std::uint32_t width, std::uint32_t height,
                          std::uint32_t index);

// The counter one strip holds, read at each cell's centre on the strip's
// middle row; none when a cell is neither clearly dark nor clearly light.
std::optional<std::uint32_t> read_bar_counter_bgra(const std::uint8_t* base, std::size_t stride, std::uint32_t width,
                                                   RowSpan strip);

}  // namespace platform::mac::screencapturekit
