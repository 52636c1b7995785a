/*
 * Checks when allowances and scopes stop being usable, and which of those failures are written to
 * the recovery timeline. The recorder lives in the fixture, so each test starts with no rows and
 * can tell a silent refusal from a recorded one. Fake fences stand in for the policy's and can be
 * made stale on demand.
 */
#include "host/media/ladder_alloc/network/allocation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/media/ladder_alloc/testing/fake_policy.h"
#include "host/media/native_recovery_timeline/testing/recording_timeline.h"

namespace tavric_host::ladder_alloc::network {
namespace {

using std::chrono::milliseconds;

class ScopeChecks : public ::testing::Test {
 protected:
  std::vector<native_recovery_timeline::testing::RecordingTimeline::Row> rows() const { return timeline.rows(); }
  native_recovery_timeline::testing::RecordingScope timeline;
};

TEST_F(ScopeChecks, AllowanceIsCurrentInsideItsWindowOnly) {
  const Instant t0{milliseconds(1000)};
  NativeVideoAllowance a;
  a.grant = {t0, t0 + milliseconds(250), 1, 1, 3'000'000};
  a.live = new_live_flag();
  a.video_scope = VideoScope::make(7, nullptr);
  EXPECT_FALSE(a.current(t0 - milliseconds(1)));
  EXPECT_TRUE(a.current(t0));
  EXPECT_TRUE(a.current(t0 + milliseconds(249)));
  // The window is half open: its first instant counts and its end does not.
  EXPECT_FALSE(a.current(t0 + milliseconds(250)));
  EXPECT_TRUE(rows().empty());

  // A revoked copy reads as not current without a row; a dead scope writes one.
  NativeVideoAllowance copy = a;
  // The copy holds the same atomic, so clearing through one handle revokes both.
  clear(a.live);
  EXPECT_FALSE(copy.current(t0));
  EXPECT_TRUE(rows().empty());
  // The flag must be live again, or the check would stop there and never reach the dead scope that
  // writes the row.
  a.live = new_live_flag();
  a.video_scope->clear();
  EXPECT_FALSE(a.current(t0));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].root, 7u);
  EXPECT_EQ(rows()[0].channel, 38);
  EXPECT_EQ(rows()[0].code, 130);
  EXPECT_EQ(rows()[0].values, (std::vector<std::uint64_t>{1, a.video_scope->serial}));
}

TEST_F(ScopeChecks, ScopeMatchesFence) {
  auto fence = std::make_shared<testing::FakeFence>(5);
  // A different object with the same number as fence. It must match, so the comparison cannot be
  // by pointer.
  auto same_root = std::make_shared<testing::FakeFence>(5);
  auto other_root = std::make_shared<testing::FakeFence>(6);
  const auto fenced = VideoScope::make(3, fence);
  const auto bare = VideoScope::make(3, nullptr);
  EXPECT_TRUE(bare->matches(nullptr));
  EXPECT_FALSE(bare->matches(fence));
  EXPECT_FALSE(fenced->matches(nullptr));
  EXPECT_TRUE(fenced->matches(same_root));
  EXPECT_FALSE(fenced->matches(other_root));
  EXPECT_TRUE(rows().empty());
  fence->set_current(false);
  EXPECT_FALSE(fenced->matches(same_root));
  ASSERT_EQ(rows().size(), 1u);
  // Reason 2 is a stale fence, as opposed to 1 for a dead scope.
  EXPECT_EQ(rows()[0].values[0], 2u);
  // This check writes a row of its own, so it has to follow the row count above.
  EXPECT_FALSE(NativeDiscoveryAuthority{fenced}.current());
  EXPECT_TRUE(NativeDiscoveryAuthority{bare}.current());
}

TEST(ScopeSerials, IncreaseAcrossScopes) {
  const auto a = VideoScope::make(1, nullptr);
  const auto b = VideoScope::make(1, nullptr);
  // Only the order is checked, since other users of the process id sequence may take numbers in
  // between.
  EXPECT_LT(a->serial, b->serial);
}

}  // namespace
}  // namespace tavric_host::ladder_alloc::network
