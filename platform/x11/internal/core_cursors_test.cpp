// Unnamed cursors told by their image: each core cursor font glyph is made
// into a cursor the way a program without a cursor theme makes it (Xlib's
// XCreateFontCursor, with the theme search pointed at an empty folder so no
// theme can stand in), shown under the pointer on a private Xvfb, and read
// back through Display::cursor().
#include "platform/x11/internal/core_cursors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/display.h"
#include "platform/x11/private_server.h"
#include "platform/x11/test_client.h"
#include "tests/support/command.h"

// Xlib last: its macros (None, Bool, Status) would rename what the headers
// above declare.
#include <X11/Xlib.h>

namespace platform::x11::internal {
namespace {

// The first pixel of `k` that shows.
std::uint32_t* first_shown(Cursor& k) {
  const auto it = std::find_if(k.argb.begin(), k.argb.end(), [](std::uint32_t px) { return (px >> 24) != 0; });
  return it == k.argb.end() ? nullptr : &*it;
}

class CoreCursors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Xlib hands font cursors to libXcursor first, which reads its search
    // path once per process: an empty folder keeps every theme out.
    static const std::string empty = [] {
      std::string dir = (std::filesystem::temp_directory_path() / "tavric-no-cursor-theme-XXXXXX").string();
      if (!mkdtemp(dir.data())) return std::string("/nonexistent");
      return dir;
    }();
    setenv("XCURSOR_PATH", empty.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread reads it
  }
  static void TearDownTestSuite() { unsetenv("XCURSOR_PATH"); }  // NOLINT(concurrency-mt-unsafe): as above

  void SetUp() override {
    auto started = PrivateServer::start({.width = 320, .height = 240});
    if (!started) {
      if (!test_support::tool_available("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (the xvfb package, scripts/packages.txt): " << started.error();
      FAIL() << started.error();
    }
    server_ = std::move(*started);
    auto opened = Display::open(server_->display());
    ASSERT_TRUE(opened) << opened.error();
    display_ = std::move(*opened);
    app_.emplace(server_->display());
    window_ = app_->window({0, 0, 320, 240}, 0xffffff);
    app_->map(window_);
    xlib_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(xlib_, nullptr);
    ASSERT_TRUE(display_->fake_motion(160, 120));
  }
  void TearDown() override {
    if (xlib_) XCloseDisplay(xlib_);
  }

  // The pointer's cursor once the window shows font glyph `glyph` (an XC_
  // value), recoloured when asked.
  Cursor shown(unsigned glyph, const XColor* fg = nullptr, const XColor* bg = nullptr) {
    const ::Cursor c = XCreateFontCursor(xlib_, glyph);
    if (fg && bg) XRecolorCursor(xlib_, c, const_cast<XColor*>(fg), const_cast<XColor*>(bg));
    XDefineCursor(xlib_, window_, c);
    XFreeCursor(xlib_, c);
    XSync(xlib_, False);
    EXPECT_TRUE(display_->root_size());  // the change reported before we look
    auto got = display_->cursor();
    EXPECT_TRUE(got) << got.error();
    return got ? *got : Cursor{};
  }

  // The server's glyphs as the display renders them, on a connection of our own.
  std::vector<CoreGlyph> rendered() {
    xcb_connection_t* conn = xcb_connect(server_->display().c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    auto glyphs = render_core_glyphs(conn, screen->root, screen->root_depth);
    xcb_disconnect(conn);
    return glyphs;
  }

  std::unique_ptr<PrivateServer> server_;
  std::unique_ptr<Display> display_;
  std::optional<TestClient> app_;
  std::uint32_t window_ = 0;
  ::Display* xlib_ = nullptr;
};

TEST_F(CoreCursors, EveryFontGlyphIsToldByItsImage) {
  const auto names = core_glyph_names();
  // Glyphs the font draws alike answer the first of them.
  std::map<std::vector<std::uint32_t>, std::string_view> first_with;
  std::vector<std::string> alike;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Cursor c = shown(static_cast<unsigned>(i * 2));
    ASSERT_TRUE(c.name.empty()) << names[i] << " came named \"" << c.name << "\": a theme answered";
    const auto [it, fresh] = first_with.try_emplace(c.argb, names[i]);
    EXPECT_EQ(c.glyph, it->second) << "glyph " << i * 2;
    if (!fresh) alike.push_back(std::string(names[i]) + "=" + std::string(it->second));
  }
  EXPECT_EQ(first_with.size() + alike.size(), names.size());
  // The ones pages show as their own shapes are each their own.
  for (const std::string_view want : {"left_ptr", "xterm", "hand2", "hand1", "crosshair", "watch", "sb_h_double_arrow",
                                      "sb_v_double_arrow", "fleur", "question_arrow"})
    for (const auto& a : alike) EXPECT_FALSE(a.starts_with(std::string(want) + "=")) << a;
}

TEST_F(CoreCursors, AGlyphInAProgramsOwnColoursIsStillItsGlyph) {
  // xterm colours its pointer from its pointerColor resources.
  XColor red{.pixel = 0, .red = 0xffff, .green = 0, .blue = 0, .flags = 0, .pad = 0};
  XColor blue{.pixel = 0, .red = 0, .green = 0, .blue = 0xffff, .flags = 0, .pad = 0};
  const Cursor text = shown(152, &red, &blue);  // XC_xterm
  EXPECT_EQ(text.glyph, "xterm");
  EXPECT_EQ(shown(68, &blue, &blue).glyph, "left_ptr") << "one colour throughout: the mask alone tells it";
}

TEST_F(CoreCursors, ANamedCursorOrAnotherImageIsNoGlyph) {
  app_->set_cursor(window_, 152, "xterm");
  ASSERT_TRUE(display_->root_size());
  auto named = display_->cursor();
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->name, "xterm");
  EXPECT_TRUE(named->glyph.empty());

  const Cursor c = shown(152);
  ASSERT_EQ(c.glyph, "xterm");
  const std::vector<CoreGlyph> glyphs = rendered();
  ASSERT_EQ(match_core_glyph(glyphs, c), "xterm");

  struct Case {
    const char* what;
    void (*change)(Cursor&);
  };
  const Case cases[] = {
      {"moved hot spot", [](Cursor& k) { ++k.xhot; }},
      {"a shown pixel hidden", [](Cursor& k) { *first_shown(k) = 0; }},
      {"a third colour", [](Cursor& k) { *first_shown(k) = 0xff808080; }},
      {"short image", [](Cursor& k) { k.argb.pop_back(); }},
  };
  for (const auto& k : cases) {
    Cursor changed = c;
    k.change(changed);
    EXPECT_TRUE(match_core_glyph(glyphs, changed).empty()) << k.what;
  }
}

}  // namespace
}  // namespace platform::x11::internal

// The files built after this one in the same unit do not see Xlib's macros.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always
