/*
 * Checks how environment text becomes pipeline settings, table by table: each row sets variables
 * for one turn of the loop, builds the settings anew and compares them. The tables also fix where
 * the switches differ: the pipeline's own values are trimmed, while the cadence and budget
 * switches are not.
 */
#include "host/lanes/lane_pump/b3_knobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/lanes/lane_pump/lane_gate.h"

namespace tavric_host::lane_pump {
namespace {

namespace env = platform::env;
using Opt = std::optional<std::string>;

TEST(B3KnobsTest, ZeroCopyIsOffOnlyForFalseInAnyCaseOrZero) {
  const std::pair<Opt, bool> cases[] = {
      {std::nullopt, true}, {" FALSE ", false}, {"False", false}, {"0", false},     {"\t0\n", false},
      {"no", true},         {"off", true},      {"", true},       {"falsey", true},
  };
  for (const auto& [value, on] : cases) {
    env::ScopedVar var("TAVRIC_B3_ZEROCOPY", value);
    EXPECT_EQ(B3Knobs::from_env().zero_copy, on) << value.value_or("(unset)");
  }
}

// One text is tried on three variables at once, since rates and qualities share a parser but not a
// fallback: "abc" gives 24, 16 and no quality.
TEST(B3KnobsTest, RatesAndQualitiesAreTrimmedDecimalsWithAnOptionalPlus) {
  const std::pair<Opt, std::optional<std::uint32_t>> cases[] = {
      {" 30 ", 30}, {"+7", 7}, {"0", 0},    {"4294967295", 4294967295u}, {"-5", {}}, {"+", {}}, {"4294967296", {}},
      {"abc", {}},  {"", {}},  {"3 0", {}}, {std::nullopt, {}},
  };
  for (const auto& [value, parsed] : cases) {
    env::ScopedVar base("TAVRIC_B3_BASE_MBPS", value);
    env::ScopedVar chroma("TAVRIC_B3_CHROMA_MBPS", value);
    env::ScopedVar cq("TAVRIC_B3_BASE_CQ", value);
    const B3Knobs k = B3Knobs::from_env();
    EXPECT_EQ(k.base_mbps, parsed.value_or(24)) << value.value_or("(unset)");
    EXPECT_EQ(k.chroma_mbps, parsed.value_or(16)) << value.value_or("(unset)");
    EXPECT_EQ(k.base_cq, parsed) << value.value_or("(unset)");
    EXPECT_EQ(env_cq("TAVRIC_B3_BASE_CQ"), parsed) << value.value_or("(unset)");
  }
}

TEST(B3KnobsTest, SummaryNamesTheModes) {
  const std::pair<B3Knobs, std::string> cases[] = {
      {B3Knobs{std::nullopt, std::nullopt, 24, 16, false}, "base 24Mbps [CBR], chroma 16Mbps [CBR]"},
      {B3Knobs{20, std::nullopt, 24, 16, false}, "base 24Mbps [capped-VBR cq=20], chroma 16Mbps [CBR]"},
      {B3Knobs{20, 30, 24, 16, true},
       "ZERO-COPY base 24Mbps (IOSurface→VideoToolbox, no readback) + gated 4:4:4 chroma 16Mbps"},
  };
  for (const auto& [knobs, text] : cases) EXPECT_EQ(knobs.summary(), text);
}

TEST(B3KnobsTest, NativeCadenceIsSuppressedUnlessSetToSomethingOtherThanOne) {
  // The value is handed in directly, because the process-wide answer is computed only once and
  // could not follow the rows. "1 " counts as something other than "1", as nothing is trimmed.
  const std::pair<Opt, bool> cases[] = {{std::nullopt, true}, {"1", true}, {"0", false}, {"1 ", false}, {"", false}};
  for (const auto& [value, suppressed] : cases) {
    EXPECT_EQ(native_cadence_suppressed_from(env::Value::of(value)), suppressed) << value.value_or("(unset)");
  }
}

// With blanks kept, " 300" does not parse and the budget stays at 250 ms, while "+300" is
// accepted. Sizes are given in KiB: 64 becomes 65,536 bytes, and the default of 98,304 bytes is 96
// KiB.
TEST(B3KnobsTest, BudgetSwitchesAreNotTrimmed) {
  struct Case {
    Opt ms, min_kb, nonbase;
    std::uint64_t want_ms, want_min_bytes;
    bool want_nonbase;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 250, 98'304, false},
      {" 300", "64", "1", 250, 65'536, true},
      {"+300", "0", "1 ", 300, 0, false},
      {"0", "abc", "true", 0, 98'304, false},
      // A KiB count past 64 bits of bytes saturates instead of wrapping.
      {"1", "18446744073709551615", std::nullopt, 1, 18'446'744'073'709'551'615u, false},
  };
  for (const Case& c : cases) {
    env::ScopedVar ms("TAVRIC_BUDGET_MS", c.ms);
    env::ScopedVar min_kb("TAVRIC_BUDGET_MIN_KB", c.min_kb);
    env::ScopedVar nonbase("TAVRIC_BUDGET_NONBASE", c.nonbase);
    // The variables must be set before this call, which takes its values from them.
    const auto gate = lane_gate::BudgetGate::from_env(true, nullptr);
    EXPECT_EQ(gate.budget_ms(), c.want_ms) << c.ms.value_or("(unset)");
    EXPECT_EQ(gate.min_bytes(), c.want_min_bytes) << c.min_kb.value_or("(unset)");
    EXPECT_EQ(gate.nonbase(), c.want_nonbase) << c.nonbase.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump
