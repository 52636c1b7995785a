#include "host/desktop/window_reach/window_reach.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "host/desktop/window_resize/window_resize.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::window_reach {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;

constexpr std::int32_t kPid = 42;

// Virtual time for the move confirmation: each sleep advances the clock.
class StepClock final : public ConfirmClock {
 public:
  std::chrono::steady_clock::time_point now() override { return at; }
  void sleep(std::chrono::milliseconds d) override {
    at += d;
    ++sleeps;
  }
  std::chrono::steady_clock::time_point at{};
  int sleeps = 0;
};

// Both fakes hold state outside the fixture, so each test starts by resetting them. `clock_` is
// not reset by SetUp; that does no harm when SetUp is called again, as the deadline is counted
// from the clock's present reading.
class WindowReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    ax::testing::reset();
  }
  cg::WindowId add(cg::Rect bounds) { return cg::testing::add_window({.owner_pid = kPid, .bounds = bounds}); }
  StepClock clock_;
};

TEST(WindowReachCovers, TableOfLayouts) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Rect> one{{0, 0, 1920, 1080}};
  const std::vector<Rect> pair{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  const std::vector<Rect> staggered{{0, 0, 1920, 1080}, {1920, 200, 1920, 1080}};
  struct Case {
    const char* what;
    Rect rect;
    std::vector<Rect> displays;
    bool covered;
  };
  // The two staggered rows fail on different bare corners. The window at y 100 to 700 sticks out
  // above the second display, which starts at y 200. The one at y 700 to 1200 sticks out below the
  // first, which ends at 1080, over x 1500 to 1920. The last row is false although the first
  // display alone holds the window, because one empty display spoils the whole list.
  const std::vector<Case> cases = {
      {"inside", {10, 10, 800, 600}, one, true},
      {"exactly the display", {0, 0, 1920, 1080}, one, true},
      {"half off the right edge", {1500, 100, 800, 600}, one, false},
      {"across the seam inside the common height", {1500, 100, 800, 600}, pair, true},
      {"across the seam above the lower display's top", {1500, 100, 800, 600}, staggered, false},
      {"in the gap below the higher display", {1500, 700, 800, 500}, staggered, false},
      {"no display", {10, 10, 800, 600}, {}, false},
      {"zero width", {10, 10, 0, 600}, one, false},
      {"infinite x", {inf, 10, 800, 600}, one, false},
      {"NaN height", {10, 10, 800, nan}, one, false},
      {"empty display", {10, 10, 800, 600}, {{0, 0, 1920, 1080}, {0, 0, 0, 0}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(covers(c.rect, c.displays), c.covered) << c.what;
}

TEST(WindowReachPlacement, NearestDisplayThatHoldsTheWindowFirstOnTies) {
  // The gap runs from x 1000 to 1200. A 400 wide window at 900 needs a move of 300 either way, to
  // 600 or to 1200, and the strict comparison keeps the first.
  const std::vector<Rect> displays{{0, 0, 1000, 800}, {1200, 0, 1000, 800}};
  // In the gap, nearer the second display.
  EXPECT_EQ(placement({950, 100, 400, 300}, displays), (std::pair{1200.0, 100.0}));
  // Centred in the gap: the same move either way, the first display wins.
  EXPECT_EQ(placement({900, 100, 400, 300}, displays), (std::pair{600.0, 100.0}));
  // Only a display large enough counts.
  const std::vector<Rect> small_first{{0, 0, 300, 200}, {1200, 0, 1000, 800}};
  // The first display would need no move at all but is too small, so distance does not come into
  // it.
  EXPECT_EQ(placement({0, 0, 400, 300}, small_first), (std::pair{1200.0, 0.0}));
  // Both displays are wide enough but only 800 high; the window must fit in both directions.
  EXPECT_EQ(placement({0, 0, 400, 900}, displays), std::unexpected(kWindowLargerThanDesktop));
}

// The right edge stands at 2300 on a display 1920 wide, so x becomes 1920 - 800 = 1120 and y stays
// as it was.
TEST_F(WindowReachTest, MovesAWindowHalfOffTheRightEdgeLeftToTheEdge) {
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}});
  const auto w = add({1500, 120, 800, 600});
  ax::testing::script_application(kPid, {.enhanced_ui = true});
  const auto r = mac(kPid, w, clock_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Rect{1120, 120, 800, 600}));
  EXPECT_EQ(cg::testing::window(w)->spec.bounds, (cg::Rect{1120, 120, 800, 600}));
  // Shows that `find_window` set the time-out on the application before the move.
  EXPECT_EQ(ax::testing::messaging_timeout(kPid), 0.25F);
  // The move ran with the application's animation switched off, and it is
  // on again afterwards.
  const auto sets = ax::testing::sets();
  // One entry although the animation switch was written as well: the log holds the move but not
  // the writes to the switch.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].attribute, "AXPosition");
  EXPECT_EQ(sets[0].enhanced_ui, false);
  EXPECT_EQ(ax::testing::enhanced_ui(kPid), true);
}

