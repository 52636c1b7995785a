/*
 * Drives ClaimRetry with fixed instants and checks its results, log lines and timeline rows
 * together. The fixture installs a recording log receiver around each test and holds a timeline
 * scope, so the rows seen come from that test's own calls.
 */
#include "host/policy/native_googcc_root/claim_retry.h"

#include <gtest/gtest.h>

#include "host/media/native_recovery_timeline/testing/recording_timeline.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_root {
namespace {

using namespace std::chrono_literals;
using native_recovery_timeline::testing::RecordingScope;
using Row = native_recovery_timeline::testing::RecordingTimeline::Row;

class ClaimRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value()); }
  void TearDown() override { platform::log::testing::reset_global(); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  RecordingScope timeline;
  const ClaimRetry::Instant t{std::chrono::hours(1)};
};

TEST_F(ClaimRetryTest, RefusalsInsideTheWindowAreCountedThenTerminal) {
  ClaimRetry retry(7);
  retry.presented(t);
  ASSERT_TRUE(retry.refused(t + 3s).has_value());
  EXPECT_TRUE(retry.window_open(t + 3s));
  ASSERT_TRUE(retry.refused(t + 5s).has_value());
  // The window ends at t + 15 s, so the refusal at t + 3 s has 12,000 ms left. The second refusal
  // is counted without a line.
  EXPECT_EQ(
      log->lines(),
      (std::vector<std::string>{"native recovery claim refused after a presented key, retrying retry_ms_left=12000"}))
      << "logged once";
  EXPECT_TRUE(retry.check_not_terminal().has_value());

  // One second past the deadline. The count of 2 in the log excludes this refusal.
  const auto ended = retry.refused(t + 16s);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "idle source revalidation could not acquire existing recovery custody");
  EXPECT_EQ(log->lines().back(), "native recovery claim retry window ended refusals=2");
  EXPECT_TRUE(retry.terminal());
  // The earlier check_not_terminal added no row, so 78 stands alone here; the next call adds 77.
  EXPECT_EQ(timeline.timeline->rows(), (std::vector<Row>{{7, 3, 78, {}}}));
  EXPECT_EQ(retry.check_not_terminal().error(), "idle source recovery is terminal when service was requested");
  EXPECT_EQ(timeline.timeline->rows().back(), (Row{7, 3, 77, {}}));
}

TEST_F(ClaimRetryTest, AFirstRefusalWithoutAPresentedKeyIsTerminalAtOnce) {
  ClaimRetry retry(7);
  EXPECT_EQ(retry.refused(t).error(), "idle source revalidation could not acquire existing recovery custody");
  // The count was 0, so there was no retry to report as ended.
  EXPECT_EQ(log->count("native recovery claim retry window ended"), 0u);
}

TEST_F(ClaimRetryTest, AnAcquiredClaimClosesTheWindow) {
  ClaimRetry retry(7);
  retry.presented(t);
  ASSERT_TRUE(retry.refused(t + 1s).has_value());
  retry.acquired(42);
  EXPECT_EQ(log->lines().back(), "native recovery claim acquired after refusals refusals=1 serial=42");
  EXPECT_EQ(retry.refusals(), 0u);
  EXPECT_FALSE(retry.retry_until());
  // t + 2 s is inside the window opened at t, so this fails only because acquired dropped the
  // deadline.
  EXPECT_FALSE(retry.refused(t + 2s).has_value()) << "no window after the claim";
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
