#include "host/desktop/text_focus/text_focus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::text_focus {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;

constexpr std::int32_t kApp = 42;
// The capture display: 1000 × 800 points at the origin.
constexpr double kW = 1000;
constexpr double kH = 800;

Rect frac(double x, double y, double w, double h) {
  return {static_cast<float>(x / kW), static_cast<float>(y / kH), static_cast<float>(w / kW),
          static_cast<float>(h / kH)};
}

ax::testing::ElementScript field(double x, double y, double w, double h, std::string role = "AXTextField") {
  return {.role = std::move(role), .value_settable = true, .position = ax::Point{x, y}, .size = ax::Size{w, h}};
}

class TextFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    ax::testing::reset();
    cg::testing::add_display({.id = 1, .bounds = {0, 0, kW, kH}, .main = true});
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    ax::testing::reset();
    cg::testing::reset();
  }

  // A front window of the application, focused.
  cg::WindowId front_window(std::string owner, cg::Rect bounds = {100, 50, 800, 600}) {
    const cg::WindowId id =
        cg::testing::add_window({.owner_pid = kApp, .owner_name = std::move(owner), .bounds = bounds});
    ax::testing::script_application(kApp, {.focused_window = id});
    ax::testing::set_focused_application(kApp);
    return id;
  }
  // A focused element of the application, in window `window` when given.
  ax::Element focus(ax::testing::ElementScript script, std::optional<cg::WindowId> window = std::nullopt) {
    script.window = window;
    const ax::Element e = ax::testing::add_element(kApp, script);
    ax::testing::set_focused_element(e);
    return e;
  }

  Poller poller_{std::nullopt};
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(TextFocusTest, AFrontBrowserWindowWithoutScrollAreasGivesItsContentArea) {
  struct Case {
    const char* what;
    std::string owner;
    double height;
    bool expected;
  };
  const Case cases[] = {
      {"Chrome, 600 points", "Google Chrome", 600, true},
      {"Safari, 45 points", "Safari", 45, true},
      {"exactly the toolbar", "Firefox", 44, false},
      {"not a browser", "TextEdit", 600, false},
      // "arc" is in the name: taken for a browser, as the list matches substrings.
      {"Archive Utility", "Archive Utility", 600, true},
  };
  for (const Case& c : cases) {
    SetUp();
    front_window(c.owner, {100, 50, 800, c.height});
    const TextFocus got = poller_.look();
    if (c.expected) {
      ASSERT_EQ(got.scroll.size(), 1U) << c.what;
      EXPECT_EQ(got.scroll[0], frac(100, 94, 800, c.height - 44)) << c.what;
    } else {
      EXPECT_TRUE(got.scroll.empty()) << c.what;
    }
    EXPECT_FALSE(got.active) << c.what;
  }
  // 600 points tall: one rectangle 44 points down, 556 tall.
  SetUp();
  front_window("Google Chrome", {0, 0, 1000, 600});
  const TextFocus got = poller_.look();
  ASSERT_EQ(got.scroll.size(), 1U);
  EXPECT_FLOAT_EQ(got.scroll[0][1] * kH, 44);
  EXPECT_FLOAT_EQ(got.scroll[0][3] * kH, 556);
}

TEST_F(TextFocusTest, OnlyTheFirstOnScreenWindowAtLayerZeroIsExamined) {
  front_window("Google Chrome");
  // A status item above it (layer 25) is skipped ...
  const cg::WindowId menu = cg::testing::add_window({.owner_pid = 7, .owner_name = "SystemUIServer", .layer = 25});
  EXPECT_EQ(poller_.look().scroll.size(), 1U);
  // ... so is a window whose layer or bounds do not read ...
  const cg::WindowId odd = cg::testing::add_window({.owner_pid = 8, .owner_name = "Odd"});
  cg::testing::override_window_key(odd, cg::kWindowLayer, std::string("0"));
  EXPECT_EQ(poller_.look().scroll.size(), 1U);
  cg::testing::override_window_key(odd, cg::kWindowLayer, std::int64_t{0});
  cg::testing::override_window_key(odd, cg::kWindowBounds, std::nullopt);
  EXPECT_EQ(poller_.look().scroll.size(), 1U);
  // ... but a plain window in front hides the browser behind it.
  cg::testing::remove_window(odd);
  cg::testing::add_window({.owner_pid = 9, .owner_name = "Finder"});
  EXPECT_TRUE(poller_.look().scroll.empty());
  (void)menu;
}

