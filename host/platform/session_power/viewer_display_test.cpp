// The display-wake hold shared by viewer sessions, over the fake power tool
// and the window-server stand-in: one run for any number of sessions, ended with the
// last; a tool that cannot start leaves sessions without a hold, and the
// next session tries again. Taken in the background, a handle comes back
// before the tool has started, and a hold whose sessions all ended by the
// time the tool starts is never left running.
#include "host/platform/session_power/viewer_display.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::session_power {
namespace {

namespace caffeinate = platform::mac::caffeinate;
namespace cg = platform::mac::coregraphics;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

class ViewerDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caffeinate::testing::reset();
    cg::testing::reset();
    cg::testing::add_display({.id = 7, .main = true, .asleep = true});
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    caffeinate::testing::reset();
    cg::testing::reset();
  }
  std::size_t wake_events() const { return log->count("Tavric display wake requested"); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  platform::mac::tools::testing::FakeTools tools;
  // The host's one set of viewer display holds.
  ViewerDisplays displays;
};

TEST_F(ViewerDisplayTest, SessionsShareOneHoldThatEndsWithTheLastAndStartsAfreshAfterwards) {
  const std::vector<std::string> display_args{"-d", "-u", "-w", std::to_string(::getpid())};
  std::optional<ViewerDisplay> first = displays.acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(caffeinate::testing::live(), std::vector<std::vector<std::string>>{display_args});
  std::optional<ViewerDisplay> second = displays.acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(caffeinate::testing::started(), 1U);
  EXPECT_EQ(wake_events(), 1U);
  EXPECT_EQ(log->count("Tavric display wake requested main_asleep=true main_online=true "
                       "display_wake_helper_started=true"),
            1U)
      << ::testing::PrintToString(log->lines());

  first.reset();
  EXPECT_EQ(caffeinate::testing::live().size(), 1U) << "the second session still holds the display";
  second.reset();
  EXPECT_TRUE(caffeinate::testing::live().empty());

  std::optional<ViewerDisplay> third = displays.acquire();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(caffeinate::testing::started(), 2U);
  EXPECT_EQ(wake_events(), 2U);
}

TEST_F(ViewerDisplayTest, AToolThatCannotStartLeavesNoHoldAndTheNextSessionTriesAgain) {
  std::optional<test_support::ScratchDir> no_tools(std::in_place, "tavric-no-tools");
  std::optional<platform::mac::tools::testing::ScopedRoot> missing(std::in_place, no_tools->path());
  EXPECT_FALSE(displays.acquire().has_value());
  EXPECT_FALSE(displays.acquire().has_value());
  EXPECT_EQ(log->count("Could not start power assertion helper error=\"No such file or directory\""), 2U)
      << ::testing::PrintToString(log->lines());
  // Without the tool there is no hold to take (as off the Mac): no warning.
  for (const auto& e : log->events()) {
    if (e.payload.starts_with("Could not start power assertion helper")) EXPECT_EQ(e.level, platform::log::Level::info);
  }
  EXPECT_EQ(log->count("Tavric display wake requested main_asleep=true main_online=true "
                       "display_wake_helper_started=false"),
            2U);

  missing.reset();
  std::optional<ViewerDisplay> held = displays.acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(caffeinate::testing::live().size(), 1U);
}

// A tool that is there but will not start is a fault on the Mac: a warning.
TEST_F(ViewerDisplayTest, AToolThatIsThereButWillNotStartIsWarnedAbout) {
  std::optional<test_support::ScratchDir> broken(std::in_place, "tavric-broken-tool");
  std::filesystem::create_directories(broken->path() / "usr" / "bin");
  std::ofstream(broken->path() / "usr" / "bin" / "caffeinate") << "not a program\n";  // not executable
  platform::mac::tools::testing::ScopedRoot root(broken->path());
  EXPECT_FALSE(displays.acquire().has_value());
  std::vector<platform::log::Level> levels;
  for (const auto& e : log->events()) {
    if (e.payload.starts_with("Could not start power assertion helper")) levels.push_back(e.level);
  }
  EXPECT_EQ(levels, std::vector<platform::log::Level>{platform::log::Level::warn})
      << ::testing::PrintToString(log->lines());
}

