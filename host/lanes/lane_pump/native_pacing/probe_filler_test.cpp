#include "host/lanes/lane_pump/native_pacing/probe_filler.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavric_host::lane_pump::native_pacing {
namespace {

using namespace std::chrono_literals;

constexpr rt::Instant kT0 = rt::Instant(std::chrono::hours(1));
constexpr ProbeWindow kWindow{.start = kT0, .end = kT0 + 100ms, .id = 4, .rate_bps = 2'000'000};

TEST(ProbeFiller, OpensKeepsAndClosesItsWindowByTheSessionsRecord) {
  RtpPacer pacer(kT0);
  ProbeFiller filler;
  EXPECT_FALSE(filler.sync({}, kT0, pacer));
  EXPECT_FALSE(filler.window());

  // A record opens a window and empties the bucket.
  EXPECT_FALSE(filler.sync({.record = kWindow}, kT0 + 1ms, pacer));
  EXPECT_EQ(filler.window(), kWindow);
  EXPECT_EQ(pacer.tokens(), 0.0);
  EXPECT_EQ(filler.pacing_rate(kT0 + 1ms), 2'000'000u);
  filler.depart(kT0 + 2ms, 1200, "video");
  filler.filler_written(255 + 40, true);

  // Kept while the record names it and it has not ended; uncapped filler
  // past 80 KiB does not end it.
  EXPECT_FALSE(filler.sync({.record = kWindow, .filler_bytes = 90'000}, kT0 + 50ms, pacer));
  EXPECT_TRUE(filler.window());

  // At its end it closes with its statistics and is not opened again.
  auto closed = filler.sync({.record = kWindow}, kT0 + 100ms, pacer);
  EXPECT_TRUE(closed);
  if (!closed) return;
  EXPECT_EQ(closed->window, kWindow);
  EXPECT_EQ(closed->departures.video_bytes, 1200u);
  EXPECT_EQ(closed->filler_packets, 1u);
  EXPECT_EQ(closed->padding_packets, 1u);
  EXPECT_FALSE(closed->exhausted);
  EXPECT_FALSE(closed->clear_record);
  EXPECT_FALSE(filler.window());
  EXPECT_FALSE(filler.pacing_rate(kT0 + 100ms));
}

TEST(ProbeFiller, ACappedWindowClosesAt80KiBAndANewRecordReplacesTheOld) {
  RtpPacer pacer(kT0);
  ProbeFiller filler;
  (void)filler.sync({.record = kWindow}, kT0, pacer);
  EXPECT_FALSE(filler.sync({.record = kWindow, .filler_bytes = 81'919, .capped = true}, kT0 + 1ms, pacer));
  auto closed = filler.sync({.record = kWindow, .filler_bytes = 81'920, .capped = true}, kT0 + 2ms, pacer);
  EXPECT_TRUE(closed && closed->exhausted && closed->clear_record);
  EXPECT_FALSE(filler.window()) << "the exhausted window's id is not reopened";

  ProbeWindow next = kWindow;
  next.id = 5;
  next.end = kT0 + 300ms;
  // The session cleared the exhausted record as asked.
  EXPECT_FALSE(filler.sync({}, kT0 + 3ms, pacer));
  EXPECT_FALSE(filler.window());
  closed = filler.sync({.record = next}, kT0 + 4ms, pacer);
  EXPECT_FALSE(closed);
  EXPECT_EQ(filler.window(), next);
  closed =
      filler.sync({.record = ProbeWindow{.start = kT0, .end = kT0 + 1s, .id = 6, .rate_bps = 1}}, kT0 + 5ms, pacer);
  EXPECT_TRUE(closed && closed->window.id == 5 && !closed->clear_record);
  EXPECT_EQ(filler.window()->id, 6u) << "the newer record opens at once";
}

TEST(ProbeFiller, AReleasedSessionNeverFillsAndClearsTheRecord) {
  RtpPacer pacer(kT0);
  ProbeFiller filler;
  (void)filler.sync({.record = kWindow}, kT0, pacer);
  auto cleared = filler.sync({.record = kWindow, .release_mode = true}, kT0 + 1ms, pacer);
  EXPECT_TRUE(cleared && cleared->clear_record);
  EXPECT_FALSE(filler.window());
  EXPECT_FALSE(filler.sync({.release_mode = true}, kT0 + 2ms, pacer));
}

TEST(ProbeFiller, DeparturesCountOnlyInAnOpenWindowAndGapsPast20ms) {
  RtpPacer pacer(kT0);
  ProbeFiller filler;
  filler.depart(kT0, 1000, "video");
  EXPECT_EQ(filler.departures().video_bytes, 0u) << "no window";
  (void)filler.sync({.record = kWindow}, kT0, pacer);
  filler.depart(kT0, 1000, "video");
  filler.depart(kT0 + 20'000us, 500, "repair");
  filler.depart(kT0 + 40'001us, 300, "fec");
  filler.depart(kT0 + 100ms, 1000, "video");  // the window has ended
  EXPECT_EQ(filler.departures().gaps_over_20ms, 1u);
  EXPECT_EQ(filler.departures().max_gap_us, 20'001u);
  EXPECT_EQ(filler.departures().max_gap_before, "repair");
  EXPECT_EQ(filler.departures().max_gap_after, "fec");
  EXPECT_EQ(filler.departures().video_bytes, 1000u);
}

TEST(ProbeFiller, AFillerPacketIsAdmittedOnlyWhenEverythingStillHolds) {
  RtpPacer pacer(kT0);
  ProbeFiller filler;
  (void)filler.sync({.record = kWindow}, kT0, pacer);
  // 1,000 bytes at 2 Mbit/s are due 4 ms into the window.
  EXPECT_EQ(filler.due(0, 1000, false), kT0 + 4ms);
  EXPECT_EQ(filler.due(81'000, 1000, true), kWindow.end) << "past 80 KiB the cap waits for the end";
  const FillerCheck ok{.record = kWindow, .packet_bytes = 1000, .rtx_matches = true};
  struct Case {
    const char* what;
    FillerCheck check;
    rt::Instant at;
    bool admitted;
  };
  FillerCheck moved = ok;
  moved.record->rate_bps = 1'000'000;
  FillerCheck repair = ok;
  repair.repair_pending = true;
  FillerCheck unwanted = ok;
  unwanted.filler_wanted = false;
  FillerCheck other_rtx = ok;
  other_rtx.rtx_matches = false;
  for (const Case& c :
       {Case{"due", ok, kT0 + 4ms, true}, Case{"early", ok, kT0 + 3ms, false}, Case{"ended", ok, kWindow.end, false},
        Case{"record changed", moved, kT0 + 4ms, false}, Case{"repair pending", repair, kT0 + 4ms, false},
        Case{"not wanted", unwanted, kT0 + 4ms, false}, Case{"another RTX writer", other_rtx, kT0 + 4ms, false}}) {
    EXPECT_EQ(filler.admitted(c.check, c.at), c.admitted) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pacing
