/*
 * Checks the exact text built from mixed appends, and the edge cases of splitting and hexadecimal.
 */
#include "googcc/native/src/rtc_base/string_builder.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

TEST(StringBuilderTest, AppendsTextNumbersAndFormats) {
  StringBuilder sb;
  sb << "rate " << int64_t{-5} << ' ' << 2u << ' ' << 0.5 << ' ' << true;
  sb.AppendFormat(" [%03d:%s]", 7, "ok");
  EXPECT_EQ(sb.str(), "rate -5 2 0.5 true [007:ok]");
  EXPECT_EQ(sb.Release(), "rate -5 2 0.5 true [007:ok]");
}

TEST(StringHelpersTest, SplitKeepsEmptyPiecesAndHexIsLowerCase) {
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(ToHex(255), "ff");
  // A negative int is printed as its unsigned bit pattern, eight digits for 32 bits.
  EXPECT_EQ(ToHex(-1), "ffffffff");
}

}  // namespace
}  // namespace webrtc
