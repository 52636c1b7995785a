/*
 * Exercises the `Display` connection against a private 640x480 X server, checking what it
 * captures, reports and injects. A fixture starts a fresh server for each of its tests and opens
 * the `Display` under test on it. Most tests then bring in a second X connection, `TestClient`,
 * which draws, owns windows and receives input, so that what one connection does is observed from
 * the other. The X server orders requests only within a connection, which is why some steps make a
 * round trip on `display_` before the other side is asked. The last test needs no server and
 * covers names that cannot be opened.
 */
#include "platform/x11/display.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/x11/private_server.h"
#include "platform/x11/test_client.h"
#include "tests/support/command.h"

namespace platform::x11 {
namespace {

// Fields stand in the byte order of a captured pixel in memory, so the colour 0x3366cc is written
// {0xcc, 0x66, 0x33, 0xff}.
struct Bgra {
  std::uint8_t b, g, r, a;
};

// Every pixel of `bgra` within ±4 per channel of `want`; the first one off
// is named.
::testing::AssertionResult all_near(const std::vector<std::uint8_t>& bgra, std::uint32_t width, Bgra want) {
  // The bound `i + 3` keeps the read of the alpha byte inside the buffer. An empty buffer yields
  // success, so the size has to be settled by whoever fills it.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    // The bytes are promoted to int before subtracting, so 0x00 against 0x04 gives -4 and not a
    // wrapped 252.
    const int db = bgra[i] - want.b, dg = bgra[i + 1] - want.g, dr = bgra[i + 2] - want.r;
    // Alpha gets no tolerance: it must be exactly 0xff, so a zero-filled pixel that was never
    // written fails even when black is wanted.
    if (std::abs(db) > 4 || std::abs(dg) > 4 || std::abs(dr) > 4 || bgra[i + 3] != 0xff)
      return ::testing::AssertionFailure()
             << "pixel (" << (i / 4) % width << ", " << (i / 4) / width << ") is B" << int{bgra[i]} << " G"
             << int{bgra[i + 1]} << " R" << int{bgra[i + 2]} << " A" << int{bgra[i + 3]};
  }
  return ::testing::AssertionSuccess();
}

// SetUp runs anew for each test, so killing the server, changing its keymap or painting its root
// does not carry over to the next one.
class X11Display : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateServer::start({.width = 640, .height = 480});
    if (!started) {
      // Only a missing Xvfb skips the test. If the tool is there and the server still did not
      // start, that is a failure, so a broken start cannot hide behind a skip.
      if (!test_support::tool_available("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (the xvfb package, scripts/packages.txt): " << started.error();
      FAIL() << started.error();
    }
    server_ = std::move(*started);
    auto opened = Display::open(server_->display());
    ASSERT_TRUE(opened) << opened.error();
    display_ = std::move(*opened);
  }

  // Returns tightly packed rows, `width * 4` bytes apart, which is the layout `all_near` uses to
  // name a pixel. A failed capture is recorded with EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value; the test goes on with the buffer.
  std::vector<std::uint8_t> grab(std::uint32_t window, Rect area) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(area.width) * area.height * 4, 0);
    auto got = display_->capture(window, area, out.data(), std::size_t{area.width} * 4);
    EXPECT_TRUE(got) << got.error();
    return out;
  }

  // Members are destroyed in reverse order, so `display_` goes before the server it is connected
  // to. Keep `server_` declared first.
  std::unique_ptr<PrivateServer> server_;
  std::unique_ptr<Display> display_;
};

TEST_F(X11Display, RootSizeAndMonitorsAreTheServersScreen) {
  auto size = display_->root_size();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (Size{640, 480}));
  auto monitors = display_->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1U);
  EXPECT_EQ(monitors->front().bounds, (Rect{0, 0, 640, 480}));
  EXPECT_TRUE(monitors->front().primary);
}

