// Posted events on a real X display: a private Xvfb per test, selected with
// TAVRIC_X11_DISPLAY as the host would be, and a window of another client
// that reads what arrives.
#include "platform/mac/coregraphics/x_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/env/env.h"
#include "platform/mac/coregraphics/event.h"
#include "platform/mac/coregraphics/x_desktop.h"
#include "platform/x11/private_server.h"
#include "platform/x11/test_client.h"
#include "tests/support/command.h"

namespace platform::mac::coregraphics {
namespace {

using x11::InputEvent;
using Kind = InputEvent::Kind;

class XInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = x11::PrivateServer::start({.width = 640, .height = 480});
    if (!started) {
      if (!test_support::tool_available("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (the xvfb package, scripts/packages.txt): " << started.error();
      FAIL() << started.error();
    }
    server_ = std::move(*started);
    selected_.emplace("TAVRIC_X11_DISPLAY", server_->display());
    app_.emplace(server_->display());
    window_ = app_->window({100, 50, 200, 100}, 0xffffff);
    app_->map(window_);
    app_->listen(window_);
    testing::reset_events();
    source_ = event_source_create_hid_system_state();
    ASSERT_TRUE(source_);
  }

  // The server has done everything posted so far.
  void settle() {
    auto conn = x_desktop::connection();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE((*conn)->root_size());
  }

  void mouse(EventType type, Point at, std::uint32_t button = 0) {
    auto e = event_create_mouse_event(*source_, type, at, button);
    ASSERT_TRUE(e);
    event_post_hid(*e);
  }

  void key(std::uint16_t code, bool down, const std::u16string& text = {}) {
    auto e = event_create_keyboard_event(*source_, code, down);
    ASSERT_TRUE(e);
    if (!text.empty()) event_keyboard_set_unicode_string(*e, text);
    event_post_hid(*e);
  }

  // Every input event the window received, until none comes for a moment.
  std::vector<InputEvent> received() {
    settle();
    std::vector<InputEvent> out;
    while (auto e = app_->next_input(std::chrono::milliseconds(200))) out.push_back(*e);
    return out;
  }

  std::unique_ptr<x11::PrivateServer> server_;
  std::optional<env::ScopedVar> selected_;
  std::optional<x11::TestClient> app_;
  std::uint32_t window_ = 0;
  std::optional<EventSource> source_;
};

TEST_F(XInput, ThePointerAndItsButtonsLandWhereTheEventsSay) {
  mouse(EventType::MouseMoved, {150.4, 79.6});
  settle();
  EXPECT_EQ(app_->pointer(), (std::pair<std::int16_t, std::int16_t>{150, 80}));
  mouse(EventType::LeftMouseDown, {160, 90});
  mouse(EventType::LeftMouseDragged, {170, 95});
  mouse(EventType::LeftMouseUp, {170, 95});
  mouse(EventType::RightMouseDown, {120, 60}, 1);
  mouse(EventType::RightMouseUp, {120, 60}, 1);
  mouse(EventType::OtherMouseDown, {120, 60}, 2);
  mouse(EventType::OtherMouseUp, {120, 60}, 2);
  mouse(EventType::OtherMouseDown, {120, 60}, 3);  // the first side button
  mouse(EventType::OtherMouseUp, {120, 60}, 3);
  const std::vector<InputEvent> want = {
      {Kind::button_press, 1, 60, 40},   {Kind::button_release, 1, 70, 45}, {Kind::button_press, 3, 20, 10},
      {Kind::button_release, 3, 20, 10}, {Kind::button_press, 2, 20, 10},   {Kind::button_release, 2, 20, 10},
      {Kind::button_press, 8, 20, 10},   {Kind::button_release, 8, 20, 10},
  };
  EXPECT_EQ(received(), want);
  EXPECT_EQ(testing::posted().size(), 10U) << "every event is still recorded";
}

TEST_F(XInput, TheWheelTurnsByWholeClicksAtTheScrollsPosition) {
  mouse(EventType::MouseMoved, {150, 80});
  auto turn = [&](std::int32_t vertical, std::int32_t horizontal, std::optional<Point> at) {
    auto e = event_create_scroll_wheel_event(*source_, 2, vertical, horizontal);
    ASSERT_TRUE(e);
    if (at) event_set_location(*e, *at);
    event_post_hid(*e);
  };
  turn(2 * x_input::kPixelsPerClick, 0, std::nullopt);  // two clicks up where the pointer is
  turn(-30, 0, Point{110, 55});                         // not yet a click, but the pointer moves
  turn(-30, 0, std::nullopt);                           // with the rest, one click down
  turn(0, -x_input::kPixelsPerClick, std::nullopt);     // one right
  std::vector<InputEvent> want;
  for (auto [button, x, y] : {std::tuple{4, 50, 30}, {4, 50, 30}, {5, 10, 5}, {7, 10, 5}}) {
    want.push_back({Kind::button_press, static_cast<std::uint8_t>(button), static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y)});
    want.push_back({Kind::button_release, static_cast<std::uint8_t>(button), static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y)});
  }
  EXPECT_EQ(received(), want);
}

