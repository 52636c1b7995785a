#include "host/policy/native_policy/switches.h"

#include <gtest/gtest.h>

namespace tavric_host::native_policy {
namespace {

using namespace std::chrono_literals;
using platform::env::Value;

TEST(PeriodicKeyInterval, FivePercentOfTheRateHeldToThreeToFifteenSeconds) {
  struct Case {
    std::chrono::nanoseconds current;
    std::uint64_t key_bytes;
    std::uint32_t rate;
    std::chrono::nanoseconds next;
  };
  // 100,000 bytes at 4 Mbit/s takes 5 % of the rate for 4 s.
  for (const Case& c : {
           Case{10s, 100'000, 4'000'000, 4s},
           Case{4s, 100'000, 1'000'000, 15s},
           Case{4s, 100'000, 100'000'000, 3s},
           Case{4s, 122'500, 4'000'000, 4s},       // 4.9 s: within 1.25×
           Case{4s, 127'500, 4'000'000, 5'100ms},  // 5.1 s adopted
           Case{4s, 82'500, 4'000'000, 4s},        // 3.3 s: 4.125 is not below 4
           Case{4s, 77'500, 4'000'000, 3'100ms},   // 3.1 s adopted
           Case{4s, 0, 4'000'000, 4s},
           Case{4s, 100'000, 0, 4s},
       }) {
    EXPECT_EQ(periodic_key_interval(c.current, c.key_bytes, c.rate), c.next) << c.key_bytes << " at " << c.rate;
  }
}

TEST(StartBps, ReadsKilobitsRaisedToTheFloor) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t bps;
  };
  for (const Case& c : {Case{"100", 400'000}, Case{"5000", 5'000'000}, Case{"+5000", 5'000'000},
                        Case{"4294968", 4'294'967'295u}, Case{" 5000", 2'000'000}, Case{"abc", 2'000'000},
                        Case{"-5", 2'000'000}, Case{"99999999999", 2'000'000}, Case{std::nullopt, 2'000'000}}) {
    EXPECT_EQ(start_bps_from(Value::of(c.text)), c.bps) << c.text.value_or("(unset)");
  }
  platform::env::ScopedVar set("TAVRIC_RTP_START_KBPS", "3000");
  EXPECT_EQ(start_bps(), 3'000'000u) << "read at every call";
}

TEST(NativeSwitches, ParseRules) {
  EXPECT_EQ(hevc_encoder_share_from(Value::of("  700000 ")), 700'000u);
  EXPECT_EQ(hevc_encoder_share_from(Value::of("100")), 500'000u);
  EXPECT_EQ(hevc_encoder_share_from(Value::of("-5")), 1'000'000u);
  EXPECT_EQ(hevc_encoder_share_from(Value::of(std::nullopt)), 1'000'000u);
  EXPECT_TRUE(on_unless_zero(Value::of("false")));
  EXPECT_TRUE(on_unless_zero(Value::of(std::nullopt)));
  EXPECT_FALSE(on_unless_zero(Value::of("0")));
  EXPECT_TRUE(on_unless_other_text(Value::of(std::nullopt)));
  EXPECT_TRUE(on_unless_other_text(Value::of(std::string("\xff"))));
  EXPECT_TRUE(on_unless_other_text(Value::of("1")));
  EXPECT_FALSE(on_unless_other_text(Value::of("0")));
  EXPECT_FALSE(on_unless_other_text(Value::of("")));
  EXPECT_TRUE(flag_exactly_one(Value::of("1")));
  EXPECT_FALSE(flag_exactly_one(Value::of("true")));
  EXPECT_EQ(clamp_payload_share(300'000), 500'000u);
  EXPECT_EQ(clamp_payload_share(2'000'000), 1'000'000u);
  EXPECT_EQ(clamp_payload_share(700'000), 700'000u);
}

}  // namespace
}  // namespace tavric_host::native_policy