TEST_F(TextFocusTest, TheFocusedElementAndItsWindow) {
  const cg::WindowId win = front_window("TextEdit", {100, 50, 800, 600});
  struct Case {
    const char* what;
    ax::testing::ElementScript script;
    bool in_window;
    bool active;
    bool geometry;
    bool window_part;
  };
  ax::testing::ElementScript read_only = field(200, 150, 400, 20, "AXTextArea");
  read_only.value_settable = false;
  ax::testing::ElementScript settable_fails = field(200, 150, 400, 20);
  settable_fails.value_settable = std::nullopt;
  ax::testing::ElementScript no_position = field(200, 150, 400, 20, "AXSearchField");
  no_position.position.reset();
  ax::testing::ElementScript button = field(200, 150, 400, 20, "AXButton");
  const Case cases[] = {
      {"a text field", field(200, 150, 400, 20), true, true, true, true},
      {"a combo box outside any window", field(200, 150, 400, 20, "AXComboBox"), false, true, true, false},
      {"a read-only text view", read_only, true, false, false, false},
      {"a settable question that fails", settable_fails, true, false, false, false},
      {"a field whose position does not read", no_position, true, true, false, false},
      {"a button", button, true, false, false, false},
  };
  for (const Case& c : cases) {
    focus(c.script, c.in_window ? std::optional(win) : std::nullopt);
    const TextFocus got = poller_.look();
    EXPECT_EQ(got.active, c.active) << c.what;
    EXPECT_EQ(got.focused.has_value(), c.geometry) << c.what;
    EXPECT_EQ(got.rects.size(), c.geometry ? 1U : 0U) << c.what;
    EXPECT_EQ(got.window.has_value(), c.window_part) << c.what;
    if (c.geometry) {
      EXPECT_EQ(*got.focused, frac(200, 150, 400, 20)) << c.what;
      EXPECT_EQ(got.rects.back(), frac(200, 150, 400, 20)) << c.what;
    }
    if (c.window_part) {
      EXPECT_EQ(got.window->id, win) << c.what;
      const Rect in_window{100.0F / 800, 100.0F / 600, 400.0F / 800, 20.0F / 600};
      EXPECT_EQ(got.window->rect, in_window) << c.what;
    }
  }
}

TEST_F(TextFocusTest, AWindowWithoutANumberOrSizeGivesNoWindowPart) {
  const cg::WindowId win = front_window("TextEdit", {100, 50, 800, 600});
  focus(field(200, 150, 400, 20), win);
  ASSERT_TRUE(poller_.look().window.has_value());
  ax::testing::script_window(win, {.number_unavailable = true});
  EXPECT_FALSE(poller_.look().window.has_value());
  ax::testing::script_window(win, {});
  cg::testing::move_window(win, {100, 50, 0, 600});
  const TextFocus got = poller_.look();
  EXPECT_FALSE(got.window.has_value());
  EXPECT_TRUE(got.focused.has_value());
}

TEST_F(TextFocusTest, TheWalkListsFieldsAndScrollAreasWithinItsLimits) {
  const cg::WindowId win = front_window("Mail");
  // A focused field the walk finds too is listed twice.
  const ax::Element subject = ax::testing::add_element(kApp, field(120, 60, 300, 20));
  ax::testing::set_focused_element(subject);
  ax::testing::script_element(subject, [] {
    auto s = field(120, 60, 300, 20);
    s.window = std::nullopt;
    return s;
  }());
  const ax::Element scroll = ax::testing::add_element(
      kApp, {.role = "AXScrollArea", .position = ax::Point{100, 100}, .size = ax::Size{800, 500}});
  // Web content is not entered: its field is not listed.
  const ax::Element web_field = ax::testing::add_element(kApp, field(150, 200, 100, 20));
  const ax::Element web = ax::testing::add_element(kApp, {.role = "AXWebArea",
                                                          .position = ax::Point{100, 120},
                                                          .size = ax::Size{800, 400},
                                                          .children = std::vector{web_field}});
  // A chain of unnamed groups: recorded down to depth 16, never below.
  std::vector<ax::Element> chain;
  for (int depth = 17; depth >= 1; --depth) {
    ax::testing::ElementScript s{.children = chain.empty() ? std::vector<ax::Element>{} : std::vector{chain.back()}};
    if (depth >= 15) s = field(10.0 * depth, 10, 5, 5);  // depths 15, 16, 17 are fields
    if (!chain.empty()) s.children = std::vector{chain.back()};
    chain.push_back(ax::testing::add_element(kApp, s));
  }
  ax::testing::set_window_children(win, {subject, scroll, web, chain.back()});

  const TextFocus got = poller_.look();
  EXPECT_TRUE(got.active);
  const std::vector<Rect> want_rects{frac(120, 60, 300, 20), frac(150, 10, 5, 5), frac(160, 10, 5, 5),
                                     frac(120, 60, 300, 20)};
  EXPECT_EQ(got.rects, want_rects);
  const std::vector<Rect> want_scroll{frac(100, 100, 800, 500), frac(100, 120, 800, 400)};
  EXPECT_EQ(got.scroll, want_scroll);  // found by the walk: no browser fallback

  // At most 400 elements: the window and 399 of its 500 fields.
  std::vector<ax::Element> many;
  many.reserve(500);
  for (int i = 0; i < 500; ++i) many.push_back(ax::testing::add_element(kApp, field(i, 0, 1, 1)));
  ax::testing::set_window_children(win, many);
  std::vector<Rect> editable;
  std::vector<Rect> scrolls;
  int budget = kWalkBudget;
  walk(ax::Element{kApp, win}, 0, budget, editable, scrolls);
  EXPECT_EQ(editable.size(), 399U);
  EXPECT_EQ(budget, 0);
}