TEST_F(X11Display, SolidRootIsCapturedInItsColour) {
  struct Case {
    const char* colour;
    Bgra want;
  };
  const Case cases[] = {
      {"#3366cc", {0xcc, 0x66, 0x33, 0xff}},
      {"#ff0000", {0x00, 0x00, 0xff, 0xff}},
      {"#0a141e", {0x1e, 0x14, 0x0a, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    auto r = test_support::run_command({"xsetroot", "-display", server_->display(), "-solid", c.colour});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Window 0 stands for the root in `capture`.
    EXPECT_TRUE(all_near(grab(0, {0, 0, 640, 480}), 640, c.want));
    // A part of the root, into rows wider than the part.
    std::vector<std::uint8_t> part(std::size_t{200} * 30 * 4, 0);
    // The area ends exactly at the screen's corner (600 + 40 = 640, 450 + 30 = 480). Its rows hold
    // 40 * 4 = 160 bytes but start 200 * 4 = 800 bytes apart.
    ASSERT_TRUE(display_->capture(0, {600, 450, 40, 30}, part.data(), std::size_t{200} * 4));
    for (std::uint32_t y = 0; y < 30; ++y) {
      const auto at = static_cast<std::ptrdiff_t>(y) * 800;
      const std::vector<std::uint8_t> row(part.begin() + at, part.begin() + at + 160);
      ASSERT_TRUE(all_near(row, 40, c.want)) << "row " << y;
      // Byte 163 of a row is the alpha of the first pixel right of the area. The buffer began as
      // zeros, so an opaque pixel copied there would show as 0xff.
      EXPECT_EQ(part[y * 800 + 160 + 3], 0) << "wrote past the area on row " << y;
    }
  }
}

TEST_F(X11Display, DrawingShowsInTheDamageAndThePicture) {
  ASSERT_TRUE(display_->take_damage());  // whatever happened at start
  TestClient painter(server_->display());
  const Rect drawn{100, 50, 80, 40};
  painter.fill_root(drawn, 0x00ff00);
  auto damage = display_->take_damage();
  ASSERT_TRUE(damage) << damage.error();
  ASSERT_FALSE(damage->empty());
  // Together the reports cover the rectangle and stay near it.
  std::int32_t x0 = 640, y0 = 480, x1 = 0, y1 = 0;
  // The box starts inside out (640, 480 to 0, 0), so the first report sets all four edges. Reports
  // of x 100 to 140 and 140 to 180 would join to 100 to 180, a width of 80. The server may split
  // one drawing, so the count of reports is not checked.
  for (const Rect& r : *damage) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max<std::int32_t>(x1, r.x + static_cast<std::int32_t>(r.width));
    y1 = std::max<std::int32_t>(y1, r.y + static_cast<std::int32_t>(r.height));
  }
  EXPECT_EQ((Rect{x0, y0, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}), drawn);
  EXPECT_TRUE(all_near(grab(0, drawn), drawn.width, {0x00, 0xff, 0x00, 0xff}));
  auto again = display_->take_damage();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << "the same drawing was reported twice";

  // Off the edge: reported clipped to the root.
  painter.fill_root({600, 460, 100, 100}, 0xff00ff);
  damage = display_->take_damage();
  ASSERT_TRUE(damage);
  // Unclipped, the fill would reach 600 + 100 = 700 across and 460 + 100 = 560 down.
  for (const Rect& r : *damage) {
    EXPECT_LE(r.x + static_cast<std::int32_t>(r.width), 640);
    EXPECT_LE(r.y + static_cast<std::int32_t>(r.height), 480);
  }
}

// The watch a capture sleeps in: the connection's socket turns readable
// when another client draws, and the reports that reached us are taken
// without a round trip, once each.
TEST_F(X11Display, DrawingWakesTheSocketAndItsReportsComeWithoutARoundTrip) {
  ASSERT_TRUE(display_->take_reported_damage());  // starts the watch
  const int fd = display_->connection_fd();
  ASSERT_GE(fd, 0);
  TestClient painter(server_->display());
  const Rect drawn{200, 100, 30, 20};
  painter.fill_root(drawn, 0xff0000);
  std::vector<Rect> got;
  // A wake-up need not carry a report, so the loop goes on until one arrives, for at most 50 waits
  // of 100 ms, about five seconds. Reports are also asked for after a wait that timed out.
  for (int waits = 0; got.empty() && waits < 50; ++waits) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) < 0) break;
    auto reported = display_->take_reported_damage();
    ASSERT_TRUE(reported) << reported.error();
    got.insert(got.end(), reported->begin(), reported->end());
  }
  ASSERT_FALSE(got.empty()) << "no report reached the watcher";
  // The loop stops at the first batch that holds anything, which may be only part of the drawing,
  // so each report is checked to lie within it and not to equal it.
  for (const Rect& r : got) {
    EXPECT_GE(r.x, drawn.x);
    EXPECT_GE(r.y, drawn.y);
    EXPECT_LE(r.x + static_cast<std::int32_t>(r.width), drawn.x + static_cast<std::int32_t>(drawn.width));
    EXPECT_LE(r.y + static_cast<std::int32_t>(r.height), drawn.y + static_cast<std::int32_t>(drawn.height));
  }
  auto settled = display_->take_damage();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->empty()) << "a report taken without the round trip came again with it";

  // The failing call comes before the descriptor is checked: -1 is expected once the loss has been
  // met, so a caller does not go on polling a dead socket.
  server_->kill();
  EXPECT_FALSE(display_->take_reported_damage()) << "a lost server is an error, not a still screen";
  EXPECT_EQ(display_->connection_fd(), -1);
}

