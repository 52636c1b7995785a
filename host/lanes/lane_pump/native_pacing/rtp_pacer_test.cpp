#include <gtest/gtest.h>

#include <chrono>

#include "host/lanes/lane_pump/native_pacing/rtp_pacer.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pacing {
namespace {

using namespace std::chrono_literals;

TEST(RtpPacer, WaitsForTheBucketToRefill) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // From empty, 1,000 bytes at 125,000 B/s wait 8 ms and leave the bucket empty.
    RtpPacer empty(rt::now());
    empty.reset_empty(rt::now());
    const auto t0 = rt::now();
    co_await empty.pace(1000, 125'000);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - t0), 8000us);
    EXPECT_EQ(empty.waited_us(), 8000u);
    EXPECT_NEAR(empty.tokens(), 0.0, 1e-6);

    // From the full 7,272-byte bucket six 1,200-byte packets pass at once.
    RtpPacer full(rt::now());
    const auto t1 = rt::now();
    for (int i = 0; i < 6; ++i) co_await full.pace(1200, 125'000);
    EXPECT_EQ(rt::now(), t1);
    co_await full.pace(1200, 125'000);  // 72 left: 1,128 bytes to refill
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - t1), 9024us);

    // A packet over the capacity still passes once the bucket reaches its size.
    RtpPacer big(rt::now());
    const auto t2 = rt::now();
    co_await big.pace(20'000, 125'000);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - t2), 101'824us);
  }());
}

TEST(PacedRate, FloorsAndProbeWindow) {
  struct Case {
    PacedRateInputs in;
    double bps;
  } cases[] = {
      {{.target_bps = 300'000}, 800'000},
      {{.target_bps = 300'000, .pace_floor_off = true}, 500'000},
      {{.target_bps = 300'000, .pace_floor_off = true, .game_mode = true}, 800'000},
      {{.target_bps = 8'000'000}, 10'000'000},
      {{.target_bps = 0, .pace_floor_off = true}, 500'000},
      {{.target_bps = 8'000'000, .probe_window_bps = 300'000}, 400'000},
      {{.target_bps = 300'000, .probe_window_bps = 2'000'000}, 2'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(paced_rate_bytes_per_s(c.in), c.bps / 8) << c.bps;
}

TEST(ProbeDepartures, CountsGapsOverTwentyMilliseconds) {
  ProbeDepartures d;
  const rt::Instant t0{1s};
  d.depart(t0, 1000, "video");
  d.depart(t0 + 20'000us, 500, "repair");
  d.depart(t0 + 40'001us, 300, "filler");
  d.depart(t0 + 40'002us, 200, "fec");
  EXPECT_EQ(d.gaps_over_20ms, 1u);
  EXPECT_EQ(d.max_gap_us, 20'001u);
  EXPECT_EQ(d.max_gap_before, "repair");
  EXPECT_EQ(d.max_gap_after, "filler");
  EXPECT_EQ(d.video_bytes, 1000u);
  EXPECT_EQ(d.repair_bytes, 500u);
  EXPECT_EQ(d.fec_bytes, 200u);
  EXPECT_EQ(d.last_departure, t0 + 40'002us);
}

TEST(ProbeFillerDue, FollowsTheRateUntilTheCap) {
  const ProbeWindow w{.start = rt::Instant{10s}, .end = rt::Instant{11s}, .id = 3, .rate_bps = 1'000'000};
  EXPECT_EQ(probe_filler_due(w, 0, 1250, true), w.start + 10ms);
  EXPECT_EQ(probe_filler_due(w, 80'000, 1920, true), w.start + 655'360us);
  EXPECT_EQ(probe_filler_due(w, 80'000, 1921, true), w.end);
  EXPECT_EQ(probe_filler_due(w, 80'000, 1921, false), w.start + 655'368us);
}

TEST(RtpTraceSwitch, ParsesTrimmedMilliseconds) {
  EXPECT_EQ(parse_rtp_trace_ms(" 250 \t"), 250u);
  EXPECT_EQ(parse_rtp_trace_ms("+0"), 0u);
  for (const char* off : {"-5", "250ms", "+", "", "  "}) EXPECT_EQ(parse_rtp_trace_ms(off), std::nullopt) << off;
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pacing
