/*
 * Drives Trace with hand-built rows and controller responses and checks what it keeps, what it
 * counts as unreadable and what it logs when destroyed. Most tests feed one JSON key at a time
 * through output_with and then inspect the frozen witnesses. The log tests depend on object
 * lifetime, because a trace writes only in its destructor. A recording receiver stands in for the
 * global log so that those lines can be read back.
 */
#include "host/policy/native_googcc_release/service_trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_release::service_trace {
namespace {

using Json = nlohmann::json;

// Traces local to a test body are destroyed before TearDown, so their closing lines still go to
// the recorder and not to the restored global log.
class ServiceTrace : public ::testing::Test {
 protected:
  void SetUp() override { platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value()); }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

// Builds a response with a single entry in its loosely typed map, so only the handler for that key
// has work to do beyond the Response row.
tavric_googcc::Response output_with(std::string key, Json value, std::uint64_t at_us = 1000) {
  tavric_googcc::Response out;
  out.time_us = at_us;
  out.event = "T";
  out.other[std::move(key)] = std::move(value);
  return out;
}

TEST_F(ServiceTrace, AWitnessHoldsTheLastFiveHundredAndTwelveRowsOldestFirst) {
  Trace trace;
  for (std::uint64_t i = 1; i <= 600; ++i) trace.record(BatchRow{.at = i, .begin = true, .ready = 0});
  EXPECT_EQ(trace.row_count(), kRing);
  // 600 rows into 512 slots overwrite 600 - 512 = 88, which makes row 89 the oldest left.
  EXPECT_EQ(trace.overwritten_rows(), 88U);
  trace.freeze(5, "late-abandon", 3);
  ASSERT_EQ(trace.witnesses().size(), 1U);
  const Snapshot& witness = trace.witnesses().front();
  ASSERT_EQ(witness.rows.size(), kRing);
  EXPECT_EQ(std::get<BatchRow>(witness.rows.front()).at, 89U);
  EXPECT_EQ(std::get<BatchRow>(witness.rows.back()).at, 600U);
  EXPECT_EQ(witness.overwritten_rows, 88U);
  // Before the ring is full a witness starts at the first row.
  Trace young;
  young.record(BatchRow{.at = 7});
  young.freeze(1, "late-abandon", 1);
  EXPECT_EQ(std::get<BatchRow>(young.witnesses().front().rows.at(0)).at, 7U);
}

TEST_F(ServiceTrace, AnEstimateRejectedProbeIsWitnessedOnce) {
  Trace trace;
  const Json events{{"probeAtUs", 4000}, {"probeId", 12}, {"probeFailure", 2}};
  trace.response(output_with("controllerEvents", events), 10, 20);
  // The same probe id and time again: another Response row, but no second witness.
  trace.response(output_with("controllerEvents", events), 30, 40);
  ASSERT_EQ(trace.witnesses().size(), 1U);
  EXPECT_EQ(trace.witnesses()[0].reason, "estimate-rejected");
  EXPECT_EQ(trace.witnesses()[0].trigger_us, 4000U);
  EXPECT_EQ(trace.witnesses()[0].cluster, 12);
  // A new id at the same time is a different pair, so it freezes again. The negative time that
  // follows is refused before it reaches the comparison.
  trace.response(output_with("controllerEvents", {{"probeAtUs", 4000}, {"probeId", 13}, {"probeFailure", 2}}), 0, 0);
  trace.response(output_with("controllerEvents", {{"probeAtUs", -1}, {"probeId", 14}, {"probeFailure", 2}}), 0, 0);
  EXPECT_EQ(trace.witnesses().size(), 2U) << "another probe is witnessed; a negative time is not";
}

TEST_F(ServiceTrace, UnreadableTransitionsAndFeedbackCountAsUnknown) {
  Trace trace;
  // The first row lacks its time and raises the unknown count, the second has another reason and
  // is ignored, and the third freezes. As rows are handled in order, the third's witness already
  // carries the unknown count of 1.
  const Json transitions{{"rows",
                          {{{"reason", "late-abandon"}, {"id", 5}},
                           {{"reason", "complete"}, {"id", 6}},
                           {{"reason", "late-abandon"}, {"atUs", 900}, {"id", 7}}}}};
  trace.response(output_with("probeTransitions", transitions), std::nullopt, std::nullopt);
  EXPECT_EQ(trace.unknown(), 1U) << "the late abandon without a time";
  ASSERT_EQ(trace.witnesses().size(), 1U);
  EXPECT_EQ(trace.witnesses()[0].cluster, 7);
  EXPECT_EQ(trace.witnesses()[0].unknown, 1U);

  const Json sent_probe{
      {"pacingInfo", {{"probeClusterId", 4}}}, {"sequenceNumber", 77}, {"sendTimeUs", 500}, {"sizeIpBytes", 1200}};
  // In order: a negative cluster, which is skipped before its missing fields matter; a packet with
  // no sent object; a probe with an explicit null receive time, which is recorded; and a probe
  // with no receive time at all. The second and fourth raise the unknown count from 1 to 3.
  const Json feedback{{"feedbackTimeUs", 800},
                      {"packets",
                       {{{"sent", {{"pacingInfo", {{"probeClusterId", -1}}}}}, {"receiveTimeUs", 600}},
                        {{"receiveTimeUs", 600}},
                        {{"sent", sent_probe}, {"receiveTimeUs", nullptr}},
                        {{"sent", sent_probe}}}}};
  const std::size_t before = trace.row_count();
  trace.response(output_with("normalizedFeedback", feedback, 2000), std::nullopt, std::nullopt);
  EXPECT_EQ(trace.unknown(), 3U) << "no sent object, and a probe packet without its receive time";
  ASSERT_EQ(trace.row_count(), before + 2) << "the Response row and one Feedback row";
  trace.freeze(1, "late-abandon", 1);
  const auto& rows = trace.witnesses().back().rows;
  // The Response row is recorded before the feedback it carries, so it is second from the end.
  const Json response = Json::parse(row_json(rows.at(rows.size() - 2)));
  EXPECT_EQ(response["kind"], "Response");
  EXPECT_EQ(response["processed"], 2000);
  EXPECT_EQ(response["event"], 'T');
  // Compares the exact text, since the order of the keys is part of what row_json promises.
  EXPECT_EQ(row_json(rows.back()),
            R"({"kind":"Feedback","processed":2000,"feedback":800,"sequence":77,"cluster":4,"sent":500,)"
            R"("received":null,"bytes":1200})");
}

TEST_F(ServiceTrace, TheDropWritesTheNewestEightWitnessesAndTheSummary) {
  {
    // The inner block destroys the trace, which is what writes the lines examined below.
    auto trace = std::make_unique<Trace>();
    trace->record(CommandRow{.request = 1, .processed = 2, .returned = 3, .event = 84, .ready = 0, .due = 9});
    // Ten freezes with room for eight push out triggers 0 and 1, so the first line logged is the
    // one for trigger 2.
    for (std::uint64_t i = 0; i < 10; ++i) trace->freeze(i, "late-abandon", static_cast<std::int64_t>(i));
    EXPECT_EQ(trace->evicted_snapshots(), 2U);
  }
  std::vector<std::string> witnesses;
  std::string summary;
  for (const auto& e : log_->events()) {
    // The summary has to be tested first, because its message also begins with the witness
    // message.
    if (e.payload.starts_with("native GoogCC service witness summary")) {
      summary = e.payload;
    } else if (e.payload.starts_with("native GoogCC service witness")) {
      witnesses.push_back(e.payload);
    }
  }
  ASSERT_EQ(witnesses.size(), kWitnesses);
  // The trailing space stops a longer number that starts with 2 from matching.
  EXPECT_NE(witnesses.front().find("trigger_us=2 "), std::string::npos) << witnesses.front();
  EXPECT_NE(witnesses.front().find("evicted_snapshots=2"), std::string::npos);
  // The rows are logged as one string field, so their quotes appear escaped in the payload.
  EXPECT_NE(witnesses.front().find(R"(\"kind\":\"Command\")"), std::string::npos) << witnesses.front();
  EXPECT_NE(summary.find("retained_snapshots=8 evicted_snapshots=2"), std::string::npos) << summary;
}

TEST(ServiceTraceSwitch, ExistsOnlyForExactlyOne) {
  for (const auto& [value, on] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{"1", true}, {"true", false}, {std::nullopt, false}}) {
    const platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", value);
    // A trace that gets created here dies at the end of the EXPECT statement and logs its summary
    // at info level, which the error filter keeps out.
    platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                           platform::log::Filter::parse("error").value());
    EXPECT_EQ(Trace::enabled() != nullptr, on) << value.value_or("(unset)");
    platform::log::testing::reset_global();
  }
}

}  // namespace
}  // namespace tavric_host::native_googcc_release::service_trace