TEST_F(TextFocusTest, TheMainWindowIsWalkedWhenNoWindowIsFocused) {
  const cg::WindowId win = cg::testing::add_window({.owner_pid = kApp, .owner_name = "Notes"});
  ax::testing::script_application(kApp, {.main_window = win});
  ax::testing::set_focused_application(kApp);
  ax::testing::set_window_children(win, {ax::testing::add_element(kApp, field(0, 0, 10, 10))});
  EXPECT_EQ(poller_.look().rects.size(), 1U);
}

TEST_F(TextFocusTest, WithoutAccessibilityOnlyTheBrowserFallbackRemains) {
  const cg::WindowId win = front_window("Google Chrome");
  focus(field(200, 150, 400, 20), win);
  ax::testing::set_window_children(win, {ax::testing::add_element(kApp, field(0, 0, 10, 10))});
  cg::testing::set_accessibility_trusted(false);
  const TextFocus got = poller_.look();
  EXPECT_FALSE(got.active);
  EXPECT_TRUE(got.rects.empty());
  EXPECT_FALSE(got.focused.has_value());
  EXPECT_FALSE(got.window.has_value());
  EXPECT_EQ(got.scroll.size(), 1U);
}

TEST_F(TextFocusTest, ADisplayWithoutSizeGivesEmptyListsAndTheChosenDisplayIsUsed) {
  cg::testing::add_display({.id = 2, .bounds = {1000, 0, 0, 0}});
  cg::testing::add_display({.id = 3, .bounds = {1000, 0, 500, 400}});
  const cg::WindowId win = front_window("TextEdit");
  focus(field(1100, 100, 100, 40), win);

  Poller zero(2);
  TextFocus got = zero.look();
  EXPECT_TRUE(got.active);
  EXPECT_TRUE(got.rects.empty());
  EXPECT_FALSE(got.focused.has_value());

  Poller captured(3);
  got = captured.look();
  ASSERT_TRUE(got.focused.has_value());
  EXPECT_EQ(*got.focused, (Rect{0.2F, 0.25F, 0.2F, 0.1F}));
}

TEST_F(TextFocusTest, PublishedOnlyOnChangeAndLoggedOnlyWhenTheCountsChange) {
  auto [tx, rx] = platform::runtime::watch::channel<TextFocus>(TextFocus{});
  (void)rx.borrow_and_update();
  const cg::WindowId win = front_window("TextEdit");
  const ax::Element e = focus(field(200, 150, 400, 20), win);

  poller_.iterate(tx);
  ASSERT_TRUE(*rx.has_changed());
  EXPECT_TRUE(rx.borrow_and_update()->active);
  EXPECT_EQ(log_->count("ax-textfocus editable=true fields=1 scroll_areas=0 walk_us="), 1U);

  poller_.iterate(tx);  // nothing moved
  EXPECT_FALSE(*rx.has_changed());

  // The field moves: published, but the counts are the same, so no log line.
  auto moved = field(200, 180, 400, 20);
  moved.window = win;
  ax::testing::script_element(e, moved);
  poller_.iterate(tx);
  ASSERT_TRUE(*rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update()->focused, frac(200, 180, 400, 20));
  EXPECT_EQ(log_->count("ax-textfocus"), 1U);

  ax::testing::set_focused_element(std::nullopt);
  poller_.iterate(tx);
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_EQ(log_->count("ax-textfocus editable=false fields=0 scroll_areas=0"), 1U);
}

TEST(TextFocusWatchStart, OnePollerForAllSubscribersAndTheInitialValueWithoutOne) {
  int starts = 0;
  std::function<void()> body;
  auto watch = TextFocusWatch::create([] { return std::optional<std::uint32_t>(); },
                                      [&](std::function<void()> b) {
                                        ++starts;
                                        body = std::move(b);
                                        return false;
                                      });
  auto a = watch->subscribe();
  auto b = watch->subscribe();
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(a.same_channel(b));
  EXPECT_FALSE(a.borrow()->active);
  EXPECT_TRUE(a.borrow()->rects.empty());
  EXPECT_FALSE(a.borrow()->window.has_value());
  const auto open = a.has_changed();
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(*open);
}

}  // namespace
}  // namespace tavric_host::text_focus
