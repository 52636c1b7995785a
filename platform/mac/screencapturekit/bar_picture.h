// The bar picture: a scripted screen whose frames a decoded picture can be
// checked against pixel by pixel. The top quarter is black with a white bar
// that moves right by `kBarStep` pixels a frame and wraps; below it the left
// half is red and the right half blue.
//
// The screen-capture stand-in shows it (`PatternScript::bars`), and the
// viewer's test host encodes it directly; both paint it from here.
//
//   paint_bar_picture_bgra(base, stride, 640, 360, frame);                  // a screen frame
//   paint_bar_picture_nv12(y, y_stride, uv, uv_stride, 640, 360, frame);    // an encoder input
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace platform::mac::screencapturekit