TEST_F(X11Display, ClientWindowsComeFromTheManagersList) {
  TestClient painter(server_->display());
  EXPECT_TRUE(display_->client_windows()->empty()) << "no manager, no list";
  const auto back = painter.window({10, 20, 100, 80}, 0x0000ff);
  const auto front = painter.window({50, 60, 120, 90}, 0xffff00);
  // Created but not mapped below, so it is listed yet must come back as not viewable.
  const auto hidden = painter.window({0, 0, 30, 30}, 0xffffff);
  painter.set_text(back, "_NET_WM_NAME", "UTF8_STRING", "Réglages");
  painter.set_text(front, "WM_NAME", "STRING", "xterm");
  // The length is given because the value holds NULs: "xterm" and "XTerm" with their terminators
  // make 6 + 6 = 12 bytes. Built from the literal alone, the string would end after the first
  // name. The second name is the one expected as `class_name`.
  painter.set_text(front, "WM_CLASS", "STRING", std::string("xterm\0XTerm\0", 12));
  painter.set_cards(front, "_NET_WM_PID", "CARDINAL", {4242});
  painter.map(back);
  painter.map(front);
  // Bottom to top, as a manager publishes the stacking order.
  painter.set_cards(painter.root(), "_NET_CLIENT_LIST_STACKING", "WINDOW", {back, front, hidden});

  auto windows = display_->client_windows();
  ASSERT_TRUE(windows) << windows.error();
  // The result runs top to bottom, the reverse of the published property: {back, front, hidden}
  // comes back as hidden, front, back.
  ASSERT_EQ(windows->size(), 3U);
  const auto& f = (*windows)[1];
  EXPECT_EQ((*windows)[0].id, hidden);
  EXPECT_FALSE((*windows)[0].viewable);
  EXPECT_EQ(f.id, front);
  // `front` has only WM_NAME and `back` only _NET_WM_NAME, so the two titles cover both sources.
  EXPECT_EQ(f.title, "xterm");
  EXPECT_EQ(f.class_name, "XTerm");
  EXPECT_EQ(f.pid, 4242);
  EXPECT_EQ(f.frame, (Rect{50, 60, 120, 90}));
  EXPECT_TRUE(f.viewable);
  const auto& b = (*windows)[2];
  EXPECT_EQ(b.id, back);
  EXPECT_EQ(b.title, "Réglages");
  // `back` was given neither a pid nor a class: a missing property reads as 0 or an empty string,
  // and the window stays in the list.
  EXPECT_EQ(b.pid, 0);
  EXPECT_TRUE(b.class_name.empty());

  // A window alone, in its own coordinates.
  EXPECT_TRUE(all_near(grab(front, {0, 0, 120, 90}), 120, {0x00, 0xff, 0xff, 0xff}));
}

