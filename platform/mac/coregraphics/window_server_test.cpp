#include "platform/mac/coregraphics/window_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env/env.h"
#include "tests/support/scratch_dir.h"

namespace platform::mac::coregraphics {
namespace {

class WindowServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset();
    testing::add_display({.id = 5, .bounds = {0, 0, 1512, 982}, .pixel_width = 3024, .pixel_height = 1964});
    testing::add_display({.id = 9, .bounds = {1512, 0, 1920, 1080}, .pixel_width = 0, .pixel_height = 0, .main = true});
  }
  void TearDown() override { testing::reset(); }
};

TEST_F(WindowServerTest, DisplaysModesAndMain) {
  EXPECT_EQ(main_display_id(), 9u);
  EXPECT_EQ(active_display_list(), (std::vector<DirectDisplayId>{5, 9}));
  ASSERT_TRUE(display_copy_display_mode(5));
  EXPECT_EQ(display_copy_display_mode(5)->pixel_width, 3024u);
  EXPECT_FALSE(display_copy_display_mode(9));  // no current mode
  EXPECT_EQ(display_bounds(5), (Rect{0, 0, 1512, 982}));
  testing::remove_display(9);
  EXPECT_FALSE(display_is_online(9));
  EXPECT_EQ(main_display_id(), 5u);
  testing::set_display_list_fails(true);
  EXPECT_FALSE(active_display_list());
}

TEST_F(WindowServerTest, WindowDescriptionsFollowTheModel) {
  const auto back = testing::add_window({.owner_pid = 7, .owner_name = "Back", .bounds = {0, 0, 400, 400}});
  const auto front = testing::add_window({.owner_pid = 8, .owner_name = "Front", .bounds = {100, 100, 50, 50}});
  auto one = window_list_create_description_from_array({back});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(one->front().at(kWindowOwnerPid)), 7);
  EXPECT_EQ(rect_from_dictionary(std::get<BoundsDict>(one->front().at(kWindowBounds))), (Rect{0, 0, 400, 400}));

  testing::move_window(back, {10, 20, 300, 200});
  testing::set_window_on_screen(back, false);
  one = window_list_create_description_from_array({back});
  EXPECT_EQ(rect_from_dictionary(std::get<BoundsDict>(one->front().at(kWindowBounds))), (Rect{10, 20, 300, 200}));
  EXPECT_FALSE(one->front().contains(kWindowIsOnscreen));

  // Above `back` (including it): only on-screen windows in front, then itself.
  testing::set_window_on_screen(back, true);
  const auto above = window_list_copy_window_info(
      kWindowListOptionOnScreenAboveWindow | kWindowListOptionIncludingWindow | kWindowListExcludeDesktopElements,
      back);
  ASSERT_TRUE(above);
  ASSERT_EQ(above->size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>((*above)[0].at(kWindowNumber)), front);
  EXPECT_EQ(std::get<std::int64_t>((*above)[1].at(kWindowNumber)), back);

  testing::raise_window(back);
  EXPECT_EQ(testing::windows().front().id, back);

  testing::override_window_key(back, kWindowOwnerPid, Value{std::string("not a number")});
  one = window_list_create_description_from_array({back});
  EXPECT_TRUE(std::holds_alternative<std::string>(one->front().at(kWindowOwnerPid)));
  testing::set_window_queries_fail(true);
  EXPECT_FALSE(window_list_create_description_from_array({back}));
}

TEST_F(WindowServerTest, RectConversionNeedsAllFourKeys) {
  EXPECT_FALSE(rect_from_dictionary({{"X", 1}, {"Y", 2}, {"Width", 3}}));
  EXPECT_EQ(rect_from_dictionary(dictionary_from_rect({1, 2, 3, 4})), (Rect{1, 2, 3, 4}));
}

TEST_F(WindowServerTest, AccessPreflightNeverPrompts) {
  testing::set_screen_capture_access(false);
  testing::set_request_grants(false);
  EXPECT_FALSE(preflight_screen_capture_access());
  EXPECT_EQ(testing::access_requests(), 0u);
  EXPECT_FALSE(request_screen_capture_access());
  EXPECT_EQ(testing::access_requests(), 1u);
  testing::set_request_grants(true);
  EXPECT_TRUE(request_screen_capture_access());
  EXPECT_TRUE(preflight_screen_capture_access());
}

TEST_F(WindowServerTest, AccessIsWithheldWhileTheToolRootHoldsItsDenial) {
  test_support::ScratchDir root("tavric-screen-access");
  env::ScopedVar under("TAVRIC_TEST_TOOL_ROOT", root.path().string());
  EXPECT_TRUE(preflight_screen_capture_access()) << "no denial file";
  root.write("screen-recording-denied", "");
  EXPECT_FALSE(preflight_screen_capture_access());
  EXPECT_FALSE(request_screen_capture_access()) << "the prompt grants nothing while denied";
  EXPECT_EQ(testing::access_requests(), 1u);
  std::filesystem::remove(root.path() / "screen-recording-denied");
  EXPECT_TRUE(preflight_screen_capture_access()) << "granted once the file is gone";
}

TEST_F(WindowServerTest, AccessibilityActsOnlyOnTheNamedApplicationsWindowWhenTrusted) {
  struct Case {
    const char* name;
    bool trusted;
    bool fail;
    std::int32_t pid;
    AxError expected;
  };
  const Case cases[] = {
      {"trusted, its own window", true, false, 42, AxError::Success},
      {"not trusted", false, false, 42, AxError::APIDisabled},
      {"the action fails", true, true, 42, AxError::CannotComplete},
      {"another application's window", true, false, 7, AxError::InvalidUIElement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::reset();
    const WindowId mine = testing::add_window({.owner_pid = 42, .bounds = {10, 20, 800, 600}});
    const WindowId front = testing::add_window({.owner_pid = 7});
    testing::set_accessibility_trusted(c.trusted);
    testing::set_ax_actions_fail(c.fail);
    EXPECT_EQ(ax_is_process_trusted(), c.trusted);
    const bool done = c.expected == AxError::Success;
    EXPECT_EQ(ax_raise_window(c.pid, mine), c.expected);
    EXPECT_EQ(testing::windows().front().id, done ? mine : front);
    EXPECT_EQ(testing::active_application(), done ? 42 : 0);
    EXPECT_EQ(ax_set_window_position(c.pid, mine, -5, 30), c.expected);
    EXPECT_EQ(testing::window(mine)->spec.bounds, done ? (Rect{-5, 30, 800, 600}) : (Rect{10, 20, 800, 600}));
    EXPECT_EQ(testing::ax_actions(), 2U);
  }
  EXPECT_EQ(ax_raise_window(42, 999), AxError::InvalidUIElement) << "no such window";
}

}  // namespace
}  // namespace platform::mac::coregraphics
