#include "host/lanes/lane_pump/native_pump/au_send_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::lane_pump::native_pump {
namespace {

AuSendRecord timed(std::uint32_t fid, std::uint64_t packetize_us, std::uint64_t pace_us, std::uint64_t write_us) {
  AuSendRecord r;
  r.fid = fid;
  r.packetize_us = packetize_us;
  r.add_write(pace_us, write_us);
  return r;
}

TEST(AuAggregate, KeepsTheSlowestUnitAndOnATieTheNewer) {
  struct Case {
    const char* name;
    std::vector<AuSendRecord> sent;
    std::uint32_t slowest_fid;
    std::uint64_t max_pace_ms, max_write_ms;
  };
  const std::vector<Case> cases = {
      {"a slower unit replaces", {timed(1, 0, 1000, 1000), timed(2, 0, 2000, 1000)}, 2, 2, 1},
      {"a faster unit does not", {timed(1, 0, 4000, 1000), timed(2, 0, 1000, 3000)}, 1, 4, 3},
      {"a tie goes to the newer", {timed(1, 500, 1000, 1500), timed(2, 0, 3000, 0)}, 2, 3, 1},
      // 1.999 ms and 1.0 ms are both 1 ms: the sum is truncated, so a tie.
      {"truncated sums tie", {timed(1, 999, 500, 500), timed(2, 1000, 0, 0)}, 2, 0, 0},
      {"the packetize time counts", {timed(1, 9000, 0, 0), timed(2, 0, 4000, 4000)}, 1, 4, 4},
  };
  for (const auto& c : cases) {
    AuAggregate agg;
    for (const auto& r : c.sent) agg.add(r);
    ASSERT_TRUE(agg.slowest) << c.name;
    EXPECT_EQ(agg.slowest->fid, c.slowest_fid) << c.name;
    EXPECT_EQ(agg.max_pace_ms, c.max_pace_ms) << c.name;
    EXPECT_EQ(agg.max_write_ms, c.max_write_ms) << c.name;
  }
}

TEST(AuAggregate, ANewWindowForgetsTheSlowestAndTheMaxima) {
  AuAggregate agg;
  agg.add(timed(1, 0, 50'000, 50'000));
  agg.clear_window();
  EXPECT_FALSE(agg.slowest);
  agg.add(timed(2, 0, 1000, 2000));
  EXPECT_EQ(agg.slowest->fid, 2u) << "a fast unit after the reset is the slowest of its window";
  EXPECT_EQ(agg.max_pace_ms, 1u);
  EXPECT_EQ(agg.max_write_ms, 2u);
}

TEST(AuSendRecord, WritesSumAndKeepTheLargest) {
  AuSendRecord r;
  r.add_write(300, 700);
  r.add_write(100, 2500);
  r.add_write(0, 400);
  EXPECT_EQ(r.pace_us, 400u);
  EXPECT_EQ(r.write_us, 3600u);
  EXPECT_EQ(r.write_max_us, 2500u);
}

TEST(AuTrace, ReportsAUnitAtOrPastTheThreshold) {
  struct Case {
    std::optional<std::uint32_t> threshold;
    std::uint64_t au_write_ms;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1'000'000, false}, {10, 9, false}, {10, 10, true}, {10, 11, true}, {0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(au_trace_due(c.threshold, c.au_write_ms), c.due)
        << c.threshold.value_or(9999) << " ms threshold, " << c.au_write_ms << " ms";
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
