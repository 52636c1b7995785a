// Host commands over the scripted window server: Space switching within the
// first display's list and never past its ends, Spaces without ids left out,
// show desktop through the Dock, Mission Control through the tool fake, and
// the one-time warnings of a release that lacks the private functions.
#include "host/desktop/mac_nav/mac_nav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/skylight/skylight.h"
#include "platform/mac/tools/testing/fake_tools.h"

namespace tavric_host::mac_nav {
namespace {

namespace sky = platform::mac::skylight;

sky::SpaceDict space(std::int64_t id) { return {{"id64", id}}; }

class MacNavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sky::testing::reset();
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    sky::testing::reset();
  }
  // One display "D1" with Spaces 11, 12, 13, the current one given.
  static void three_spaces(std::int64_t current) {
    sky::testing::set_displays(sky::DisplaySpaces{
        {.display_identifier = "D1", .spaces = {space(11), space(12), space(13)}, .current_space = space(current)}});
  }
  std::string lines() const { return ::testing::PrintToString(log->lines()); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  priv::Private lookups;
};

TEST_F(MacNavTest, SpaceStepsMoveWithinTheListAndStopAtEitherEnd) {
  struct Case {
    std::int64_t current;
    const char* cmd;
    std::vector<sky::testing::SpaceSwitch> switched;
    const char* outcome;
  };
  const std::vector<Case> cases{
      {12, "space_right", {{"D1", 13}}, "mac_nav: switch space delta=1 idx=13"},
      {12, "space_left", {{"D1", 11}}, "mac_nav: switch space delta=-1 idx=11"},
      {13, "space_right", {}, "mac_nav: no adjacent space delta=1 target=2"},
      {11, "space_left", {}, "mac_nav: no adjacent space delta=-1 target=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " from " + std::to_string(c.current));
    sky::testing::reset();
    three_spaces(c.current);
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
    run(lookups, c.cmd);
    EXPECT_EQ(sky::testing::switches(), c.switched);
    EXPECT_EQ(log->count("mac_nav: spaces snapshot dcount=1 have_display_id=true n_spaces=3 current_id=" +
                         std::to_string(c.current) + " ids=\"[11, 12, 13]\""),
              1U)
        << lines();
    EXPECT_EQ(log->count(c.outcome), 1U) << lines();
  }
}

TEST_F(MacNavTest, SpacesWithoutIdsTakeNoPositionAndTheOtherKeyIsRead) {
  sky::testing::set_displays(sky::DisplaySpaces{
      {.display_identifier = "D1",
       .spaces = {space(11), sky::SpaceDict{{"id64", std::string("x")}}, sky::SpaceDict{{"ManagedSpaceID", 14}}},
       .current_space = sky::SpaceDict{{"id64", 2.5}, {"ManagedSpaceID", 11}}},
      {.display_identifier = "D2", .spaces = {space(99)}, .current_space = space(99)}});
  run(lookups, "space_right");
  EXPECT_EQ(sky::testing::switches(), (std::vector<sky::testing::SpaceSwitch>{{"D1", 14}}));
  EXPECT_EQ(log->count("mac_nav: spaces snapshot dcount=2 have_display_id=true n_spaces=2 current_id=11"), 1U)
      << lines();
}

TEST_F(MacNavTest, ACurrentSpaceOutsideTheListOrNoDisplaysSwitchesNothing) {
  three_spaces(77);
  run(lookups, "space_right");
  EXPECT_EQ(log->count("mac_nav: current space not in list current_id=77"), 1U) << lines();

  sky::testing::set_displays(sky::DisplaySpaces{});
  run(lookups, "space_left");
  EXPECT_EQ(log->count("mac_nav: no managed displays"), 1U) << lines();

  sky::testing::set_displays(std::nullopt);
  run(lookups, "space_left");
  EXPECT_EQ(log->count("mac_nav: CGSCopyManagedDisplaySpaces returned null"), 1U) << lines();

  // No display identifier or no current Space: the snapshot, then silence.
  sky::testing::set_displays(sky::DisplaySpaces{{.spaces = {space(11)}, .current_space = space(11)}});
  run(lookups, "space_left");
  EXPECT_EQ(log->count("mac_nav: spaces snapshot dcount=1 have_display_id=false"), 1U) << lines();
  EXPECT_EQ(log->count("mac_nav: no adjacent space"), 0U) << lines();
  EXPECT_TRUE(sky::testing::switches().empty());
}

TEST_F(MacNavTest, OnlyTheExactCommandTextsDoAnything) {
  three_spaces(12);
  for (const char* cmd : {"SPACE_LEFT", "", "Space_right", "reboot"}) run(lookups, cmd);
  EXPECT_TRUE(sky::testing::switches().empty());
  EXPECT_TRUE(sky::testing::notifications().empty());
  EXPECT_EQ(log->count("mac_nav: unknown host command"), 4U) << lines();
  EXPECT_EQ(log->lines().size(), 4U) << lines();
  EXPECT_EQ(log->count("mac_nav: unknown host command cmd=\"SPACE_LEFT\""), 1U) << lines();
}

TEST_F(MacNavTest, ShowDesktopSendsTheDockItsNotification) {
  run(lookups, "show_desktop");
  EXPECT_EQ(sky::testing::notifications(), std::vector<std::string>{"com.apple.showdesktop.awake"});
  EXPECT_EQ(log->count("mac_nav: show desktop"), 1U) << lines();
}

TEST_F(MacNavTest, MissingFunctionsWarnOnceAndTheCommandsBecomeNoOps) {
  sky::testing::hide("CGSManagedDisplaySetCurrentSpace");
  sky::testing::hide("CoreDockSendNotification");
  three_spaces(12);
  for (int i = 0; i < 3; ++i) {
    run(lookups, "space_right");
    run(lookups, "show_desktop");
  }
  EXPECT_EQ(log->count("mac_nav: CGS Spaces symbols unavailable; Space switching is a no-op"), 1U) << lines();
  EXPECT_EQ(log->count("mac_nav: CoreDockSendNotification unavailable; Show Desktop is a no-op"), 1U) << lines();
  EXPECT_EQ(log->lines().size(), 2U) << lines();
  EXPECT_TRUE(sky::testing::switches().empty());
  EXPECT_TRUE(sky::testing::notifications().empty());
}

TEST_F(MacNavTest, MissionControlOpensTheAppThroughTheTool) {
  const platform::mac::tools::testing::FakeTools tools;
  run(lookups, "mission_control");
  EXPECT_EQ(log->count("mac_nav: mission control"), 1U) << lines();
  // The child is not waited for: give the fake a moment to record its run.
  for (int i = 0; i < 200 && tools.log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(tools.log(), (std::vector<platform::mac::tools::testing::LogEntry>{{"open", {"-a", "Mission Control"}}}));
}

}  // namespace
}  // namespace tavric_host::mac_nav
