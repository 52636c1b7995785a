#include "host/desktop/cursor_watch/cursor_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "host/desktop/cursor_watch/siphash.h"
#include "host/desktop/cursor_watch/testing/virtual_main.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/appkit/appkit.h"

namespace tavric_host::cursor_watch {
namespace {

namespace appkit = platform::mac::appkit;
using namespace std::chrono_literals;
using Receiver = platform::runtime::watch::Receiver<Shape>;

using testing::VirtualMain;

// A watch whose "cursor-watch" thread runs its body at once on the test thread.
struct Watch {
  std::shared_ptr<VirtualMain> main = std::make_shared<VirtualMain>();
  std::shared_ptr<CursorWatch> watch = CursorWatch::create(main, testing::inline_start());
};

class CursorWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appkit::testing::reset();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    appkit::testing::reset();
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

// What a session's push writer would send since it last looked.
std::optional<Shape> published(Receiver& rx) {
  if (!rx.has_changed().value_or(false)) return std::nullopt;
  return *rx.borrow_and_update();
}

TEST(CursorImageKey, SipHash13WithAZeroKey) {
  // Python 3.11's bytes hash is this SipHash-1-3; with PYTHONHASHSEED=0 its
  // key is zero: hash(b) & (2**64 - 1).
  struct Case {
    std::string_view data;
    std::uint64_t raw;
    std::uint64_t key;  // over the length-prefixed bytes
  };
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL, 0xbeb9a6bbf61b58b4ULL},
      {"abcdefg", 0x6db12aae9070f506ULL, 0x513c7fe946689722ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL, 0xc1a21d009ceb0ef5ULL},
      {"0123456789abcdef-", 0x56d880c74b9af5bcULL, 0x12b2cfd38c65ee0cULL},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size());
    EXPECT_EQ(siphash13(bytes), c.raw) << c.data;
    EXPECT_EQ(image_key(bytes), c.key) << c.data;
  }
  EXPECT_EQ(image_key({}), 0xbd60acb658c79e45ULL);
  std::vector<std::uint8_t> counting(64);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash13(counting), 0x75e05fd5bbc870c6ULL);
  EXPECT_EQ(image_key(counting), 0x47ee413eb5b62e62ULL);
}