// The window straddles the seam at 1920 and neither display holds it alone, yet together they
// cover it. The empty log shows that `mac` returned before changing anything.
TEST_F(WindowReachTest, ACoveredWindowIsNotTouched) {
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}});
  cg::testing::add_display({.id = 2, .bounds = {1920, 0, 1920, 1080}});
  const auto w = add({1500, 100, 800, 600});
  EXPECT_EQ(mac(kPid, w, clock_), (Rect{1500, 100, 800, 600}));
  EXPECT_TRUE(ax::testing::sets().empty());
}

TEST_F(WindowReachTest, FailuresNameTheirReason) {
  struct Case {
    const char* what;
    std::string_view reason;
  };
  // Starts each case from freshly reset fakes, so a failure scripted for one case cannot leak into
  // the next. `setup` runs once the window exists and may script it, move it, or replace the pid
  // and window number that `mac` is given.
  const auto run = [&](auto&& setup) {
    SetUp();
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}});
    const auto w = add({1500, 120, 800, 600});
    std::int32_t pid = kPid;
    std::uint64_t id = w;
    setup(w, pid, id);
    return mac(pid, id, clock_);
  };
  // The window exists but belongs to another process, which `look_up` treats the same as no
  // window.
  EXPECT_EQ(run([](auto, auto& pid, auto&) { pid = 7; }), std::unexpected(window_resize::kWindowGone));
  EXPECT_EQ(run([](auto, auto&, auto& id) { id = 99; }), std::unexpected(window_resize::kWindowGone));
  // The window is 1200 high on a 1080 high display, so it is neither covered nor placeable.
  EXPECT_EQ(run([](auto w, auto&, auto&) {
              cg::testing::move_window(w, {0, 0, 800, 1200});
            }),
            std::unexpected(kWindowLargerThanDesktop));
  EXPECT_EQ(run([](auto, auto&, auto&) { cg::testing::set_display_list_fails(true); }),
            std::unexpected(window_resize::kDisplayUnavailable));
  // The window server still knows the window here; it is the application's window list that cannot
  // be read.
  EXPECT_EQ(run([](auto, auto&, auto&) { ax::testing::script_application(kPid, {.windows_unreadable = true}); }),
            std::unexpected(window_resize::kAccessibilityUnavailable));
  EXPECT_EQ(run([](auto, auto&, auto&) { ax::testing::script_application(kPid, {.no_element = true}); }),
            std::unexpected(window_resize::kWindowGone));
  // A window whose number cannot be read is skipped in the search, so the list ends without a
  // match.
  EXPECT_EQ(run([](auto w, auto&, auto&) { ax::testing::script_window(w, {.number_unavailable = true}); }),
            std::unexpected(window_resize::kWindowGone));
  EXPECT_EQ(run([](auto, auto&, auto&) { ax::testing::set_value_creation_fails(true); }),
            std::unexpected(window_resize::kPositionUnavailable));
  EXPECT_EQ(run([](auto w, auto&, auto&) { ax::testing::script_window(w, {.position_refused = true}); }),
            std::unexpected(window_resize::kRepositionRefused));
  // The switch still reads true after being set to false, so the move is not attempted.
  EXPECT_EQ(run([](auto, auto&, auto&) {
              ax::testing::script_application(kPid, {.enhanced_ui = true, .enhanced_ui_stays_on = true});
            }),
            std::unexpected(window_resize::kAnimationControlUnavailable));
  // The move itself worked; the switch could not be put back.
  EXPECT_EQ(run([](auto, auto&, auto&) {
              ax::testing::script_application(kPid, {.enhanced_ui = true, .enhanced_ui_restore_fails = true});
            }),
            std::unexpected(window_resize::kAnimationRestoreFailed));
}

TEST_F(WindowReachTest, AMoveTheApplicationIgnoresTimesOutAfterAHundredMilliseconds) {
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}});
  const auto w = add({1500, 120, 800, 600});
  // The position call reports success but the window stays put. A refused call would end earlier
  // with kRepositionRefused and never reach the wait.
  ax::testing::script_window(w, {.position_ignored = true});
  EXPECT_EQ(mac(kPid, w, clock_), std::unexpected(kPositionNotApplied));
  EXPECT_EQ(clock_.sleeps, 50);  // 2 ms steps up to the deadline
}

}  // namespace
}  // namespace tavric_host::window_reach
