#include "host/lanes/stream_supervisor/switches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavric_host::stream_supervisor {
namespace {

namespace env = platform::env;

TEST(SwitchesTest, MultiStreamIsOnOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    env::ScopedVar var("TAVRIC_MULTISTREAM", value);
    EXPECT_EQ(enabled(), on) << value.value_or("(unset)");
  }
}

TEST(SwitchesTest, LaneTraceIsOnWheneverTheVariableIsPresent) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"0", true},
      {"", true},
      {"1", true},
      {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(lane_trace_from(env::Value::of(value)), on) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
