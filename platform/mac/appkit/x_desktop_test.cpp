// The AppKit stand-in on a real X display: a private Xvfb per test, selected
// with TAVRIC_X11_DISPLAY as the host would be.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/mac/appkit/appkit.h"
#include "platform/mac/appkit/x_cursor.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/display.h"
#include "platform/x11/private_server.h"
#include "platform/x11/test_client.h"
#include "tests/support/command.h"

namespace platform::mac::appkit {
namespace {

// Members are declared in the order they depend on each other. Destruction runs in reverse, so the
// mouse connection and the client close and the variable is restored before the server object goes
// away.
class XDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset();
    auto started = x11::PrivateServer::start({.width = 640, .height = 480});
    if (!started) {
      // Only a missing Xvfb skips the test; if the tool is there and the server still does not
      // start, the test fails.
      if (!test_support::tool_available("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (the xvfb package, scripts/packages.txt): " << started.error();
      FAIL() << started.error();
    }
    server_ = std::move(*started);
    selected_.emplace("TAVRIC_X11_DISPLAY", server_->display());
    app_.emplace(server_->display());
    auto opened = x11::Display::open(server_->display());
    ASSERT_TRUE(opened) << opened.error();
    mouse_ = std::move(*opened);
  }
  void TearDown() override { testing::reset(); }

  // The pointer at (x, y), and the server done with it.
  void point_at(std::int32_t x, std::int32_t y) {
    ASSERT_TRUE(mouse_->fake_motion(x, y));
    // Asked for its reply, not its value: requests on one connection are handled in order, so an
    // answer here means the motion before it has been processed.
    ASSERT_TRUE(mouse_->root_size());
  }

  std::unique_ptr<x11::PrivateServer> server_;
  std::optional<env::ScopedVar> selected_;
  std::optional<x11::TestClient> app_;
  std::unique_ptr<x11::Display> mouse_;
};

// Needs no display, so it is a plain TEST and runs even where Xvfb is missing.
TEST(XCursorNames, ThemeAndToolkitNamesAreTheirClassCursors) {
  struct Case {
    const char* name;
    std::optional<std::string_view> selector;
  };
  const Case cases[] = {
      {"xterm", "IBeamCursor"},
      {"text", "IBeamCursor"},
      {"left_ptr", "arrowCursor"},
      {"default", "arrowCursor"},
      {"hand2", "pointingHandCursor"},
      {"pointer", "pointingHandCursor"},
      {"sb_h_double_arrow", "resizeLeftRightCursor"},
      {"ns-resize", "resizeUpDownCursor"},
      {"not-allowed", "operationNotAllowedCursor"},
      {"", std::nullopt},
      {"XTERM", std::nullopt},
      {"watch", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x_cursor::selector_for(c.name), c.selector) << c.name;
    if (c.selector) EXPECT_TRUE(cursor_responds_to(*c.selector)) << c.name;
  }
}

TEST_F(XDesktop, TheCurrentCursorIsTheOneUnderThePointer) {
  // Three windows side by side, each 100 pixels wide, so x = 50, 150 and 250 are their centres.
  const auto text = app_->window({0, 0, 100, 100}, 0xffffff);
  const auto link = app_->window({100, 0, 100, 100}, 0xffffff);
  const auto own = app_->window({200, 0, 100, 100}, 0xffffff);
  app_->set_cursor(text, 152, "xterm");  // XC_xterm
  app_->set_cursor(link, 60, "hand2");   // XC_hand2
  app_->set_cursor(own, 150, "watch");   // XC_watch: no class cursor looks so
  for (const auto w : {text, link, own}) app_->map(w);

  point_at(50, 50);
  EXPECT_EQ(current_system_cursor(), "IBeamCursor");
  // The same image as the class cursor's: the host's table recognises it.
  EXPECT_EQ(cursor_tiff_representation("IBeamCursor"), cursor_tiff_representation(*class_cursor("IBeamCursor")));
  point_at(150, 50);
  EXPECT_EQ(current_system_cursor(), "pointingHandCursor");
  point_at(250, 50);
  const auto watch = current_system_cursor();
  EXPECT_EQ(watch, "x11:watch");
  // The name just returned is itself the key for the image, so the "x11:" prefix has to be
  // accepted here as well.
  const auto image = cursor_bitmap_data(*watch);
  ASSERT_TRUE(image);
  EXPECT_GT(image->size(), 16U) << "the X cursor's own image";
  // Guards against an unknown cursor quietly being given the arrow's picture.
  EXPECT_NE(image, cursor_bitmap_data("arrowCursor"));
  // Going back to a cursor already seen must be noticed too, not just the first sight of a new
  // one.
  point_at(50, 50);
  EXPECT_EQ(current_system_cursor(), "IBeamCursor") << "the change back was missed";
}

TEST_F(XDesktop, AnUnnamedCursorIsTheClassCursorItsFontGlyphLooksLike) {
  // As a program without a cursor theme makes them: font glyphs, no names.
  const auto text = app_->window({0, 0, 100, 100}, 0xffffff);
  const auto plain = app_->window({100, 0, 100, 100}, 0xffffff);
  const auto own = app_->window({200, 0, 100, 100}, 0xffffff);
  // With an empty name the lookup by name finds nothing, so only the glyph's image can identify
  // the cursor.
  app_->set_cursor(text, 152, "");  // XC_xterm
  app_->set_cursor(plain, 68, "");  // XC_left_ptr
  app_->set_cursor(own, 150, "");   // XC_watch
  for (const auto w : {text, plain, own}) app_->map(w);

  point_at(50, 50);
  EXPECT_EQ(current_system_cursor(), "IBeamCursor");
  point_at(150, 50);
  EXPECT_EQ(current_system_cursor(), "arrowCursor");
  point_at(250, 50);
  // A recognised glyph without a class cursor still gets its font name, the same result as for a
  // cursor that was named "watch".
  EXPECT_EQ(current_system_cursor(), "x11:watch");
}

// Follows the change count from `start`: +1 for the other program's copy, +2 for the clear, +3 for
// the text write. Reads in between must not move it.
TEST_F(XDesktop, ThePasteboardsTextIsTheClipboardsBothWaysOnceEach) {
  auto other = x11::Clipboard::open(server_->display());  // another X program
  ASSERT_TRUE(other) << other.error();
  // Later counts are compared with this value, so the test does not depend on what the count is
  // when a display is first used.
  const std::int64_t start = pasteboard_change_count();

  ASSERT_TRUE((*other)->set_text("copied in X ✓"));
  EXPECT_EQ(pasteboard_change_count(), start + 1);
  EXPECT_EQ(pasteboard_available_type({std::string(kTypeFileUrl), std::string(kTypeString)}), std::string(kTypeString));
  EXPECT_EQ(pasteboard_string(kTypeString), "copied in X ✓");
  EXPECT_EQ(pasteboard_change_count(), start + 1) << "one copy, one change";

  EXPECT_EQ(pasteboard_clear_contents(), start + 2);
  ASSERT_TRUE(pasteboard_set_string("pasted in the page", kTypeString));
  auto there = (*other)->text();
  ASSERT_TRUE(there) << there.error();
  EXPECT_EQ(there->value_or("<none>"), "pasted in the page");
  // The clear and the write that follows it reach the other program as a single foreign change.
  EXPECT_EQ((*other)->foreign_changes(), 1U);
  EXPECT_EQ(pasteboard_change_count(), start + 3) << "our own offer came back as a copy";
  EXPECT_EQ(pasteboard_string(kTypeString), "pasted in the page");

  // An image pasted in the page is the CLIPBOARD's image: image/png, no text.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 7, 8};
  EXPECT_TRUE(pasteboard_write_data(kTypePng, png));
  // The request succeeds but holds no text: writing the image also withdrew the earlier string.
  EXPECT_EQ((*other)->text()->value_or("<none>"), "<none>");
  // The byte-for-byte check of the image needs xclip and is left out where that is not installed;
  // the checks above run either way.
  if (test_support::tool_available("xclip")) {
    const auto read = test_support::run_command(
        {"xclip", "-display", server_->display(), "-selection", "clipboard", "-o", "-target", "image/png"});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, std::string(png.begin(), png.end()));
  }
}

TEST_F(XDesktop, ALostDisplayHasNoCursorAndNeverRaises) {
  point_at(5, 5);
  EXPECT_TRUE(current_system_cursor());
  // The client is closed first, so it holds no connection when the server is killed.
  app_.reset();
  EXPECT_TRUE(pasteboard_set_string("before", kTypeString));
  server_->kill();
  EXPECT_EQ(current_system_cursor(), std::nullopt);
  EXPECT_FALSE(pasteboard_set_string("after", kTypeString)) << "a write nobody can take is refused";
  // The refused write left the previous text in place, and reading it back works without the
  // display.
  EXPECT_EQ(pasteboard_string(kTypeString), "before");
}

}  // namespace
}  // namespace platform::mac::appkit
