#include "platform/mac/appkit/appkit.h"

#include <gtest/gtest.h>

namespace platform::mac::appkit {
namespace {

TEST(AppKitPasteboard, EveryChangeBumpsTheCountAndRaisingCallsThrow) {
  testing::reset();
  EXPECT_EQ(pasteboard_change_count(), 0);
  EXPECT_TRUE(pasteboard_set_string("hello", kTypeString));
  EXPECT_EQ(pasteboard_change_count(), 1);
  EXPECT_EQ(pasteboard_available_type({std::string(kTypePng), std::string(kTypeString)}), std::string(kTypeString));
  EXPECT_EQ(pasteboard_string(kTypeString), "hello");
  testing::external_copy(kTypePng, {1, 2, 3});
  EXPECT_EQ(pasteboard_change_count(), 2);
  EXPECT_EQ(pasteboard_string(kTypeString), std::nullopt);
  EXPECT_EQ(pasteboard_clear_contents(), 3);

  testing::set_pasteboard_writes_fail(true);
  EXPECT_FALSE(pasteboard_set_string("lost", kTypeString));
  EXPECT_EQ(pasteboard_change_count(), 3);
  testing::set_pasteboard_raises(true);
  EXPECT_THROW(pasteboard_change_count(), ObjcException);
  EXPECT_THROW(pasteboard_set_string("x", kTypeString), ObjcException);
  testing::reset();
}

TEST(AppKitCursor, ClassCursorsAndProbedSelectors) {
  testing::reset();
  EXPECT_EQ(current_system_cursor(), "arrowCursor");
  EXPECT_TRUE(cursor_responds_to("IBeamCursor"));
  EXPECT_FALSE(cursor_responds_to("_windowResizeNorthWestSouthEastCursor"));
  testing::set_cursor_selectors({"arrowCursor", "_windowResizeNorthWestSouthEastCursor"});
  EXPECT_TRUE(cursor_responds_to("_windowResizeNorthWestSouthEastCursor"));
  testing::set_current_cursor(std::nullopt);
  EXPECT_EQ(current_system_cursor(), std::nullopt);
}

}  // namespace
}  // namespace platform::mac::appkit
