#include "host/capture/signpost/signpost.h"

#include <gtest/gtest.h>

namespace tavric_host::signpost {
namespace {

TEST(Signpost, PresenceOfTheVariableDecidesAndAnEmptyValueCounts) {
  EXPECT_FALSE(handle_for(nullptr));
  auto h = handle_for("");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->subsystem, "com.ilvex.tavric");
  EXPECT_EQ(h->category, "encode");
  // This test process runs without the variable: intervals are not emitted.
  if (!LOG()) {
    auto before = testing::intervals_begun();
    encode_begin(7 | kEncodeIdBit);
    EXPECT_EQ(testing::intervals_begun(), before);
  }
}

}  // namespace
}  // namespace tavric_host::signpost
