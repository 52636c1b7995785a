// The self-test switch: its run length, and when it is not asked for.
#include "tavric-app/main.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavric_app {
namespace {

TEST(TwochainProbeSwitchTest, RunLengthFromTheVariable) {
  struct Case {
    std::optional<std::string> bytes;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
      {std::string(""), 10},
      {std::string("abc"), 10},
      {std::string("30"), 30},
      {std::string("+5"), 5},
      {std::string("0"), 0},
      {std::string("5s"), 10},
      {std::string("-1"), 10},
      {std::string("+"), 10},
      {std::string("18446744073709551616"), 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(twochain_probe_seconds(::platform::env::Value::of(c.bytes)), c.seconds) << c.bytes.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tavric_app