TEST_F(XInput, KeysArriveByTheirXKeycodesAndStringsAreTyped) {
  mouse(EventType::MouseMoved, {150, 80});
  key(55, true);  // Command: the Super key
  key(0, true);   // A
  key(0, false);
  key(55, false);
  key(36, true);  // Return
  key(36, false);
  key(126, true);  // Up: evdev 103
  key(126, false);
  key(63, true);  // Fn: the host never sends it, nothing arrives
  key(0, true, u"A-b");
  key(0, false, u"A-b");
  const auto press = [](std::uint8_t k) { return InputEvent{Kind::key_press, k, 50, 30}; };
  const auto release = [](std::uint8_t k) { return InputEvent{Kind::key_release, k, 50, 30}; };
  // Super_L 133, A 38, Return 36, Up 111, Shift_L 50, minus 20, B 56.
  const std::vector<InputEvent> want = {
      press(133), press(38), release(38), release(133), press(36), release(36), press(111), release(111),
      press(50),  press(38), release(38), release(50),  press(20), release(20), press(56),  release(56),
  };
  EXPECT_EQ(received(), want);

  // Beyond the US keys: each character on a keycode given its keysym; a lone
  // surrogate is no character.
  key(0, true, u"é😀\xd800");
  const auto got = received();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(app_->keysyms(got[0].detail).front(), 0xe9U);
  EXPECT_EQ(app_->keysyms(got[2].detail).front(), 0x101f600U);
  EXPECT_EQ(got[1], release(got[0].detail));
  EXPECT_EQ(got[3], release(got[2].detail));
}

TEST(XInputKeys, VirtualKeysGoBackToTheirEvdevCodes) {
  struct Case {
    std::uint16_t virtual_key;
    std::optional<std::uint16_t> evdev;
  };
  const Case cases[] = {
      {0, 30},  {36, 28}, {53, 1},   {50, 41},  {42, 43},           {126, 103},          {117, 111},          {56, 42},
      {59, 29}, {58, 56}, {55, 125}, {54, 126}, {63, std::nullopt}, {127, std::nullopt}, {500, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(x_input::evdev_of(c.virtual_key), c.evdev) << c.virtual_key;
  EXPECT_EQ(x_input::typed_key(u'~')->evdev, 41);
  EXPECT_TRUE(x_input::typed_key(u'~')->shift);
  EXPECT_FALSE(x_input::typed_key(u'é')) << "typed on a spare keycode instead";
}

TEST_F(XInput, AServerThatComesBackGetsTheNextEvent) {
  mouse(EventType::MouseMoved, {10, 10});
  settle();
  app_.reset();
  server_->kill();
  // A new server, on the same number when it is free again, as a restarted
  // desktop would be: the first event after it is not lost to the old
  // connection.
  auto again = x11::PrivateServer::start({.width = 640, .height = 480});
  ASSERT_TRUE(again) << again.error();
  server_ = std::move(*again);
  selected_.emplace("TAVRIC_X11_DISPLAY", server_->display());
  x11::TestClient other(server_->display());
  mouse(EventType::MouseMoved, {30, 40});
  settle();
  EXPECT_EQ(other.pointer(), (std::pair<std::int16_t, std::int16_t>{30, 40}));

  server_->kill();
  mouse(EventType::MouseMoved, {20, 20});  // nowhere to go: dropped, not a crash
  EXPECT_EQ(testing::posted().size(), 3U);
}

}  // namespace
}  // namespace platform::mac::coregraphics