TEST_F(X11Display, EvdevKeysAreEightAboveInTheServersKeymap) {
  // What the host sends (evdev key codes) names these keys once moved up by
  // eight: the letters and digits, the named keys and the modifiers.
  struct Case {
    std::uint32_t evdev;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {30, 'a'},    {16, 'q'},    {2, '1'},     {12, '-'},     {57, ' '},     {28, 0xff0d},   // Return
      {14, 0xff08}, {1, 0xff1b},  {15, 0xff09}, {103, 0xff52}, {105, 0xff51}, {111, 0xffff},  // Delete
      {42, 0xffe1}, {29, 0xffe3}, {56, 0xffe9}, {125, 0xffeb}, {59, 0xffbe},  {43, '\\'},
  };
  TestClient keys(server_->display());
  for (const auto& c : cases) {
    // For example, evdev 30 becomes keycode 38, whose first keysym is 'a'. The first entry is the
    // unshifted one, hence lower case letters and '1' in the table.
    const auto syms = keys.keysyms(static_cast<std::uint8_t>(c.evdev + kEvdevToXKeycode));
    ASSERT_FALSE(syms.empty()) << "evdev " << c.evdev;
    EXPECT_EQ(syms.front(), c.keysym) << "evdev " << c.evdev;
  }
}

// The window's corner is at (100, 50) and the pointer goes to (150, 80), so events must carry the
// window's own coordinates (50, 30).
TEST_F(X11Display, XTestInputReachesTheWindowUnderThePointer) {
  TestClient app(server_->display());
  const auto w = app.window({100, 50, 200, 100}, 0xffffff);
  app.map(w);
  app.listen(w);
  ASSERT_TRUE(display_->fake_motion(150, 80));
  ASSERT_TRUE(display_->root_size());  // a round trip: the server has done the move
  EXPECT_EQ(app.pointer(), (std::pair<std::int16_t, std::int16_t>{150, 80}));
  // X has no wheel events: a wheel step is a press and release of a button, so it is checked like
  // the others.
  for (const std::uint8_t button : {kButtonLeft, kButtonRight, kWheelDown}) {
    ASSERT_TRUE(display_->fake_button(button, true));
    ASSERT_TRUE(display_->fake_button(button, false));
    EXPECT_EQ(app.next_input(), (InputEvent{InputEvent::Kind::button_press, button, 50, 30}));
    EXPECT_EQ(app.next_input(), (InputEvent{InputEvent::Kind::button_release, button, 50, 30}));
  }
  ASSERT_TRUE(display_->fake_key(30 + kEvdevToXKeycode, true));
  ASSERT_TRUE(display_->fake_key(30 + kEvdevToXKeycode, false));
  auto press = app.next_input();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->kind, InputEvent::Kind::key_press);
  EXPECT_EQ(press->detail, 38);
  auto release = app.next_input();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->kind, InputEvent::Kind::key_release);
  // Off the screen: held at its edge.
  ASSERT_TRUE(display_->fake_motion(5000, -20));
  ASSERT_TRUE(display_->root_size());  // a round trip: the server has done the move
  // The screen's last column is 640 - 1 = 639, so x 5000 stops there and y -20 stops at 0.
  EXPECT_EQ(app.pointer(), (std::pair<std::int16_t, std::int16_t>{639, 0}));
}

// Injected keys repeat only as the viewer sends them again: a server repeating a key whose release came late
// would type it a dozen times.
TEST_F(X11Display, TheServerRepeatsNoHeldKeyOfItsOwn) {
  TestClient app(server_->display());
  // Checked first, so that the false expected below is an answer from a live connection.
  ASSERT_TRUE(app.connected());
  EXPECT_FALSE(app.auto_repeat());
}

