// The core cursor font's glyphs as the server makes cursors of them, so an
// unnamed cursor (a program that asked for XC_xterm without a cursor theme)
// can be told by its image. Each glyph's cursor is its character drawn over
// the next character's mask, in the mask's frame, with the hot spot at the
// glyph's origin: the server's own rendering, read back from pixmaps, so the
// table is whatever cursor font the server has.
//
//   auto glyphs = internal::render_core_glyphs(conn, root, depth);  // once per connection
//   std::string_view name = internal::match_core_glyph(glyphs, cursor);  // "xterm", or empty
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/x11/display.h"

namespace platform::x11::internal {

// One glyph's cursor: its frame and hot spot, and for each pixel row by row
// whether the mask shows it and whether the glyph (the foreground) covers it.
struct CoreGlyph {
  std::string_view name;  // as the core cursor font names it ("left_ptr")
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xhot = 0;
  std::uint32_t yhot = 0;
  std::vector<bool> mask;
  std::vector<bool> source;
};

// The core cursor font's names, at even characters from 0 ("X_cursor") to
// 152 ("xterm"); each character's mask is the one after it.
std::span<const std::string_view> core_glyph_names() noexcept;

// Renders every glyph of the server's "cursor" font through pixmaps of the
// root's depth (32-bit pixels); empty when the server has no such font.
// Makes round trips; the caller holds the connection.
std::vector<CoreGlyph> render_core_glyphs(xcb_connection_t* conn, xcb_window_t root, std::uint8_t depth);

// The first glyph whose cursor `c` is, in any two colours: the same frame,
// hot spot and mask, the glyph's pixels in one colour and the rest of the
// mask in one other (or the same). Empty when none is.
std::string_view match_core_glyph(std::span<const CoreGlyph> glyphs, const Cursor& c) noexcept;

}  // namespace platform::x11::internal
