/*
 * Feeds the telemetry hand-made controller outputs and clock values, then checks its counters, its
 * tracked requests, its kept details and the rows it logs. Times are plain arguments, so the
 * half-second window is tested without waiting. The order of calls matters: a request has to be
 * observed before a guard or a disposition can find it, and writing a row empties the window's
 * counts and details while the totals go on. The log receiver is global, so the fixture installs
 * its own before a test and resets it afterwards.
 */
#include "host/policy/native_googcc_release/probe_telemetry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/policy/native_googcc_release/debug_text.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_release::probe_telemetry {
namespace {

// Everything but the id is fixed, because the debug-text test spells these numbers out in its
// expected string.
tavric_googcc::probe::ProbeRequest probe(std::int32_t id) {
  return {
      .id = id, .requested_at_us = 10, .target_bps = 2'000'000, .duration_us = 15'000, .min_delta_us = 0, .count = 5};
}

// The output's time becomes the exposure time and feeds the latest time seen, which the final row
// of a dropped owner prints.
tavric_googcc::Response exposing(std::uint64_t at_us, const std::vector<std::int32_t>& ids) {
  tavric_googcc::Response out;
  out.time_us = at_us;
  for (const std::int32_t id : ids) out.probe_requests.push_back(probe(id));
  return out;
}

// The fixed 1200 bytes are what the lifetime test reads back from the detail, which shows that the
// event's bytes are carried over.
tavric_googcc::Response reporting(std::uint64_t at_us, std::int32_t id, std::string state) {
  tavric_googcc::Response out;
  out.time_us = at_us;
  out.probe_events.push_back({.id = id, .state = std::move(state), .physical_bytes = 1200, .at_us = at_us});
  return out;
}

// Looks through all eight slots, so a caller need not know which slot a request took.
bool tracks(const Telemetry& t, std::int32_t id) {
  for (std::size_t i = 0; i < kTracked; ++i) {
    if (t.tracked(i) && t.tracked(i)->request.id == id) return true;
  }
  return false;
}

class ProbeTelemetry : public ::testing::Test {
 protected:
  // The rows are logged at INFO; a stricter filter would drop them and the row counts would stay
  // at 0.
  void SetUp() override { platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value()); }
  void TearDown() override { platform::log::testing::reset_global(); }
  // Counts by message text, so periodic and final rows both add one, unlike the telemetry's own
  // rows().
  std::size_t rows() const { return log_->count("native probe request disposition window"); }
  // gtest builds a new fixture object for each test, so the count starts at 0 every time.
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(ProbeTelemetry, ANinthRequestIsCountedNotTrackedAndItsDispositionStillLeavesADetail) {
  Telemetry t(0);
  // Nine ids for eight slots: nine are exposed, ids 1 to 8 are tracked and the last one adds to
  // tracking_dropped.
  t.observe(exposing(100, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(t.total().exposed, 9U);
  EXPECT_EQ(t.total().tracking_dropped, 1U);
  EXPECT_FALSE(tracks(t, 9));
  // The disposition is counted and takes detail slot 0 even though id 9 has no tracked request to
  // copy.
  t.disposition(9, 200, Disposition::Expired, std::nullopt);
  EXPECT_EQ(t.total().expired, 1U);
  ASSERT_TRUE(t.detail(0).has_value());
  EXPECT_EQ(t.detail(0)->id, 9);
  EXPECT_FALSE(t.detail(0)->request.has_value()) << "no copy of a request that was never tracked";
}

TEST_F(ProbeTelemetry, ARequestLivesUntilItsDispositionEndsIt) {
  Telemetry t(0);
  t.observe(exposing(100, {4}));
  t.observe(exposing(150, {4}));  // the controller exposes it again
  EXPECT_EQ(t.total().exposed, 2U);
  EXPECT_EQ(t.total().duplicate_exposures, 1U);
  EXPECT_TRUE(tracks(t, 4));
  EXPECT_FALSE(t.tracked(1).has_value()) << "tracked once";

  t.guard(true, 4, Guard::NoWork, 160);
  t.guard(true, 4, Guard::WorkReservation, 170);
  t.guard(false, 4, Guard::NoWork, 175);  // tracking not allowed: not recorded
  // Admission stamps the request but does not end it, since the controller has still to report on
  // its outcome.
  t.disposition(4, 180, Disposition::Admitted, std::nullopt);
  ASSERT_TRUE(tracks(t, 4));
  EXPECT_EQ(t.tracked(0)->first_guard, std::pair(Guard::NoWork, std::uint64_t{160}));
  EXPECT_EQ(t.tracked(0)->last_guard, std::pair(Guard::WorkReservation, std::uint64_t{170}));
  // One, not two: the call at 175 passed tracking as false and left the count and last_guard
  // alone.
  EXPECT_EQ(t.tracked(0)->guard_counts[static_cast<std::size_t>(Guard::NoWork)], 1U);
  EXPECT_EQ(t.tracked(0)->admitted_at_us, 180U);

  t.observe(reporting(300, 4, "awaiting-physical"));
  EXPECT_TRUE(tracks(t, 4)) << "awaiting its physical write";
  t.observe(reporting(400, 4, "complete"));
  EXPECT_FALSE(tracks(t, 4));
  EXPECT_EQ(t.total().native_events, 2U);
  // Details fill in order of disposition: admitted in slot 0, awaiting-physical in slot 1,
  // complete in slot 2.
  ASSERT_TRUE(t.detail(2).has_value());
  EXPECT_EQ(t.detail(2)->disposition, Disposition::NativeComplete);
  EXPECT_EQ(t.detail(2)->physical_bytes, 1200U);
  ASSERT_TRUE(t.detail(2)->request.has_value()) << "the request as it was";
  EXPECT_EQ(t.detail(2)->request->admitted_at_us, 180U);
  EXPECT_EQ(native_disposition("aborted"), Disposition::NativeAborted);
  EXPECT_EQ(native_disposition("lost"), Disposition::NativeOther);
}

TEST_F(ProbeTelemetry, OneRowAHalfSecondAndAFinalRowAtOnceOutsideTheQuota) {
  // The first window opens at 1'000, so it is due at 501'000: at 400'000 only 399 ms have passed,
  // at 501'000 exactly 500.
  Telemetry t(1'000);
  EXPECT_FALSE(t.emit(400'000, false)) << "before the first window is due";
  EXPECT_TRUE(t.emit(501'000, false));
  EXPECT_FALSE(t.emit(801'000, false)) << "300 ms later";
  EXPECT_EQ(rows(), 1U);
  EXPECT_TRUE(t.emit(802'000, true));
  EXPECT_EQ(rows(), 2U);
  EXPECT_EQ(t.rows(), 1U) << "a final row is not counted";

  std::uint64_t at = 1'001'000;
  // One periodic row is already counted, so 400 tries a window apart are more than enough to use
  // up the 360 and have the rest refused.
  for (int i = 0; i < 400; ++i, at += kWindowUs) (void)t.emit(at, false);
  EXPECT_EQ(t.rows(), kMaxRows);
  // Past the quota nothing more is tracked or kept, but a final row goes out.
  t.observe(exposing(at, {1}));
  EXPECT_FALSE(tracks(t, 1));
  EXPECT_TRUE(t.emit(at, true));
  const auto events = log_->events();
  EXPECT_NE(events.back().payload.find("final_row=true"), std::string::npos);
  EXPECT_NE(events.back().payload.find("quota_exhausted=true"), std::string::npos);
}

TEST_F(ProbeTelemetry, ARowCarriesItsWindowInTheOneDebugForm) {
  Telemetry t(0);
  tavric_googcc::Response first = exposing(100, {7});
  // A type 0 send supplies the media SSRC; 0x1234 is 4660 in decimal, the form the row prints.
  first.sends.push_back({.type = 0, .ssrc = 0x1234});
  t.observe(first);
  t.disposition(7, 200, Disposition::Admitted, std::nullopt);
  ASSERT_TRUE(t.emit(600'000, false));
  const std::string row = log_->events().back().payload;
  EXPECT_NE(row.find("media_ssrc=\"Some(4660)\""), std::string::npos) << row;
  EXPECT_NE(row.find("Counts { exposed: 1, duplicate_exposures: 0, admitted: 1, expired: 0, trimmed: 0, "
                     "native_events: 0, details_emitted: 1, details_dropped: 0, tracking_dropped: 0 }"),
            std::string::npos)
      << row;
  // The window starts empty again; the running total keeps counting.
  EXPECT_EQ(t.window().exposed, 0U);
  // The detail is counted when the disposition stores it, and that count outlives the window that
  // held the detail.
  EXPECT_EQ(t.total().details_emitted, 1U);
  EXPECT_FALSE(t.detail(0).has_value());

  // Filled in by hand, not through guard(), so first_guard is set while all 14 guard counts stay
  // 0. The padding_template field prints under the name "template".
  Request r{.request = ProbeRequest::of(probe(7)), .exposed_at_us = 100};
  r.first_guard = std::pair(Guard::RetryTime, std::uint64_t{150});
  EXPECT_EQ(debug_text(r),
            "Request { request: ProbeRequest { id: 7, requested_at_us: 10, target_bps: 2000000, duration_us: 15000, "
            "min_delta_us: 0, count: 5 }, exposed_at_us: 100, envelope: None, cutoff_us: None, template: None, "
            "first_guard: Some((RetryTime, 150)), last_guard: None, guard_counts: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0], last_reservation_quote: None, reservation_at_us: None, admitted_at_us: None }");
  EXPECT_EQ(native_googcc_release::debug_text(std::array<std::optional<int>, 2>{1, std::nullopt}), "[Some(1), None]");
}

TEST_F(ProbeTelemetry, TheOwnersTelemetryWritesItsFinalRowWhenDropped) {
  {
    OwnedTelemetry owned = make_owned(0);
    owned->observe(exposing(700, {1}));
    // The move leaves the first pointer null, and unique_ptr does not call its deleter on null, so
    // one row is written and not two.
    OwnedTelemetry moved = std::move(owned);  // one final row, from its last holder
  }
  EXPECT_EQ(rows(), 1U);
  // The deleter is given no time, so the row takes the latest one observed, 700.
  EXPECT_NE(log_->events().back().payload.find("at_us=700"), std::string::npos);
}

}  // namespace
}  // namespace tavric_host::native_googcc_release::probe_telemetry
