/*
 * Drives the resize against the scripted window server and Accessibility, checking both the size
 * answered and the frame the window ends up with. Scripts make the window limit, refuse or hide
 * single attributes, and the log of writes shows what was really set. The last test calls
 * `without_resize_animation` directly, to cover an operation that throws.
 */
#include "host/desktop/window_resize/window_resize.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::window_resize {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;

constexpr std::int32_t kPid = 42;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Two displays of different size meet at x 1920: the first is 1920 by 1080, the second 1280 by
// 800. `bounds` reads the window server's side, so it shows that an Accessibility write reached
// the window.
class WindowResizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    ax::testing::reset();
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}});
    cg::testing::add_display({.id = 2, .bounds = {1920, 0, 1280, 800}});
  }
  cg::WindowId add(cg::Rect bounds) { return cg::testing::add_window({.owner_pid = kPid, .bounds = bounds}); }
  static cg::Rect bounds(cg::WindowId w) { return cg::testing::window(w)->spec.bounds; }
};

TEST_F(WindowResizeTest, GrowsInPlaceOrMovesBackOntoTheDisplayItMostlyCovers) {
  const auto w = add({100, 100, 800, 600});
  EXPECT_EQ(mac(kPid, w, 1024, 768), (Size{1024, 768}));
  EXPECT_EQ(bounds(w), (cg::Rect{100, 100, 1024, 768}));

  // Mostly on the second display; growing would spill off its right edge.
  const auto v = add({2500, 100, 600, 400});
  // The second display ends at 1920 + 1280 = 3200, so a width of 1000 puts the left edge at 2200.
  EXPECT_EQ(mac(kPid, v, 1000, 500), (Size{1000, 500}));
  EXPECT_EQ(bounds(v), (cg::Rect{2200, 100, 1000, 500}));
}

// The origin follows from the requested size, not the permitted one. A width of 1600 would have
// fitted from x 50, but 2500 does not, so the window goes to 0, 0 before the application limits
// it.
TEST_F(WindowResizeTest, LargerThanTheDisplayAlignsToItsTopLeftAndReportsWhatTheAppAllowed) {
  const auto w = add({50, 40, 1900, 1000});
  ax::testing::script_window(w, {.max_size = ax::Size{1600, 1200}});
  EXPECT_EQ(mac(kPid, w, 2500, 1500), (Size{1600, 1200}));
  EXPECT_EQ(bounds(w).x, 0);
  EXPECT_EQ(bounds(w).y, 0);
}

// The computed origin equals the present one, so no position is written.
TEST_F(WindowResizeTest, SameSizeAndPlaceSetsOnlyTheSize) {
  const auto w = add({100, 100, 800, 600});
  EXPECT_EQ(mac(kPid, w, 800, 600), (Size{800, 600}));
  const auto sets = ax::testing::sets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].attribute, "AXSize");
}

TEST_F(WindowResizeTest, ReadBackRoundsHalvesAwayFromZero) {
  const auto w = add({100, 100, 800, 600});
  ax::testing::script_window(w, {.max_size = ax::Size{640.5, 480.49}});
  EXPECT_EQ(mac(kPid, w, 1000, 1000), (Size{641, 480}));
}

TEST_F(WindowResizeTest, RefusalsNameTheirReason) {
  struct Case {
    const char* what;
    ax::testing::WindowScript window;
    std::string_view reason;
  };
  // Each row spoils one answer, except the one with unreadable flags, which gives no reason and
  // expects the resize to succeed.
  const std::vector<Case> cases = {
      {"full screen", {.full_screen = true}, kRestoreWindowFirst},
      {"minimised", {.minimized = true}, kRestoreWindowFirst},
      {"unreadable flags count as not set", {.full_screen = std::nullopt, .minimized = std::nullopt}, {}},
      {"size not settable", {.size_settable = false}, kNotResizable},
      {"settable question fails", {.settable_query_fails = true}, kNotResizable},
      {"position unreadable", {.position_unreadable = true}, kPositionUnavailable},
      {"size unreadable", {.size_unreadable = true}, kSizeUnavailable},
      {"size refused", {.size_refused = true}, kResizeRefused},
      {"move refused", {.position_refused = true}, kRepositionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Spans x 1800 to 2600, so 680 of its width lies on the second display and 120 on the first.
    // It has to move to 1920, which is what lets the refused move come up.
    const auto w = add({1800, 100, 800, 600});  // must move to grow
    ax::testing::script_window(w, c.window);
    const auto r = mac(kPid, w, 900, 600);
    if (c.reason.empty()) {
      EXPECT_TRUE(r);
    } else {
      EXPECT_EQ(r, std::unexpected(c.reason));
    }
  }
  // Clears the script left by the last row, which would refuse moves.
  SetUp();
  EXPECT_EQ(mac(kPid, 4242, 900, 600), std::unexpected(kWindowGone));
  const auto off = add({5000, 5000, 300, 300});  // on no display
  EXPECT_EQ(mac(kPid, off, 400, 400), std::unexpected(kDisplayUnavailable));
}

// The exception skips the explicit `finish` call, so only the destructor of `Restore` can switch
// the attribute back on.
TEST_F(WindowResizeTest, AnimationSwitchIsBackOnEvenWhenTheOperationThrows) {
  ax::testing::script_application(kPid, {.enhanced_ui = true});
  const ax::Element app{kPid, 0};
  EXPECT_THROW((void)without_resize_animation<int>(app, ax::kEnhancedUserInterface,
                                                   []() -> Outcome<int> {
                                                     // Proves that the switch was really off while the
                                                     // operation ran.
                                                     EXPECT_EQ(ax::testing::enhanced_ui(kPid), false);
                                                     throw std::runtime_error("boom");
                                                   }),
               std::runtime_error);
  EXPECT_EQ(ax::testing::enhanced_ui(kPid), true);

  // Without the attribute the operation simply runs.
  ax::testing::script_application(kPid, {});
  EXPECT_EQ(without_resize_animation<int>(app, ax::kEnhancedUserInterface, [] { return Outcome<int>(7); }), 7);
}

}  // namespace
}  // namespace tavric_host::window_resize
