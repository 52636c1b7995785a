#include "velid-webdata/backend_virtual/error.h"

#include <gtest/gtest.h>

#include <memory>

#include "velid-webdata/backend_virtual/metrics.h"
#include "velid-webdata/backend_virtual/record.h"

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
  for (int i = 0; i < 256; ++i) EXPECT_EQ(m.handler_label("h" + std::to_string(i)), "h" + std::to_string(i));
  EXPECT_EQ(m.handler_label("h256"), "_OTHER");
  EXPECT_EQ(m.handler_label("h257"), "_OTHER");
  EXPECT_EQ(m.handler_label("h0"), "h0");
  EXPECT_EQ(m.handler_label("h255"), "h255");
}

TEST(ScriptMetricsTest, RecordsRunsDurationsInSecondsAndHostCalls) {
  metrics::ScriptMetrics m;
  m.record_run("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Ok, std::chrono::milliseconds(1500), 7);
  m.record_run("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Memory, std::chrono::milliseconds(2), 0);
  EXPECT_EQ(m.runs("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Ok), 1u);
  EXPECT_EQ(m.runs("CaptureSources", metrics::HandlerKind::VirtualSource, Outcome::Memory), 1u);
  const auto d = m.duration("CaptureSources");
  EXPECT_EQ(d.count, 2u);
  EXPECT_DOUBLE_EQ(d.sum, 1.502);
  // 1.5 s lands in the (1, 2.5] bucket, 2 ms in (0.001, 0.005].
  EXPECT_EQ(d.counts[9], 1u);
  EXPECT_EQ(d.counts[1], 1u);
  EXPECT_EQ(m.host_calls("CaptureSources").sum, 7);
  ASSERT_EQ(metrics::instruments().size(), 7u);
  EXPECT_EQ(metrics::instruments()[1].name, "velid_webdata.handler.duration");
}

}  // namespace
}  // namespace velid_webdata_user::error
