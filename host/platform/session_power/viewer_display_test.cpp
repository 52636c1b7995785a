// The display-wake hold shared by viewer sessions, over the fake power tool
// and the window-server stand-in: one run for any number of sessions, ended with the
// last; a tool that cannot start leaves sessions without a hold, and the
// next session tries again.
#include "host/platform/session_power/viewer_display.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::session_power {
namespace {

namespace caffeinate = platform::mac::caffeinate;
namespace cg = platform::mac::coregraphics;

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

}  // namespace
}  // namespace tavric_host::session_power