// Session starts that must not wait for the power tool: the handles come back
// while its start is blocked, the sessions share the one start, and the hold
// is there once the tool has started.
TEST_F(ViewerDisplayTest, InTheBackgroundAHandleComesBackWhileTheToolIsStillStarting) {
  std::promise<void> tool_may_start;
  const std::shared_future<void> gate = tool_may_start.get_future().share();
  ViewerDisplays slow(
      [gate] {
        gate.wait();
        return hold_display();
      },
      ViewerDisplays::on_blocking_pool());
  rt::Runtime runtime;
  runtime.block_on([](ViewerDisplays& slow, std::promise<void>& tool_may_start) -> rt::Task<void> {
    std::optional<ViewerDisplay> first(slow.acquire_in_background());
    std::optional<ViewerDisplay> second(slow.acquire_in_background());
    EXPECT_EQ(first->state(), SharedHold::State::starting);
    EXPECT_EQ(second->state(), SharedHold::State::starting);
    EXPECT_EQ(caffeinate::testing::started(), 0U);

    tool_may_start.set_value();
    for (int i = 0; i < 5000 && first->state() == SharedHold::State::starting; ++i) co_await rt::sleep(1ms);
    EXPECT_EQ(first->state(), SharedHold::State::held);
    EXPECT_EQ(second->state(), SharedHold::State::held);
    EXPECT_EQ(caffeinate::testing::started(), 1U) << "sessions starting together share one run";
    EXPECT_EQ(caffeinate::testing::live().size(), 1U);

    first.reset();
    EXPECT_EQ(caffeinate::testing::live().size(), 1U) << "the second session still holds the display";
    second.reset();
    EXPECT_TRUE(caffeinate::testing::live().empty());
  }(slow, tool_may_start));
}

// Where the sessions' handles go relative to the start run aside: none is
// left running, and a start that failed is tried again by the next session.
TEST_F(ViewerDisplayTest, ABackgroundHoldEndsWithItsSessionsWhenEverTheyEnd) {
  struct Case {
    const char* name;
    // Dropped before the queued start runs / from inside the start, just
    // after the tool started.
    bool end_before_start;
    std::size_t runs_started;
  };
  const std::vector<Case> cases{
      {"the sessions ended before the tool started", true, 0},
      {"the sessions ended while the tool started", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caffeinate::testing::reset();
    std::vector<std::move_only_function<void()>> queued;
    std::optional<ViewerDisplay> first;
    std::optional<ViewerDisplay> second;
    ViewerDisplays aside(
        [&] {
          std::optional<Assertion> made = hold_display();
          first.reset();
          second.reset();
          return made;
        },
        [&](std::move_only_function<void()> job) { queued.push_back(std::move(job)); });
    first.emplace(aside.acquire_in_background());
    second.emplace(aside.acquire_in_background());
    ASSERT_EQ(queued.size(), 1U) << "one start for the sessions starting together";
    if (c.end_before_start) {
      first.reset();
      second.reset();
    }
    queued.front()();
    EXPECT_EQ(caffeinate::testing::started(), c.runs_started);
    EXPECT_TRUE(caffeinate::testing::live().empty()) << "no run outlives the sessions";
  }
}

TEST_F(ViewerDisplayTest, ABackgroundStartThatFailedIsTriedAgainByTheNextSession) {
  std::vector<std::move_only_function<void()>> queued;
  ViewerDisplays aside(hold_display, [&](std::move_only_function<void()> job) { queued.push_back(std::move(job)); });
  std::optional<test_support::ScratchDir> no_tools(std::in_place, "tavric-no-tools");
  std::optional<platform::mac::tools::testing::ScopedRoot> missing(std::in_place, no_tools->path());
  const ViewerDisplay unheld = aside.acquire_in_background();
  ASSERT_EQ(queued.size(), 1U);
  queued.back()();
  EXPECT_EQ(unheld.state(), SharedHold::State::failed) << "the session goes on without a hold";

  missing.reset();
  const ViewerDisplay held = aside.acquire_in_background();
  ASSERT_EQ(queued.size(), 2U) << "the failed hold is not shared: a new start";
  queued.back()();
  EXPECT_EQ(held.state(), SharedHold::State::held);
  EXPECT_EQ(caffeinate::testing::live().size(), 1U);
  EXPECT_EQ(unheld.state(), SharedHold::State::failed);
}

}  // namespace
}  // namespace tavric_host::session_power