TEST_F(X11Display, CharactersWithoutAKeyAreTypedOnSpareKeycodes) {
  TestClient app(server_->display());
  const auto w = app.window({100, 50, 200, 100}, 0xffffff);
  app.map(w);
  app.listen(w);
  ASSERT_TRUE(display_->fake_motion(150, 80));
  struct Case {
    char32_t c;
    std::uint32_t keysym;
  };
  // Latin-1 characters are their own keysyms (é is 0xe9). Others are 0x1000000 plus the code
  // point, so U+2713 becomes 0x1002713 and U+1F600 becomes 0x101f600.
  const Case cases[] = {{U'é', 0xe9}, {U'✓', 0x1002713}, {U'ß', 0xdf}, {U'😀', 0x101f600}};
  std::vector<std::uint8_t> used;
  for (const auto& c : cases) {
    ASSERT_TRUE(display_->fake_character(c.c));
    auto press = app.next_input();
    auto release = app.next_input();
    ASSERT_TRUE(press && release);
    EXPECT_EQ(press->kind, InputEvent::Kind::key_press);
    EXPECT_EQ(release->kind, InputEvent::Kind::key_release);
    EXPECT_EQ(release->detail, press->detail);
    // The keymap is read after the release has arrived, as a slow client would do, so the spare
    // keycode must still hold the character by then.
    const auto syms = app.keysyms(press->detail);
    ASSERT_FALSE(syms.empty());
    EXPECT_EQ(syms.front(), c.keysym) << "keycode " << int{press->detail};
    used.push_back(press->detail);
  }
  // In a row, each its own keycode: a client reading the first still finds it.
  std::sort(used.begin(), used.end());
  // `std::unique` only finds neighbours that are equal, hence the sort. It returns the end only
  // when nothing was repeated.
  EXPECT_EQ(std::unique(used.begin(), used.end()), used.end());
  // The letters keep theirs.
  EXPECT_EQ(app.keysyms(30 + kEvdevToXKeycode).front(), std::uint32_t{'a'});
}

TEST_F(X11Display, TheCursorIsTheOneUnderThePointerWithItsName) {
  TestClient app(server_->display());
  const auto w = app.window({100, 50, 200, 100}, 0xffffff);
  app.set_cursor(w, 152, "xterm");  // XC_xterm
  app.map(w);
  // (10, 10) lies outside the window, which starts at (100, 50), so this reads the root's cursor
  // as the one to compare with.
  ASSERT_TRUE(display_->fake_motion(10, 10));
  auto outside = display_->cursor();
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_NE(outside->name, "xterm");
  ASSERT_TRUE(display_->fake_motion(150, 80));
  ASSERT_TRUE(display_->root_size());  // the server has moved it (and sent the change) before we look
  auto over = display_->cursor();
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->name, "xterm");
  EXPECT_NE(over->serial, outside->serial);
  EXPECT_GT(over->width, 0U);
  EXPECT_EQ(over->argb.size(), std::size_t{over->width} * over->height);
  auto again = display_->cursor();
  ASSERT_TRUE(again);
  // With the pointer at rest the serial stays the same, so a caller can use it to tell whether the
  // image changed.
  EXPECT_EQ(again->serial, over->serial);
  ASSERT_TRUE(display_->fake_motion(10, 10));
  ASSERT_TRUE(display_->root_size());
  EXPECT_EQ(display_->cursor()->serial, outside->serial) << "the change back was missed";
}

TEST_F(X11Display, ALostServerIsAnErrorNamingTheDisplay) {
  server_->kill();
  const std::string name = server_->display();
  std::vector<std::uint8_t> buf(16, 0);
  // Generic because the calls return different result types. A call that succeeds yields a text
  // without the display's name, so the check below fails and prints it.
  const auto error_of = [](const auto& got) { return got ? std::string("(no error)") : got.error(); };
  const std::vector<std::string> errors = {
      error_of(display_->fake_key(38, true)), error_of(display_->cursor()),
      error_of(display_->take_damage()),      error_of(display_->capture(0, {0, 0, 2, 2}, buf.data(), 8)),
      error_of(display_->monitors()),         error_of(display_->client_windows())};
  for (const auto& e : errors) EXPECT_NE(e.find("X display " + name), std::string::npos) << e;
  EXPECT_TRUE(display_->lost());
  // Tests run side by side: a server started now must not come up on the
  // lost one's number, or the display this test lost answers again.
  auto next = PrivateServer::start({.width = 64, .height = 64});
  ASSERT_TRUE(next) << next.error();
  // `server_` has been killed but its object still exists here, and the new server must get
  // another number even so.
  EXPECT_NE((*next)->display(), name);
  EXPECT_FALSE(Display::open(name)) << "the lost display answers again";
}

// A plain TEST without the fixture, so it runs even where Xvfb is not installed. The names cover a
// display number with no server, a host that cannot resolve (`.invalid` is reserved for that) and
// a malformed name.
TEST(X11DisplayOpen, AMissingOrBadDisplayIsAClearErrorNamingIt) {
  for (const std::string name : {":64999", "no-such-host.invalid:0", "::not-a-name"}) {
    auto got = Display::open(name);
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error().find("X display " + name), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace platform::x11
