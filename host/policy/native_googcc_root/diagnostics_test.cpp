// The rate summary and the timing rows, fed controller replies directly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "host/policy/native_googcc_coordinator/testing/stop_log.h"
#include "host/policy/native_googcc_root/summary.h"
#include "host/policy/native_googcc_root/timing.h"

namespace tavric_host::native_googcc_root {
namespace {

using native_googcc_coordinator::testing::Logged;
using tavric_googcc::Response;

// A bare reply carrying an event and a time; tests fill in the fields they need, and those left
// alone stand for absent diagnostics.
Response at(std::uint64_t us, std::string event = "T") {
  Response r;
  r.event = std::move(event);
  r.time_us = us;
  return r;
}

// Rate rows follow the change of whole second: 0 and 999,999 share one and give one row, while
// 1,000,000 starts the next and gives two.
TEST(RateSummary, RateRowsFollowWholeSecondsAndSummariesTwoSeconds) {
  struct Case {
    std::uint64_t second;
    std::size_t rate_rows;
  };
  for (const Case c : {Case{999'999, 1}, Case{1'000'000, 2}}) {
    Logged logged;
    {
      // The inner scope destroys the summary, which is what writes the row with final_row=true
      // before the counts are read.
      Summary summary(7);
      EXPECT_FALSE(summary.observe(at(0)));
      EXPECT_FALSE(summary.observe(at(c.second)));
    }
    EXPECT_EQ(logged.count("native GoogCC rate control"), c.rate_rows) << c.second;
    EXPECT_EQ(logged.count("native GoogCC owner summary media_ssrc=7 final_row=true"), 1U);
  }
  // The first reply arrives at 1,999,999 and the summary is due one microsecond later, so the
  // two-second periods are not measured from the first reply.
  Summary summary(7);
  EXPECT_FALSE(summary.observe(at(1'999'999)));
  EXPECT_TRUE(summary.observe(at(2'000'000)));
  EXPECT_FALSE(summary.observe(at(3'999'999)));
  EXPECT_TRUE(summary.observe(at(4'000'000)));
}

TEST(RateSummary, DiagnosticsPrintAsTextAndAudioBytesCount) {
  Logged logged;
  Summary summary(7);
  Response r = at(0);
  // A string, a number and a null in turn: the number 3 prints as quoted text, and a null prints
  // as "none", just like the acked rate that is not set at all.
  r.other["lastProbeFailure"] = "timeout";
  r.other["rcState"] = 3;
  r.other["alr"] = nullptr;
  r.other["adapterOutstandingBytes"] = 1'234;
  r.queue_bytes = 9'000;
  r.sends = {tavric_googcc::Sent{.size_ip_bytes = 500, .type = 5},
             tavric_googcc::Sent{.size_ip_bytes = 700, .type = 6}};
  // A deferred reply counts as an attempt and not as an accepted report; the accepted count below
  // reaches 3 from the three later replies alone.
  r.raw_rtcp_result = tavric_googcc::FeedbackDisposition{.status = tavric_googcc::FeedbackStatus::kDeferred,
                                                         .command_processing_time_us = 40};
  summary.observe(r);
  const std::string row = logged.last("native GoogCC rate control");
  EXPECT_NE(row.find("rc_state=\"3\""), std::string::npos) << row;
  EXPECT_NE(row.find("last_probe_failure=\"timeout\""), std::string::npos) << row;
  EXPECT_NE(row.find("alr=\"none\""), std::string::npos) << row;
  EXPECT_NE(row.find("acked_bps=\"none\""), std::string::npos) << row;
  EXPECT_EQ(summary.physical_bytes_by_class()[5], 500U);
  EXPECT_EQ(summary.deferred_attempts(), 1U);
  EXPECT_EQ(summary.inflight_bytes(), std::optional<std::uint64_t>(1'234));
  EXPECT_EQ(summary.peak_queue_bytes(), 9'000U);
  auto high_water = std::make_shared<std::atomic<std::size_t>>(12);
  summary.set_inbox_high_water(high_water);
  // emit also starts a new period by clearing the peaks, which lets the loop below measure its own
  // maximum.
  summary.emit(false);
  EXPECT_NE(logged.last("native GoogCC owner summary").find("inbox_high_water=12"), std::string::npos);
  EXPECT_EQ(summary.peak_queue_bytes(), 0U);
  EXPECT_EQ(summary.peak_feedback_processing_us(), 0U);
  // The processing time runs from the RTCP's read to the command that took
  // it (none when the clock reads earlier), not the session clock itself.
  for (const auto& [read_us, processed_us] : {std::pair<std::uint64_t, std::uint64_t>{3'000'000, 3'000'450},
                                              {3'100'000, 3'100'120},
                                              {3'200'000, 3'199'000}}) {
    // The differences are 450 and 120; the third time is 1,000 earlier than its read and gives
    // none. A plain unsigned subtraction would wrap to a huge peak there.
    Response fed = at(processed_us);
    fed.raw_rtcp_result = tavric_googcc::FeedbackDisposition{.reader_observed_at_us = read_us,
                                                             .command_processing_time_us = processed_us};
    summary.observe(fed);
  }
  EXPECT_EQ(summary.peak_feedback_processing_us(), 450U);
  EXPECT_EQ(summary.accepted_reports(), 3U);
  summary.emit(false);
  EXPECT_NE(logged.last("native GoogCC owner summary").find("peak_feedback_processing_us=450"), std::string::npos);
  // Without diagnostics the counters read from them become none.
  summary.observe(at(10));
  // The last reply carries no adapterOutstandingBytes, so the earlier 1,234 must not linger.
  EXPECT_EQ(summary.inflight_bytes(), std::nullopt);
}

TEST(TimingRows, AWindowClosesAtOneHundredMilliseconds) {
  Logged logged;
  timing::Timing timing(7, at(1'000, "C"));
  EXPECT_EQ(logged.count("native GoogCC timing armed media_ssrc=7"), 1U);
  // The window began at 1,000, so this is 99,999 µs in and it stays open; 101,000 completes
  // 100,000 and also begins the next window.
  timing.observe(at(100'999));
  EXPECT_EQ(timing.rows(), 0U);
  timing.observe(at(101'000));
  EXPECT_EQ(timing.rows(), 1U);
  EXPECT_EQ(timing.begin_us(), 101'000U);
}

TEST(TimingRows, ReleasesAreMatchedToSendsOrCountedUnknown) {
  Logged logged;
  timing::Timing timing(7, at(0, "C"));
  Response released = at(10);
  // There are 64 slots for releases awaiting a send, so ids 1 to 64 are held and 65 is counted
  // unknown.
  for (std::int64_t id = 1; id <= 65; ++id) {
    released.emissions.push_back(tavric_googcc::Emission{.packet_id = id, .emitted_at_us = 10});
  }
  timing.observe(released);
  EXPECT_EQ(timing.window().unknown, 1U);  // the 65th finds no slot
  EXPECT_EQ(timing.retained(), 64U);

  Response sent = at(50);
  // Packet 1 was released at 10, sent at 30 and accounted for by the reply at 50, giving 20 for
  // each delay.
  sent.sends = {tavric_googcc::Sent{.packet_id = 1, .size_ip_bytes = 1'200, .type = 0, .physical_send_time_us = 30},
                tavric_googcc::Sent{.packet_id = 2, .size_ip_bytes = 300, .type = 2, .physical_send_time_us = 5},
                tavric_googcc::Sent{.packet_id = 99, .size_ip_bytes = 100, .type = 5, .physical_send_time_us = 40}};
  sent.discarded_packet_ids = {3};
  timing.observe(sent);
  // packet 2 was sent before its release and 99 was never released; audio is not a timing type.
  EXPECT_EQ(timing.window().unknown, 1U + 3U);
  EXPECT_EQ(timing.window().release_to_start_max_us, 20U);
  EXPECT_EQ(timing.window().start_to_account_max_us, 20U);
  EXPECT_EQ(timing.window().physical_bytes[0], 1'200U);
  // 64 held releases less packets 1 and 2, which were sent, and 3, which was discarded.
  EXPECT_EQ(timing.retained(), 61U);
}

TEST(TimingRows, ProbeAndWindowFlagsReadOnlyExactValues) {
  Logged logged;
  timing::Timing timing(7, at(0, "C"));
  Response r = at(10);
  // The integer 1 is not the boolean true, so it does not mark a probe.
  r.other["probeActive"] = 1;
  // In flight equal to the window already counts as full.
  r.other["externalCongestionWindowBytes"] = 5'000;
  r.other["inFlightBytes"] = 5'000;
  timing.observe(r);
  EXPECT_FALSE(timing.probe_active());
  EXPECT_TRUE(timing.cwnd_full());
  // Replacing the reply drops the two byte counts, and cwnd_full goes back to false without them.
  r = at(20);
  r.other["probeActive"] = true;
  r.other["controllerEvents"] = nlohmann::json::array({1, 2, 3});  // too short: kept out
  timing.observe(r);
  EXPECT_TRUE(timing.probe_active());
  EXPECT_FALSE(timing.cwnd_full());
  EXPECT_EQ(timing.window().unknown, 1U);
  // Time is charged to the state that held before a reply: the probe turns on at 20, so 10 to 20
  // adds nothing and 20 to 30 adds 10.
  EXPECT_EQ(timing.window().probe_us, 0U);
  timing.observe(at(30));
  EXPECT_EQ(timing.window().probe_us, 10U);
}

// The array is read by position and the object by key, so the value i in slot i must match the key
// numbered i; the unlisted key is ignored.
TEST(TimingRows, ControllerEventsReadAsObjectOrArray) {
  nlohmann::json array = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) array.push_back(i);
  const auto from_array = timing::controller_events(array);
  ASSERT_TRUE(from_array.has_value());
  nlohmann::json object = {{"revision", 0},      {"delayAtUs", 1}, {"delayBps", 2},        {"delayState", 3},
                           {"lossAtUs", 4},      {"lossBps", 5},   {"lossFraction256", 6}, {"lossExpectedPackets", 7},
                           {"probeAtUs", 8},     {"probeId", 9},   {"probeBps", 10},       {"probeFailure", 11},
                           {"extra", "kept out"}};
  EXPECT_EQ(timing::controller_events(object), from_array);
  EXPECT_EQ(timing::controller_events_text(*from_array).substr(0, 30), "{revision: 0, delay_at_us: 1, ");
  object["revision"] = -1;
  EXPECT_EQ(timing::controller_events(object), std::nullopt);
}

// The row as the controller session writes it: "atUs" in camelCase, its
// flags as booleans and its loss figures as decimal ratios.
TEST(TimingRows, LossStateReadsTheControllerSessionsOwnRow) {
  const nlohmann::json row = nlohmann::json::parse(
      R"({"atUs":450000,"row":3,"enabled":true,"ready":true,"in_alr":false,"state":1,"published_state":1,)"
      R"("observations":12,"estimate_bps":1500000,"ack_bps":1400000,"delay_bps":-1,"lower_bps":-1,)"
      R"("upper_bps":1600000,"observation_send_us":440000,"hold_until_us":-1,"next_hold_us":-1,"hold_bps":-1,)"
      R"("recovery_until_us":-1,"recovery_limit_bps":-1,"best_bps":1500000,"padding_since_us":-1,"padding_bps":-1,)"
      R"("average_loss":0.03125,"inherent_loss":0.5,"previous_best_bps":-1,"winning_candidate_bps":1500000,)"
      R"("winning_candidate_inherent_loss":0,"after_loss_guard_bps":1500000,"loss_guard_applied":false})");
  // The booleans read as 1 and 0, and figures of -1 are accepted in this row, unlike the negative
  // revision in controller_events.
  const auto fields = timing::loss_state(row);
  ASSERT_TRUE(fields.has_value());
  const std::string text = timing::loss_state_text(*fields);
  EXPECT_EQ(text.substr(0, 53), "{at_us: 450000, row: 3, enabled: 1, ready: 1, in_alr:") << text;
  EXPECT_NE(text.find("average_loss: 0.03125, inherent_loss: 0.5,"), std::string::npos) << text;
  EXPECT_NE(text.find("winning_candidate_inherent_loss: 0, loss_guard_applied: 0}"), std::string::npos) << text;
  // A figure of the wrong kind still refuses the row.
  nlohmann::json bad = row;
  // A fraction passes for the loss ratios but not for state.
  bad["state"] = 1.5;
  EXPECT_EQ(timing::loss_state(bad), std::nullopt);
}

TEST(TimingRows, TheQuotaEndsAtRow1800) {
  Logged logged;
  {
    timing::Timing timing(7, at(0, "C"));
    // Each reply closes one 100,000 µs window; the last would be row 1,801 and is not written.
    for (std::uint64_t i = 1; i <= 1'801; ++i) timing.observe(at(i * 100'000));
    EXPECT_EQ(timing.rows(), 1'800U);
    Response late = at(200'000'000);
    // Past the quota the probe transitions are not logged either, and destroying the timing adds
    // no final row: row 1800 is still the last.
    late.other["probeTransitions"] = nlohmann::json::array();
    timing.observe(late);
  }
  EXPECT_EQ(logged.count("native GoogCC timing window"), 1'800U);
  EXPECT_NE(logged.last("native GoogCC timing window").find("row=1800 final_row=false quota_exhausted=true"),
            std::string::npos);
  EXPECT_EQ(logged.count("native GoogCC probe transitions"), 0U);
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
