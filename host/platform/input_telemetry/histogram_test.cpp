/*
 * Checks how latency samples are sorted into buckets and totalled, how a Kind leads to its
 * histogram, and how the scope timer and its clock behave. Tests that need exact totals use local
 * Histogram objects. The histograms reached through a Kind are shared by the whole process, so the
 * timer test compares against a count taken beforehand.
 */
#include "host/platform/input_telemetry/histogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace tavric_host::input_telemetry {
namespace {

TEST(InputTelemetry, SamplesFallIntoTheFirstBucketThatHoldsThem) {
  // Upper bounds are inclusive, so pairs of rows sit on a bound and just past it: 1000 stays in
  // bucket 9, 1001 moves to 10. Bucket 19 takes what exceeds 1'000'000, up to the largest 64-bit
  // value.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 0},          {1, 0},
      {2, 1},          {3, 2},
      {1000, 9},       {1001, 10},
      {100'000, 15},   {100'001, 16},
      {200'001, 16},   {250'000, 16},
      {250'001, 17},   {1'000'000, 18},
      {1'000'001, 19}, {std::numeric_limits<std::uint64_t>::max(), 19},
  };
  for (const auto& [us, bucket] : cases) {
    SCOPED_TRACE(us);
    EXPECT_EQ(bucket_for(us), bucket);
  }
}

TEST(InputTelemetry, HistogramKeepsCountsMaximumAndSum) {
  Histogram h;
  for (const std::uint64_t us : {3u, 3u, 700u, 2u}) h.record(us);
  EXPECT_EQ(h.bucket(2), 2u);
  EXPECT_EQ(h.bucket(9), 1u);
  EXPECT_EQ(h.bucket(1), 1u);
  EXPECT_EQ(h.count(), 4u);
  EXPECT_EQ(h.max(), 700u);
  EXPECT_EQ(h.sum(), 708u);

  // Samples under a microsecond and of exactly one are counted alike.
  Histogram small;
  for (const std::uint64_t us : {0u, 1u, 0u}) small.record(us);
  EXPECT_EQ(small.bucket(0), 3u);
  EXPECT_EQ(small.count(), 3u);
  EXPECT_EQ(small.sum(), 1u);
  EXPECT_EQ(small.max(), 1u);
  EXPECT_EQ(small.snapshot(), (Snapshot{3, 1, 1, 1, 0}));
}

TEST(InputTelemetry, KindsNameTheirOwnHistogram) {
  const std::vector<std::pair<Kind, std::string_view>> kinds = {
      {Kind::ResolveCached, "resolve_cached"},
      {Kind::ResolveUncached, "resolve_uncached"},
      {Kind::PointerGuardWait, "pointer_guard_wait"},
      {Kind::PointerGuardHold, "pointer_guard_hold"},
      {Kind::RetireGuardWait, "retire_guard_wait"},
      {Kind::RetireGuardHold, "retire_guard_hold"},
      {Kind::SourceCommitWait, "source_commit_wait"},
      {Kind::Dispatch, "dispatch"},
      {Kind::Raise, "raise"},
      {Kind::HelperAck, "helper_ack"},
  };
  // A kind added without a row here stops the test at once.
  ASSERT_EQ(kinds.size(), kKinds);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The table must follow the enumerators' numeric order, starting at 0.
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(label(kinds[i].first), kinds[i].second);
    // Compares addresses with every earlier kind, so two kinds sharing one histogram would fail.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(&histogram(kinds[i].first), &histogram(kinds[j].first));
  }
  EXPECT_EQ(&histogram(Kind::SourceCommitWait), &SOURCE_COMMIT_WAIT);
}

// A timer records once, when the last owner drops it.
TEST(InputTelemetry, TimedRecordsOnceWhenDropped) {
  const std::uint64_t before = RAISE.count();
  {
    Timed outer(Kind::Raise);
    {
      Timed moved(std::move(outer));
      // Moving the timer must not record by itself.
      EXPECT_EQ(RAISE.count(), before);
    }
    EXPECT_EQ(RAISE.count(), before + 1);
  }
  // The moved-from outer timer has now been destroyed too and must add nothing.
  EXPECT_EQ(RAISE.count(), before + 1);
}

// The timers' clock agrees with steady_clock: a stretch that steady_clock
// sees as 20 ms reads as about 20 ms in whole microseconds, never more than
// the steady reading around it.
TEST(InputTelemetry, TickClockMeasuresMicroseconds) {
  using std::chrono::steady_clock;
  EXPECT_EQ(TickClock::elapsed_us(5000, 5000), 0u);
  // Ticks are unsigned, so without the early return this difference would wrap to a huge value.
  EXPECT_EQ(TickClock::elapsed_us(5000, 4000), 0u);  // a reading from before: nothing
  // The steady readings enclose the tick readings. If the rate is first measured inside now(),
  // that time falls between s0 and t0 and lengthens only the outer stretch.
  const auto s0 = steady_clock::now();
  const TickClock::Ticks t0 = TickClock::now();
  auto s = s0;
  while (s - s0 < std::chrono::milliseconds(20)) s = steady_clock::now();
  const TickClock::Ticks t1 = TickClock::now();
  const auto s1 = steady_clock::now();
  const auto around =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(s1 - s0).count());
  const std::uint64_t ticked = TickClock::elapsed_us(t0, t1);
  // One percent covers error in the measured rate, and the extra 1 covers truncation: 20'000 us
  // around allows at most 20'201.
  EXPECT_LE(ticked, around + around / 100 + 1) << "counter: " << TickClock::uses_counter();
  EXPECT_GE(ticked, 10'000u) << "counter: " << TickClock::uses_counter();
}

}  // namespace
}  // namespace tavric_host::input_telemetry
