/*
 * Checks that only the release which empties the count returns true, and that overflow ends the
 * process.
 */
#include "googcc/native/src/rtc_base/ref_counter.h"

#include <gtest/gtest.h>

#include <limits>

namespace webrtc::webrtc_impl {
namespace {

TEST(RefCounterTest, CountsAndReportsTheLastRelease) {
  RefCounter counter(1);
  EXPECT_TRUE(counter.HasOneRef());
  counter.IncRef();
  EXPECT_FALSE(counter.HasOneRef());
  EXPECT_FALSE(counter.DecRef());
  EXPECT_TRUE(counter.DecRef());
}

TEST(RefCounterDeathTest, OverflowIsAFault) {
  // Starting at the maximum makes the first IncRef() fail.
  RefCounter counter(std::numeric_limits<int>::max());
  EXPECT_DEATH(counter.IncRef(), "Check failed");
}

}  // namespace
}  // namespace webrtc::webrtc_impl
