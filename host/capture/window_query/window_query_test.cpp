#include "host/capture/window_query/window_query.h"

#include <gtest/gtest.h>

#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::window_query {
namespace {

namespace cg = platform::mac::coregraphics;

class WindowQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { cg::testing::reset(); }
  void TearDown() override { cg::testing::reset(); }
};

TEST_F(WindowQueryTest, WindowTargetAndObservation) {
  using Kind = WindowObservation::Kind;
  const auto w = cg::testing::add_window({.owner_pid = 77, .bounds = {10, 20, 300, 200}});
  const auto t = window_target_direct(w);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pid, 77);
  EXPECT_EQ(t->w, 300);
  EXPECT_EQ(window_observe_direct(w), (WindowObservation{Kind::Present, {10, 20, 300, 200}}));

  cg::testing::set_window_on_screen(w, false);  // minimised: same bounds, not visible
  EXPECT_EQ(window_observe_direct(w).kind, Kind::PausedNotVisible);
  cg::testing::set_window_on_screen(w, true);

  cg::testing::override_window_key(w, cg::kWindowOwnerPid, cg::Value{std::string("77")});
  EXPECT_FALSE(window_target_direct(w));  // wrong type: missing data, not a crash
  cg::testing::override_window_key(w, cg::kWindowBounds, cg::Value{cg::BoundsDict{{"X", 1}}});
  EXPECT_EQ(window_observe_direct(w).kind, Kind::Unknown);
  cg::testing::override_window_key(w, cg::kWindowIsOnscreen, cg::Value{std::int64_t{1}});
  EXPECT_EQ(window_observe_direct(w).kind, Kind::PausedNotVisible);

  EXPECT_EQ(window_observe_direct(4242).kind, Kind::Gone);
  cg::testing::set_window_queries_fail(true);
  EXPECT_EQ(window_observe_direct(w).kind, Kind::Unknown);
}

TEST_F(WindowQueryTest, UncoveredAtLooksAtWindowsInFront) {
  const auto w = cg::testing::add_window({.bounds = {0, 0, 400, 400}});
  const auto cover = cg::testing::add_window({.bounds = {100, 100, 100, 100}});
  cg::testing::add_window({.bounds = {300, 300, 50, 50}, .alpha = 0.0});  // invisible overlay
  cg::testing::add_window({.bounds = {0, 0, 40, 40}, .layer = 25});       // a menu layer never covers
  EXPECT_TRUE(window_uncovered_at(w, 10, 10));
  EXPECT_FALSE(window_uncovered_at(w, 150, 150));
  EXPECT_TRUE(window_uncovered_at(w, 310, 310));
  EXPECT_FALSE(window_uncovered_at(w, 500, 500));  // outside the window itself
  cg::testing::override_window_key(cover, cg::kWindowNumber, std::nullopt);
  EXPECT_FALSE(window_uncovered_at(w, 10, 10));  // a row without a number decides false
}

}  // namespace
}  // namespace tavric_host::window_query
