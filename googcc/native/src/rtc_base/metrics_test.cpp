#include "googcc/native/src/rtc_base/metrics.h"

#include <gtest/gtest.h>

namespace webrtc::metrics {
namespace {

// One test: the registry is process-wide and, once enabled, stays.
TEST(MetricsTest, SilentUntilEnabledThenClampedAndBounded) {
  EXPECT_EQ(HistogramFactoryGetCounts("WebRTC.Test.Counts", 1, 100, 50), nullptr);
  HistogramAdd(nullptr, 5);  // what callers do with the absent histogram

  Enable();
  Histogram* counts = HistogramFactoryGetCounts("WebRTC.Test.Counts", 1, 100, 50);
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts, HistogramFactoryGetCountsLinear("WebRTC.Test.Counts", 1, 100, 50));
  HistogramAdd(counts, 5);
  HistogramAdd(counts, 5);
  HistogramAdd(counts, -10);   // clamped to min - 1
  HistogramAdd(counts, 1000);  // clamped to max
  EXPECT_EQ(Samples("WebRTC.Test.Counts"), (std::map<int, int>{{0, 1}, {5, 2}, {100, 1}}));

  Histogram* wide = HistogramFactoryGetEnumeration("WebRTC.Test.Enum", 1000);
  for (int i = 1; i <= 400; ++i) HistogramAdd(wide, i);
  EXPECT_EQ(Samples("WebRTC.Test.Enum").size(), 300u);
  HistogramAdd(wide, 1);  // known values still count
  EXPECT_EQ(NumSamples("WebRTC.Test.Enum"), 301);
}

}  // namespace
}  // namespace webrtc::metrics