TEST(CursorFrame, LengthThenJson) {
  struct Case {
    Shape shape;
    std::string_view json;
  };
  const Case cases[] = {
      {1, R"({"t":"cursor","shape":1})"},
      {34, R"({"t":"cursor","shape":34})"},
      {0, R"({"t":"cursor","shape":0})"},
      {255, R"({"t":"cursor","shape":255})"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> f = frame(c.shape);
    std::vector<std::uint8_t> want{0, 0, 0, static_cast<std::uint8_t>(c.json.size())};
    want.insert(want.end(), c.json.begin(), c.json.end());
    EXPECT_EQ(f, want) << c.json;
    EXPECT_EQ(f.capacity(), f.size()) << c.json;
  }
  EXPECT_EQ(frame(34)[3], 0x19);
  EXPECT_EQ(frame(1).size(), 28U);
}

TEST_F(CursorWatchTest, IdleTicksOncePerSecondAndBuildNothing) {
  Watch w;
  (void)w.watch->subscribe();  // dropped at once: only the watch's own receiver is left
  appkit::testing::set_current_cursor("IBeamCursor");
  w.main->advance(10s);
  EXPECT_EQ(*w.watch->subscribe().borrow(), kArrow);
  EXPECT_EQ(appkit::testing::tiff_representations(), 0U);
  EXPECT_EQ(log_->count("cursor-watch: macOS classifier ready"), 0U);
  // The first tick came at once, then one a second.
  ASSERT_GE(w.main->delays.size(), 11U);
  EXPECT_EQ(w.main->delays.front(), 0ns);
  EXPECT_TRUE(std::all_of(w.main->delays.begin() + 1, w.main->delays.end(), [](auto d) { return d == kIdleTick; }));
  EXPECT_EQ(w.main->pending(), 1U);
}

TEST_F(CursorWatchTest, AListenerSeesIBeamThenArrowAndNothingWhileUnchanged) {
  Watch w;
  Receiver rx = w.watch->subscribe();
  EXPECT_EQ(*rx.borrow_and_update(), kArrow);
  appkit::testing::set_current_cursor("IBeamCursor");
  w.main->advance(0ns);  // the first tick
  EXPECT_EQ(published(rx), Shape{9});
  EXPECT_EQ(w.main->last_delay(), kActiveTick);
  EXPECT_EQ(log_->count("cursor-watch: macOS classifier ready known=18"), 1U);

  w.main->advance(600ms);  // ten ticks on the same pointer
  EXPECT_EQ(published(rx), std::nullopt);

  appkit::testing::set_current_cursor("arrowCursor");
  w.main->advance(59ms);
  EXPECT_EQ(published(rx), std::nullopt);  // not yet: the next tick is 60 ms after the last
  w.main->advance(1ms);
  EXPECT_EQ(published(rx), kArrow);
  EXPECT_EQ(log_->count("cursor-watch: macOS classifier ready"), 1U);

  // The last session leaves: within one tick the watch falls back to 1 s.
  const std::size_t before = w.main->delays.size();
  { Receiver gone = std::move(rx); }
  w.main->advance(60ms);
  ASSERT_GT(w.main->delays.size(), before);
  EXPECT_EQ(w.main->last_delay(), kIdleTick);

  // A new session reads the current value at once and sees a change within
  // the second the idle tick takes, then every 60 ms.
  Receiver again = w.watch->subscribe();
  EXPECT_EQ(*again.borrow_and_update(), kArrow);
  appkit::testing::set_current_cursor("pointingHandCursor");
  w.main->advance(1s);
  EXPECT_EQ(published(again), Shape{4});
  appkit::testing::set_current_cursor("crosshairCursor");
  w.main->advance(60ms);
  EXPECT_EQ(published(again), Shape{8});
}

TEST_F(CursorWatchTest, TheTableKeepsTheFirstSelectorOfAnImageAndSkipsMissingOrRaisingOnes) {
  std::vector<std::string> selectors{"arrowCursor",
                                     "IBeamCursor",
                                     "dragLinkCursor",
                                     "resizeUpDownCursor",
                                     "_windowResizeNorthSouthCursor",
                                     "resizeLeftRightCursor",
                                     "_windowResizeEastWestCursor",
                                     "_zoomOutCursor",
                                     "_helpCursor",
                                     "_moveCursor"};
  appkit::testing::set_cursor_selectors(selectors);
  // The system draws these pairs with one image each.
  appkit::testing::set_cursor_image("dragLinkCursor", std::vector<std::uint8_t>{'a', 'r', 'r', 'o', 'w'});
  appkit::testing::set_cursor_image("arrowCursor", std::vector<std::uint8_t>{'a', 'r', 'r', 'o', 'w'});
  appkit::testing::set_cursor_image("_windowResizeNorthSouthCursor", std::vector<std::uint8_t>{'n', 's'});
  appkit::testing::set_cursor_image("resizeUpDownCursor", std::vector<std::uint8_t>{'n', 's'});
  appkit::testing::set_cursor_image("_windowResizeEastWestCursor", std::vector<std::uint8_t>{'e', 'w'});
  appkit::testing::set_cursor_image("resizeLeftRightCursor", std::vector<std::uint8_t>{'e', 'w'});
  appkit::testing::set_cursor_image("_moveCursor", std::nullopt);  // no image: skipped
  appkit::testing::set_class_cursor_raises("_helpCursor", true);
  const mac::Table table = mac::build_table();
  EXPECT_EQ(table.size(), 5U);  // arrow, I-beam, up-down, left-right, zoom-out
  EXPECT_EQ(log_->count("cursor-watch: selector raised; skipped sel=\"_helpCursor\""), 1U);

  struct Case {
    std::optional<std::string> current;
    Shape shape;
  };
  const Case cases[] = {
      {"dragLinkCursor", 1},  // the arrow's image: the arrow came first
      {"_windowResizeNorthSouthCursor", 27},
      {"_windowResizeEastWestCursor", 26},
      {"_zoomOutCursor", 34},
      {"IBeamCursor", 9},
      {"com.example.paint.brush", 1},  // an application's own pointer
      {"_moveCursor", 1},              // a cursor without image
      {std::nullopt, 1},               // no cursor at all
  };
  Watch w;
  Receiver rx = w.watch->subscribe();
  for (const Case& c : cases) {
    // From another shape each time, so each row publishes.
    appkit::testing::set_current_cursor("IBeamCursor");
    w.main->advance(60ms);
    (void)rx.borrow_and_update();
    appkit::testing::set_current_cursor(c.current);
    w.main->advance(60ms);
    EXPECT_EQ(*rx.borrow(), c.shape) << c.current.value_or("<none>");
  }
}

TEST_F(CursorWatchTest, AnUnchangedCursorIsNotEncodedAgainAndRaisingReadsPublishTheArrow) {
  Watch w;
  Receiver rx = w.watch->subscribe();
  appkit::testing::set_current_cursor("IBeamCursor");
  w.main->advance(0ns);
  EXPECT_EQ(published(rx), Shape{9});
  const std::uint64_t encoded = appkit::testing::tiff_representations();
  w.main->advance(1s);
  EXPECT_EQ(appkit::testing::tiff_representations(), encoded);  // the bitmap key matched the cache

  appkit::testing::set_current_cursor_raises(true);
  w.main->advance(60ms);
  EXPECT_EQ(published(rx), kArrow);
  appkit::testing::set_current_cursor_raises(false);
  w.main->advance(60ms);
  EXPECT_EQ(published(rx), Shape{9});
  // The cache was cleared with the failure: the I-beam was encoded again.
  EXPECT_GT(appkit::testing::tiff_representations(), encoded);
}

TEST_F(CursorWatchTest, AnEmptyTableWarnsOnceAndEverythingIsTheArrow) {
  appkit::testing::set_cursor_selectors({});
  Watch w;
  Receiver rx = w.watch->subscribe();
  appkit::testing::set_current_cursor("IBeamCursor");
  w.main->advance(1s);
  EXPECT_EQ(*rx.borrow(), kArrow);
  EXPECT_EQ(log_->count("cursor-watch: no system cursors classified; hints disabled"), 1U);
  EXPECT_EQ(log_->count("cursor-watch: macOS classifier ready"), 0U);
}

TEST_F(CursorWatchTest, AFaultInsideATickStopsTheWatchWithItsLastValue) {
  Watch w;
  Receiver rx = w.watch->subscribe();
  appkit::testing::set_current_cursor("IBeamCursor");
  w.main->advance(0ns);
  EXPECT_EQ(published(rx), Shape{9});
  appkit::testing::set_current_cursor_faults(true);
  w.main->advance(60ms);
  EXPECT_EQ(log_->count("cursor-watch tick panicked: cursor model broken — disabling cursor hints"), 1U);
  EXPECT_EQ(w.main->pending(), 0U);  // no tick is scheduled any more
  appkit::testing::set_current_cursor_faults(false);
  appkit::testing::set_current_cursor("arrowCursor");
  w.main->advance(10s);
  EXPECT_EQ(published(rx), std::nullopt);
  // A session that starts now gets the last value.
  EXPECT_EQ(*w.watch->subscribe().borrow(), Shape{9});
}

TEST_F(CursorWatchTest, AWatchWhoseThreadDidNotStartStaysAtTheArrow) {
  auto main = std::make_shared<VirtualMain>();
  auto watch = CursorWatch::create(main, [](const std::function<void()>&) { return false; });
  Receiver rx = watch->subscribe();
  appkit::testing::set_current_cursor("IBeamCursor");
  main->advance(10s);
  EXPECT_EQ(main->pending(), 0U);
  EXPECT_EQ(*rx.borrow(), kArrow);
  const auto open = rx.has_changed();  // an error once the channel closed
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(*open);
}

}  // namespace
}  // namespace tavric_host::cursor_watch
