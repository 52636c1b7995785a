/*
 * Checks the text and log event of SourceError, the label limit and histograms of ScriptMetrics,
 * and the report LogSink makes of dropped records. The tests that need metrics build their own
 * ScriptMetrics rather than use the process-wide one. Counts and label slots therefore start empty
 * in each, and the exact totals hold in whatever order the tests run.
 */
#include "velid-webdata/backend_virtual/error.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/testing/scoped_capture.h"
#include "velid-webdata/backend_virtual/metrics.h"
#include "velid-webdata/backend_virtual/record.h"
#include "velid-webdata/backend_virtual/script_log.h"

namespace velid_webdata_user::error {
namespace {

TEST(SourceErrorTest, UnsupportedDisplaysCodeKindAndMessage) {
  for (const char* op : {"add", "update", "remove", "update_if", "remove_if"}) {
    const SourceError e = SourceError::unsupported(op);
    EXPECT_EQ(e.kind, Kind::Unsupported);
    EXPECT_EQ(to_string(e), std::string("Unsupported (unsupported): ") + op + " is not supported");
  }
}

TEST(SourceErrorTest, LogEventKindFollowsTheDetail) {
  SourceError plain = SourceError::make(Kind::Internal, "Internal", "catalog cache poisoned");
  plain.target = "rows";
  auto ev = plain.log_event("CaptureSources", "virtual source failed");
  EXPECT_EQ(ev.error_kind, "handler_internal");
  EXPECT_EQ(ev.message, "virtual source failed: Internal (internal): catalog cache poisoned");
  EXPECT_EQ(ev.status, 500);
  EXPECT_TRUE(ev.handler_failure);
  EXPECT_EQ(ev.handler, "CaptureSources");
  EXPECT_EQ(ev.outcome, "error");
  EXPECT_EQ(ev.field, "rows");

  // The copy keeps target "rows", so the expected field "width" shows that the detail's field
  // takes precedence over the target.
  SourceError converted = plain;
  auto d = std::make_shared<Detail>();
  d->conversion = record::CoerceKind::BadValue;
  d->field = "width";
  d->row = 3;
  converted.detail = d;
  converted.outcome = Outcome::Memory;
  ev = converted.log_event("CaptureSources", "virtual source failed");
  EXPECT_EQ(ev.error_kind, "result_bad_value");
  EXPECT_EQ(ev.fault, "bad_value");
  EXPECT_EQ(ev.field, "width");
  EXPECT_EQ(ev.row, 3u);
  EXPECT_EQ(ev.outcome, "memory");
}

TEST(ScriptMetricsTest, LabelsAreBoundedAndEarlierNamesKeepTheirs) {
  metrics::ScriptMetrics m;
  // Fills all 256 label slots, h0 to h255, which makes h256 the first name to be refused. Asking
  // for h0 and h255 again afterwards shows that a full set still answers for the names it holds.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(m.handler_label("h" + std::to_string(i)), "h" + std::to_string(i));
  EXPECT_EQ(m.handler_label("h256"), "_OTHER");
  EXPECT_EQ(m.handler_label("h257"), "_OTHER");
  EXPECT_EQ(m.handler_label("h0"), "h0");
  EXPECT_EQ(m.handler_label("h255"), "h255");
}

TEST(ScriptMetricsTest, RecordsRunsDurationsInSecondsAndHostCalls) {
  metrics::ScriptMetrics m;
  // The half second matters: a duration cut to whole seconds would add 1 instead of 1.5, and the
  // sum of 1.502 below would fail.
  m.record_run("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Ok, std::chrono::milliseconds(1500), 7);
  m.record_run("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Memory, std::chrono::milliseconds(2), 0);
  EXPECT_EQ(m.runs("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Ok), 1u);
  EXPECT_EQ(m.runs("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Memory), 1u);
  // The reading by label alone merges the Ok and the Memory histogram, hence two values although
  // each outcome has its own entry.
  const auto d = m.duration("CaptureSources");
  EXPECT_EQ(d.count, 2u);
  EXPECT_DOUBLE_EQ(d.sum, 1.502);
  // 1.5 s lands in the (1, 2.5] bucket, 2 ms in (0.001, 0.005].
  EXPECT_EQ(d.counts[9], 1u);
  EXPECT_EQ(d.counts[1], 1u);
  EXPECT_EQ(m.host_calls("CaptureSources").sum, 7);
  ASSERT_EQ(metrics::instruments().size(), 7u);
  // record_run takes its duration boundaries from index 1, so this also pins the place of that
  // entry in the list.
  EXPECT_EQ(metrics::instruments()[1].name, "velid_webdata.handler.duration");
}

// Durations are told apart by kind and outcome as the run counts are; host
// calls by kind only, so runs that ended differently add up.
TEST(ScriptMetricsTest, EachInstrumentKeepsItsOwnAttributes) {
  using metrics::HandlerKind;
  metrics::ScriptMetrics m;
  m.record_run("Sources", HandlerKind::VirtualSource, Outcome::Ok, std::chrono::milliseconds(20), 2);
  m.record_run("Sources", HandlerKind::VirtualSource, Outcome::Timeout, std::chrono::seconds(3), 5);
  m.record_run("Sources", HandlerKind::Operation, Outcome::Ok, std::chrono::milliseconds(1), 1);
  EXPECT_DOUBLE_EQ(m.duration("Sources", HandlerKind::VirtualSource, Outcome::Ok).sum, 0.02);
  const auto slow = m.duration("Sources", HandlerKind::VirtualSource, Outcome::Timeout);
  EXPECT_EQ(slow.count, 1u);
  // Boundary 2.5 has index 9 and boundary 5 has index 10; 3 s is above the first and not above the
  // second.
  EXPECT_EQ(slow.counts[10], 1u);  // (2.5, 5]
  // The Operation run ended Ok, so nothing is stored under this key and the reading is an empty
  // histogram.
  EXPECT_EQ(m.duration("Sources", HandlerKind::Operation, Outcome::Timeout).count, 0u);
  const auto calls = m.host_calls("Sources", HandlerKind::VirtualSource);
  EXPECT_EQ(calls.count, 2u);
  // 2 calls from the Ok run and 5 from the Timeout run share one entry, since the outcome is no
  // part of its key.
  EXPECT_EQ(calls.sum, 7);
  EXPECT_EQ(m.host_calls("Sources", HandlerKind::Operation).sum, 1);
  EXPECT_EQ(m.duration("Sources").count, 3u);
  // 2 + 5 from the virtual source runs and 1 from the operation run.
  EXPECT_EQ(m.host_calls("Sources").sum, 8);
}

// A run that kept within its record bound says nothing; one that dropped
// records says so once, at the end, naming the handler and the counts.
TEST(ScriptLogTest, DroppedRecordsAreReportedOnceWhenTheRunEnds) {
  platform::log::testing::ScopedCapture capture("warn");
  metrics::ScriptMetrics m;
  script_log::LogLimits limits;
  // With a bound of two, the quiet sink fills it exactly and the busy one goes three past it.
  limits.records = 2;
  const script_log::Origin origin{velid_webdata_ir::shared_str::SharedStr("CaptureSources"), std::nullopt,
                                  metrics::HandlerKind::VirtualSource};
  script_log::LogSink quiet(limits, m, origin);
  quiet.record();
  quiet.record();
  // finish is called on a moved sink, so nothing may be recorded on it afterwards.
  const auto kept = std::move(quiet).finish();
  EXPECT_EQ(kept.seq, 2u);
  EXPECT_EQ(kept.dropped, 0u);
  EXPECT_EQ(capture.count("script log records were dropped"), 0u);

  script_log::LogSink busy(limits, m, origin);
  for (int i = 0; i < 5; ++i) busy.record();
  const auto dropped = std::move(busy).finish();
  // seq stops at the two records that were kept; the other three of the five are counted in
  // dropped.
  EXPECT_EQ(dropped.seq, 2u);
  EXPECT_EQ(dropped.dropped, 3u);
  ASSERT_EQ(capture.count("script log records were dropped"), 1u);
  // The fields in their order; no request scope is open, so its ids are empty.
  EXPECT_EQ(capture.last("script log records were dropped"),
            "script log records were dropped message=\"script log records were dropped\" handler=\"CaptureSources\" "
            "kind=\"virtual_source\" request_id=\"\" operation_id=\"\" cause_id=\"\" trace_id=\"\" span_id=\"\" "
            "seq=2 dropped=3");
  // The capture covers both sinks, so a single event in total also shows that the quiet run added
  // none.
  ASSERT_EQ(capture.receiver()->events().size(), 1u);
  EXPECT_EQ(capture.receiver()->events()[0].target, "velid_webdata::handler");
}

}  // namespace
}  // namespace velid_webdata_user::error
