#include "host/platform/input_telemetry/emit.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "host/platform/input_telemetry/counters.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::input_telemetry {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

Snapshots only(Kind kind, const Snapshot& s) {
  Snapshots out{};
  out[static_cast<std::size_t>(kind)] = s;
  return out;
}

TEST(InputTelemetryLine, ListsNonEmptyHistogramsThenNonzeroCountersEachEndingInASpace) {
  Histogram cached;
  for (int i = 0; i < 12; ++i) cached.record(i < 7 ? 4 : 37);
  Snapshots snaps{};
  snaps[static_cast<std::size_t>(Kind::ResolveCached)] = cached.snapshot();
  snaps[static_cast<std::size_t>(Kind::Dispatch)] = {.n = 1, .p50 = 50, .p95 = 50, .max = 37};
  CounterValues counts{};
  counts[static_cast<std::size_t>(Counter::QueueDroppedFull)] = 3;
  counts[static_cast<std::size_t>(Counter::ResolveEvicted)] = 1;
  EXPECT_EQ(format_line(counts, snaps),
            "resolve_cached[n=12 p50=5us p95=50us max=37us] dispatch[n=1 p50=50us p95=50us max=37us] "
            "queue_dropped_full=3 resolve_evicted=1 ");
}

// Only the histograms of applied input open the gate: queue activity alone
// (or a raise, or a wait) writes nothing.
TEST(InputTelemetryLine, NeedsAppliedInput) {
  CounterValues counts{};
  counts[static_cast<std::size_t>(Counter::QueueDrained)] = 9;
  const Snapshot one{.n = 1, .p50 = 1, .p95 = 1, .max = 1};
  for (Kind k : {Kind::ResolveCached, Kind::PointerGuardWait, Kind::RetireGuardWait, Kind::Raise}) {
    EXPECT_EQ(format_line(counts, only(k, one)), std::nullopt) << label(k);
  }
  for (Kind k : {Kind::Dispatch, Kind::PointerGuardHold, Kind::RetireGuardHold}) {
    EXPECT_NE(format_line(counts, only(k, one)), std::nullopt) << label(k);
  }
}

TEST(InputTelemetrySnapshot, QuantilesAreBucketBounds) {
  Histogram one;
  one.record(37);
  EXPECT_EQ(one.snapshot(), (Snapshot{.n = 1, .p50 = 50, .p95 = 50, .max = 37, .mean = 37}));

  Histogram slow;  // the median sample lies in the unbounded bucket
  slow.record(1'000'001);
  slow.record(1'000'001);
  slow.record(3);
  EXPECT_EQ(slow.snapshot().p50, kMax);
  const auto line = format_line({}, only(Kind::Dispatch, slow.snapshot()));
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("p50=18446744073709551615us"), std::string::npos) << *line;

  EXPECT_EQ(Histogram{}.snapshot(), Snapshot{});

  // 100 samples: the 50th and 95th ranks land on the 50th and 95th sample.
  Histogram spread;
  for (int i = 0; i < 50; ++i) spread.record(1);
  for (int i = 0; i < 45; ++i) spread.record(7);
  for (int i = 0; i < 5; ++i) spread.record(400);
  EXPECT_EQ(spread.snapshot().p50, 1u);
  EXPECT_EQ(spread.snapshot().p95, 10u);
}

TEST(InputTelemetryClock, ElapsedMicrosecondsTruncateAndSaturate) {
  const Clock::time_point t0{};
  EXPECT_EQ(elapsed_us(t0, t0 + std::chrono::nanoseconds(1999)), 1u);
  EXPECT_EQ(elapsed_us(t0 + std::chrono::seconds(1), t0), 0u);
  EXPECT_EQ(elapsed_us(t0, t0 + std::chrono::seconds(3) + std::chrono::microseconds(5)), 3'000'005u);
}

class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    DISPATCH.record(12);  // some input has been applied
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  const Clock::time_point t0_ = Clock::time_point{} + std::chrono::hours(1);
};

TEST_F(EmitterTest, FirstCallStartsTheIntervalAndEachIntervalEmitsOnce) {
  Emitter e;
  EXPECT_EQ(e.poll(t0_), std::nullopt);  // the first call never emits
  EXPECT_EQ(e.poll(t0_ + std::chrono::seconds(29)), std::nullopt);
  EXPECT_EQ(e.poll(t0_ + std::chrono::microseconds(29'999'999)), std::nullopt);
  const auto line = e.poll(t0_ + std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("dispatch[n="), std::string::npos);
  EXPECT_EQ(e.last_emit_us(), 30'000'000u);
  EXPECT_EQ(e.poll(t0_ + std::chrono::seconds(59)), std::nullopt);
  EXPECT_TRUE(e.poll(t0_ + std::chrono::seconds(60)));
  EXPECT_EQ(log_->count("input hot path"), 2u);
  const auto events = log_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().target, "tavric_host::input_telemetry");
  EXPECT_EQ(events.back().level, platform::log::Level::info);
}

TEST_F(EmitterTest, TwoThreadsAtTheSameMomentWriteOneLine) {
  for (int round = 0; round < 50; ++round) {
    Emitter e;
    (void)e.poll(t0_);
    const auto at = t0_ + std::chrono::seconds(31);
    std::barrier start(2);
    int emitted[2] = {0, 0};
    auto run = [&](int i) {
      start.arrive_and_wait();
      emitted[i] = e.poll(at).has_value() ? 1 : 0;
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(emitted[0] + emitted[1], 1) << round;
  }
}

TEST(InputTelemetryCounters, PeaksAreHighWaterMarksAndTheGaugeStopsAtZero) {
  const auto peak = value(Counter::QueueDrainPeak);
  raise_peak(Counter::QueueDrainPeak, peak + 5);
  raise_peak(Counter::QueueDrainPeak, peak + 2);
  EXPECT_EQ(value(Counter::QueueDrainPeak), peak + 5);

  TELEMETRY.outstanding.store(0);
  outstanding_taken();
  EXPECT_EQ(TELEMETRY.outstanding.load(), 0u);
  const auto before = value(Counter::QueueOutstandingPeak);
  for (std::uint64_t i = 0; i < before + 3; ++i) outstanding_added();
  EXPECT_EQ(value(Counter::QueueOutstandingPeak), before + 3);
  outstanding_taken();
  EXPECT_EQ(TELEMETRY.outstanding.load(), before + 2);
  EXPECT_EQ(name(Counter::ResolveHit), "resolve_hit");
  EXPECT_EQ(name(Counter::ResolveEvicted), "resolve_evicted");
}

}  // namespace
}  // namespace tavric_host::input_telemetry
