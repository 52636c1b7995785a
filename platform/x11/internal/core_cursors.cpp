#include "platform/x11/internal/core_cursors.h"

#include <array>
#include <cstdlib>
#include <optional>

namespace platform::x11::internal {
namespace {

// The core cursor font's glyph names, in character order (each at twice its
// index, its mask after it): the X protocol's standard cursor font.
constexpr std::array<std::string_view, 77> kNames = {
    "X_cursor",
    "arrow",
    "based_arrow_down",
    "based_arrow_up",
    "boat",
    "bogosity",
    "bottom_left_corner",
    "bottom_right_corner",
    "bottom_side",
    "bottom_tee",
    "box_spiral",
    "center_ptr",
    "circle",
    "clock",
    "coffee_mug",
    "cross",
    "cross_reverse",
    "crosshair",
    "diamond_cross",
    "dot",
    "dotbox",
    "double_arrow",
    "draft_large",
    "draft_small",
    "draped_box",
    "exchange",
    "fleur",
    "gobbler",
    "gumby",
    "hand1",
    "hand2",
    "heart",
    "icon",
    "iron_cross",
    "left_ptr",
    "left_side",
    "left_tee",
    "leftbutton",
    "ll_angle",
    "lr_angle",
    "man",
    "middlebutton",
    "mouse",
    "pencil",
    "pirate",
    "plus",
    "question_arrow",
    "right_ptr",
    "right_side",
    "right_tee",
    "rightbutton",
    "rtl_logo",
    "sailboat",
    "sb_down_arrow",
    "sb_h_double_arrow",
    "sb_left_arrow",
    "sb_right_arrow",
    "sb_up_arrow",
    "sb_v_double_arrow",
    "shuttle",
    "sizing",
    "spider",
    "spraycan",
    "star",
    "target",
    "tcross",
    "top_left_arrow",
    "top_left_corner",
    "top_right_corner",
    "top_side",
    "top_tee",
    "trek",
    "ul_angle",
    "umbrella",
    "ur_angle",
    "watch",
    "xterm",
};

constexpr std::string_view kFontName = "cursor";

// A character's cursor frame, as the server sizes a glyph cursor: the ink's
// box, widened to the origin when the ink starts right of it, the hot spot at
// the origin.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xhot = 0;
  std::uint32_t yhot = 0;
};

std::optional<Frame> frame_of(const xcb_charinfo_t& ci) {
  const int lsb = ci.left_side_bearing;
  const int rsb = ci.right_side_bearing;
  const int height = ci.ascent + ci.descent;
  const int width = lsb > 0 ? rsb : rsb - lsb;
  if (width <= 0 || height <= 0 || ci.ascent < 0) return std::nullopt;
  return Frame{.width = static_cast<std::uint32_t>(width),
               .height = static_cast<std::uint32_t>(height),
               .xhot = static_cast<std::uint32_t>(lsb > 0 ? 0 : -lsb),
               .yhot = static_cast<std::uint32_t>(ci.ascent)};
}

// The font's metrics of character `ch`; none when it has none.
std::optional<xcb_charinfo_t> char_info(const xcb_query_font_reply_t* font, unsigned ch) {
  if (ch < font->min_char_or_byte2 || ch > font->max_char_or_byte2) return std::nullopt;
  const int count = xcb_query_font_char_infos_length(font);
  if (count == 0) return font->max_bounds;  // every character alike
  const unsigned index = ch - font->min_char_or_byte2;
  if (index >= static_cast<unsigned>(count)) return std::nullopt;
  return xcb_query_font_char_infos(font)[index];
}

// The drawing state shared by every glyph: a font, one GC that clears and
// one that draws the font's ink.
struct Pen {
  xcb_connection_t* conn;
  xcb_window_t root;
  std::uint8_t depth;
  xcb_font_t font = 0;
  xcb_gcontext_t clear = 0;
  xcb_gcontext_t ink = 0;
  xcb_pixmap_t scratch = 0;

  Pen(xcb_connection_t* c, xcb_window_t r, std::uint8_t d) : conn(c), root(r), depth(d) {}
  Pen(const Pen&) = delete;
  Pen& operator=(const Pen&) = delete;
  ~Pen() {
    if (ink) xcb_free_gc(conn, ink);
    if (clear) xcb_free_gc(conn, clear);
    if (scratch) xcb_free_pixmap(conn, scratch);
    if (font) xcb_close_font(conn, font);
  }

  // False when the server has no cursor font.
  bool open() {
    font = xcb_generate_id(conn);
    xcb_generic_error_t* err =
        xcb_request_check(conn, xcb_open_font_checked(conn, font, kFontName.size(), kFontName.data()));
    if (err) {
      std::free(err);
      font = 0;
      return false;
    }
    scratch = xcb_generate_id(conn);
    xcb_create_pixmap(conn, depth, scratch, root, 1, 1);
    clear = xcb_generate_id(conn);
    const std::uint32_t clear_values[] = {0, 0};
    xcb_create_gc(conn, clear, scratch, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, clear_values);
    ink = xcb_generate_id(conn);
    const std::uint32_t ink_values[] = {0xffffff, font, 0};
    xcb_create_gc(conn, ink, scratch, XCB_GC_FOREGROUND | XCB_GC_FONT | XCB_GC_GRAPHICS_EXPOSURES, ink_values);
    return true;
  }

