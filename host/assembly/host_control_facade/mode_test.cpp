/*
 * Checks how the text of environment variables becomes a control mode, the multi-stream switch and
 * the command rate. The table tests hand their values straight to the parsing functions, so they
 * touch neither the environment nor the process's stored mode. TheProcessKeepsItsFirstSelection
 * goes through the real variable instead and leaves a mode stored for the rest of the process.
 */
#include "host/assembly/host_control_facade/mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace tavric_host::host_control_facade {
namespace {

using platform::env::Value;

TEST(ModeSelectionTest, OnlyTheExactNamesSelectAMode) {
  struct Case {
    std::optional<std::string> value;
    std::optional<HostControlMode> mode;  // none: refused
    std::string quoted_value;             // as the refusal quotes it
  };
  const Case cases[] = {
      {std::nullopt, HostControlMode::Actor, ""},
      {"actor", HostControlMode::Actor, ""},
      {"reference", HostControlMode::Reference, ""},
      {"Actor", std::nullopt, "\"Actor\""},
      {" actor", std::nullopt, "\" actor\""},
      {"actor\n", std::nullopt, "\"actor\\n\""},
      {"", std::nullopt, "\"\""},
      {"say \"hi\"\\", std::nullopt, "\"say \\\"hi\\\"\\\\\""},
      {"ref\x01", std::nullopt, "\"ref\\u{1}\""},
      // Not UTF-8: the refusal quotes the lossy text.
      {std::string("act\xFFor"), std::nullopt, "\"act\xEF\xBF\xBDor\""},
      {std::string("\xE2\x82"), std::nullopt, "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto mode = mode_from(Value::of(c.value));
    if (c.mode) {
      ASSERT_TRUE(mode.has_value());
      EXPECT_EQ(*mode, *c.mode);
      continue;
    }
    // An assertion that ends the test, because reading error() from a result that holds a mode is
    // undefined.
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error().message(),
              "TAVRIC_HOST_CONTROL_MODE must be exactly \"reference\" or \"actor\"; got " + c.quoted_value +
                  " — refusing to start (D-04: no silent fallback between control authorities)");
  }
}

TEST(ModeSelectionTest, TheDebugFormNamesTheValue) {
  std::ostringstream out;
  out << ModeSelectionError{"x\"y"};
  EXPECT_EQ(out.str(), "ModeSelectionError { value: \"x\\\"y\" }");
}

// Each test runs in a process of its own (as ctest runs them); run alone,
// this one sees the cell unset at first.
TEST(ModeSelectionTest, TheProcessKeepsItsFirstSelection) {
  // A stored mode cannot be taken back, so a second run in the same process, or one after another
  // selection, skips the refusal part and still passes as long as the stored mode is Actor.
  if (!selected_mode()) {
    platform::env::ScopedVar bad("TAVRIC_HOST_CONTROL_MODE", "Actor");
    EXPECT_FALSE(select_host_control_mode().has_value());
    EXPECT_EQ(selected_mode(), std::nullopt) << "a refused value stores nothing";
  }
  {
    platform::env::ScopedVar actor("TAVRIC_HOST_CONTROL_MODE", "actor");
    EXPECT_EQ(select_host_control_mode(), HostControlMode::Actor);
  }
  // The cell now answers before the environment is read, so neither a different valid name nor an
  // invalid one changes the result.
  platform::env::ScopedVar later("TAVRIC_HOST_CONTROL_MODE", "reference");
  EXPECT_EQ(select_host_control_mode(), HostControlMode::Actor);
  platform::env::ScopedVar broken("TAVRIC_HOST_CONTROL_MODE", "nonsense");
  EXPECT_EQ(select_host_control_mode(), HostControlMode::Actor);
}

TEST(ModeSelectionTest, MultiStreamIsOnForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {{"1", true},     {std::nullopt, false}, {"", false},
                                                               {"true", false}, {"01", false},         {"1 ", false}};
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(multistream_from(Value::of(value)), on) << value.value_or("<unset>");
  }
}

TEST(ModeSelectionTest, CommandRateIsAWholeNumberFromOneToAThousand) {
  // Both ends of the range are included and their neighbours 0 and 1001 are not. The eleven-digit
  // value does not fit in 32 bits, so it catches a parser that wraps instead of refusing.
  const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
      {"20", 20.0},           {"1", 1.0},
      {"1000", 1000.0},       {std::nullopt, std::nullopt},
      {"", std::nullopt},     {"0", std::nullopt},
      {"1001", std::nullopt}, {"-2", std::nullopt},
      {"2.5", std::nullopt},  {"20 ", std::nullopt},
      {"x", std::nullopt},    {"99999999999", std::nullopt}};
  for (const auto& [value, rate] : cases) {
    EXPECT_EQ(command_rate_from(Value::of(value)), rate) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade
