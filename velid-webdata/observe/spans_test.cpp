#include "velid-webdata/observe/spans.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace velid_webdata_observe::spans {
namespace {

namespace log = platform::log;

// Spans take their fields while info is on for their target, and are
// disabled (recording changes nothing, never fails) while it is off.
TEST(SpansTest, FieldsOfEnabledSpansAndInertDisabledOnes) {
  auto recorder = std::make_shared<log::testing::RecordingReceiver>();
  log::testing::replace_global(recorder, log::Filter(log::Level::info));
  Span h = handler("CaptureSources", "virtual_source");
  ASSERT_TRUE(h.enabled());
  EXPECT_EQ(h.name(), "velid_webdata.handler");
  EXPECT_EQ(h.field("handler"), "CaptureSources");
  EXPECT_EQ(h.field("kind"), "virtual_source");
  EXPECT_EQ(h.field("outcome"), "");
  record_outcome(h, "timeout");
  EXPECT_EQ(h.field("outcome"), "timeout");
  Span f = execute_fragment(3, velid_webdata_ir::source::BackendId{"virtual:wd"});
  EXPECT_EQ(f.name(), "velid_webdata.execute.fragment");
  EXPECT_EQ(f.field("fragment"), "3");
  EXPECT_EQ(f.field("backend"), "virtual:wd");
  // A span without `outcome` is left as it is.
  record_outcome(f, "ok");
  EXPECT_FALSE(f.field("outcome"));
  EXPECT_TRUE(recorder->events().empty());

  log::testing::replace_global(recorder, log::Filter(log::Level::warn));
  Span off = handler("CaptureSources", "virtual_source");
  EXPECT_FALSE(off.enabled());
  record_outcome(off, "ok");
  EXPECT_FALSE(off.field("outcome"));
  EXPECT_FALSE(execute_fragment(0, velid_webdata_ir::source::BackendId{"mem"}).enabled());
  log::testing::reset_global();
}

}  // namespace
}  // namespace velid_webdata_observe::spans
