#include "host/platform/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavric_host::lifecycle {
namespace {

TEST(RunningFlagTest, PausingRevokesFirstThenStopsEverySessionAndRefusesNewOnesUntilResumed) {
  RunningFlag flag;
  auto seen = flag.subscribe();
  std::vector<std::string> events;
  const AccessEntry revoke = flag.on_pause([&] { events.push_back("revoke"); });
  auto first = flag.admit([&] { events.push_back("stop first"); });
  auto second = flag.admit([&] { events.push_back("stop second"); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(flag.admitted(), 2U);

  flag.set_running(false);
  EXPECT_EQ(events, (std::vector<std::string>{"revoke", "stop first", "stop second"}));
  EXPECT_FALSE(flag.is_running());
  EXPECT_FALSE(*seen.borrow_and_update());
  EXPECT_EQ(flag.admitted(), 0U);

  // While paused nothing is admitted and the refused session's stop never runs.
  bool refused_stopped = false;
  EXPECT_FALSE(flag.admit([&] { refused_stopped = true; }).has_value());
  EXPECT_FALSE(refused_stopped);

  // Sessions stopped by the pause, dropped afterwards, do not disturb later ones.
  first.reset();
  second.reset();
  flag.set_running(true);
  events.clear();
  auto later = flag.admit([&] { events.push_back("stop later"); });
  ASSERT_TRUE(later.has_value());
  flag.set_running(false);
  EXPECT_EQ(events, (std::vector<std::string>{"revoke", "stop later"}));
}

TEST(RunningFlagTest, DroppedEntriesAreNeitherStoppedNorRunAndResumingStopsNothing) {
  RunningFlag flag;
  int stops = 0;
  int hooks = 0;
  std::optional<AccessEntry> hook(flag.on_pause([&] { ++hooks; }));
  {
    auto gone = flag.admit([&] { ++stops; });
    ASSERT_TRUE(gone.has_value());
  }
  auto kept = flag.admit([&] { ++stops; });
  flag.set_running(true);  // switching on (again) stops nothing
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(hooks, 0);
  hook.reset();
  flag.set_running(false);
  EXPECT_EQ(stops, 1);  // only the session still held
  EXPECT_EQ(hooks, 0);  // the dropped hook is gone
}

}  // namespace
}  // namespace tavric_host::lifecycle