  // Character `ch` drawn at the frame's hot spot on a cleared pixmap of the
  // frame's size, and the request reading it back.
  xcb_get_image_cookie_t draw(const Frame& f, unsigned ch) {
    const xcb_pixmap_t pm = xcb_generate_id(conn);
    const auto w = static_cast<std::uint16_t>(f.width);
    const auto h = static_cast<std::uint16_t>(f.height);
    xcb_create_pixmap(conn, depth, pm, root, w, h);
    const xcb_rectangle_t all = {0, 0, w, h};
    xcb_poly_fill_rectangle(conn, pm, clear, 1, &all);
    const std::uint8_t item[] = {1, 0, static_cast<std::uint8_t>(ch)};  // one character, no shift
    xcb_poly_text_8(conn, pm, ink, static_cast<std::int16_t>(f.xhot), static_cast<std::int16_t>(f.yhot), sizeof item,
                    item);
    const auto cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, 0, 0, w, h, ~0U);
    xcb_free_pixmap(conn, pm);
    return cookie;
  }
};

// The pixels of a drawn glyph that the ink covers; none when the reply is
// missing or short.
std::optional<std::vector<bool>> inked(xcb_connection_t* conn, xcb_get_image_cookie_t cookie, const Frame& f) {
  xcb_get_image_reply_t* r = xcb_get_image_reply(conn, cookie, nullptr);
  if (!r) return std::nullopt;
  const std::size_t count = std::size_t{f.width} * f.height;
  std::optional<std::vector<bool>> bits;
  if (static_cast<std::size_t>(xcb_get_image_data_length(r)) >= count * 4) {
    const std::uint8_t* data = xcb_get_image_data(r);
    bits.emplace(count);
    for (std::size_t i = 0; i < count; ++i) (*bits)[i] = (data[i * 4] | data[(i * 4) + 1] | data[(i * 4) + 2]) != 0;
  }
  std::free(r);
  return bits;
}

struct Pending {
  std::string_view name;
  Frame frame;
  xcb_get_image_cookie_t mask;
  xcb_get_image_cookie_t source;
};

}  // namespace

std::span<const std::string_view> core_glyph_names() noexcept { return kNames; }

std::vector<CoreGlyph> render_core_glyphs(xcb_connection_t* conn, xcb_window_t root, std::uint8_t depth) {
  Pen pen(conn, root, depth);
  if (!pen.open()) return {};
  xcb_query_font_reply_t* font = xcb_query_font_reply(conn, xcb_query_font(conn, pen.font), nullptr);
  if (!font) return {};
  // Every glyph's drawing asked for first, then the replies: one wait.
  std::vector<Pending> pending;
  pending.reserve(kNames.size());
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto ch = static_cast<unsigned>(i * 2);
    const auto mask_info = char_info(font, ch + 1);
    if (!mask_info || !char_info(font, ch)) continue;
    const auto frame = frame_of(*mask_info);  // the mask's frame holds both
    if (!frame) continue;
    pending.push_back({kNames[i], *frame, pen.draw(*frame, ch + 1), pen.draw(*frame, ch)});
  }
  std::free(font);
  std::vector<CoreGlyph> glyphs;
  glyphs.reserve(pending.size());
  for (const auto& p : pending) {
    auto mask = inked(conn, p.mask, p.frame);
    auto source = inked(conn, p.source, p.frame);
    if (!mask || !source) continue;
    for (std::size_t i = 0; i < mask->size(); ++i) (*source)[i] = (*source)[i] && (*mask)[i];
    glyphs.push_back({.name = p.name,
                      .width = p.frame.width,
                      .height = p.frame.height,
                      .xhot = p.frame.xhot,
                      .yhot = p.frame.yhot,
                      .mask = std::move(*mask),
                      .source = std::move(*source)});
  }
  return glyphs;
}

namespace {

bool looks_like(const CoreGlyph& g, const Cursor& c) {
  if (g.width != c.width || g.height != c.height || g.xhot != c.xhot || g.yhot != c.yhot) return false;
  if (c.argb.size() != g.mask.size()) return false;
  std::optional<std::uint32_t> fg;
  std::optional<std::uint32_t> bg;
  for (std::size_t i = 0; i < c.argb.size(); ++i) {
    const std::uint32_t px = c.argb[i];
    const bool shown = (px >> 24) != 0;
    if (shown != g.mask[i]) return false;
    if (!shown) continue;
    auto& colour = g.source[i] ? fg : bg;
    if (!colour) colour = px;
    if (*colour != px) return false;
  }
  return true;
}

}  // namespace

std::string_view match_core_glyph(std::span<const CoreGlyph> glyphs, const Cursor& c) noexcept {
  for (const auto& g : glyphs)
    if (looks_like(g, c)) return g.name;
  return {};
}

}  // namespace platform::x11::internal
