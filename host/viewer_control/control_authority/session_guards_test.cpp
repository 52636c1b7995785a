/*
 * Checks that the session guards give back their viewer count or gamepad connection once,
 * including after moves. The fixtures start from a fresh count or recorder, so the expected totals
 * come only from the guards in the test.
 */
#include "host/viewer_control/control_authority/session_guards.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::control::authority {
namespace {

TEST(VisGuard, DropUncountsTheSessionUnlessItIsRecordedHidden) {
  struct Case {
    const char* name;
    bool hidden_at_drop;
  };
  // The visible row is lowered by the guard; the hidden row is lowered by the simulated message,
  // and the guard then leaves the count alone.
  for (const Case& c : {Case{"visible", false}, Case{"hidden", true}}) {
    auto viewers = std::make_shared<VisibleViewers>();
    const std::uint64_t before = viewers->count();
    viewers->raise();  // initialize
    auto record = std::make_shared<VisibilityRecord>();
    {
      VisGuard guard(record, viewers);
      if (c.hidden_at_drop) {
        // What the visibility message does when the page hides.
        viewers->lower();
        std::lock_guard lock(record->mutex);
        record->hidden = true;
      }
    }
    EXPECT_EQ(viewers->count(), before) << c.name << ": counted exactly once, given back exactly once";
  }
}

TEST(VisGuard, AMovedGuardGivesTheCountBackOnce) {
  auto viewers = std::make_shared<VisibleViewers>();
  const std::uint64_t before = viewers->count();
  viewers->raise();
  viewers->raise();
  {
    VisGuard first(std::make_shared<VisibilityRecord>(), viewers);
    VisGuard second(std::make_shared<VisibilityRecord>(), viewers);
    VisGuard moved(std::move(first));
    // The count starts at 2 here. Assigning releases the holding of second, leaving 1, and second
    // then carries the one that began in first. At the end of the scope only second still holds
    // anything, which brings the count to 0.
    second = std::move(moved);  // the replaced guard gives its count back now
    EXPECT_EQ(viewers->count(), before + 1);
  }
  EXPECT_EQ(viewers->count(), before);
}

TEST(VisGuard, TheCountNeverWrapsBelowZero) {
  // Nothing was raised, so the guard lowers a count that is already 0.
  auto viewers = std::make_shared<VisibleViewers>();
  { VisGuard stray(std::make_shared<VisibilityRecord>(), viewers); }
  EXPECT_EQ(viewers->count(), 0u);
}

struct RecordingGamepads final : GamepadConnections {
  std::vector<std::uint64_t> gone;
  void conn_gone(std::uint64_t connection) override { gone.push_back(connection); }
};

TEST(GpadConnGuard, TellsTheManagerOnceAndNothingWithoutOne) {
  auto gamepads = std::make_shared<RecordingGamepads>();
  {
    GpadConnGuard a(7, gamepads);
    GpadConnGuard b(8, gamepads);
    GpadConnGuard moved(std::move(a));
    b = std::move(moved);  // 8 is gone now; 7 moves into b
    EXPECT_EQ(gamepads->gone, (std::vector<std::uint64_t>{8}));
    // With no manager there is nobody to tell, so 9 does not appear in the final list.
    GpadConnGuard none(9, nullptr);
  }
  EXPECT_EQ(gamepads->gone, (std::vector<std::uint64_t>{8, 7}));
}

TEST(GpadConnGuard, ConnectionNumbersAreDistinctAndStartAtOne) {
  const std::uint64_t first = next_connection_number();
  const std::uint64_t second = next_connection_number();
  // Not an equality, because something else in the process may already have drawn a number. The
  // next check relies on nothing drawing one between the two calls.
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
}

}  // namespace
}  // namespace tavric_host::control::authority
