#include "host/web/actor_quic/settings.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::actor_quic {
namespace {

using platform::env::Value;

Value set(std::string v) { return Value::of(std::move(v)); }

TEST(ActorQuicSettings, SendWindowFollowsTheSwitch) {
  struct Case {
    Value value;
    std::uint64_t kb;
    std::uint64_t bytes;  // 0: the library's own window
  } cases[] = {
      {Value{}, 1024, 1'048'576},
      {set("0"), 0, 0},
      {set("abc"), 1024, 1'048'576},
      {set(""), 1024, 1'048'576},
      {set("-5"), 1024, 1'048'576},
      {set("12k"), 1024, 1'048'576},
      {set("4096"), 4096, 4'194'304},
      {set("+2048"), 2048, 2'097'152},
      {set(" 2048"), 1024, 1'048'576},  // not trimmed
      {set("2048 "), 1024, 1'048'576},
      {set("+"), 1024, 1'048'576},
      {set("++2048"), 1024, 1'048'576},
      {set("+-5"), 1024, 1'048'576},
      {set("+0"), 0, 0},
      {set("18446744073709551616"), 1024, 1'048'576},                                               // 2^64: overflow
      {set("18014398509481984"), 18014398509481984ULL, std::numeric_limits<std::uint64_t>::max()},  // 2^54 KiB
  };
  for (const auto& c : cases) {
    const auto kb = send_window_kb_from(c.value);
    EXPECT_EQ(kb, c.kb) << c.value.text().value_or("<unset>");
    EXPECT_EQ(transport_config(kb, true, true).send_window, c.bytes) << c.value.text().value_or("<unset>");
  }
}

// BBR and send fairness are off only for exactly "0".
TEST(ActorQuicSettings, OnlyAZeroTurnsBbrOrSendFairnessOff) {
  struct Case {
    Value value;
    bool bbr;
  } cases[] = {{Value{}, true},    {set("0"), false}, {set("false"), true},
               {set("off"), true}, {set("1"), true},  {set(" 0"), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(bbr_from(c.value), c.bbr) << c.value.text().value_or("<unset>");
    EXPECT_EQ(send_fairness_from(c.value), c.bbr) << c.value.text().value_or("<unset>");
    EXPECT_EQ(transport_config(1024, c.bbr, true).congestion,
              c.bbr ? platform::quic::CongestionControl::bbr : platform::quic::CongestionControl::cubic);
  }
  EXPECT_EQ(loss_threshold_in_force(false), "n/a");
  EXPECT_TRUE(transport_config(1024, true, true).send_fairness);
  EXPECT_FALSE(transport_config(1024, true, false).send_fairness);
}

TEST(ActorQuicSettings, TransportKeepsConnectionsAliveAndTimesOutIdleOnes) {
  const auto t = transport_config(1024, false, true);
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(5));
  EXPECT_EQ(t.idle_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(t.bbr_loss_threshold.has_value());
}

TEST(ActorQuicSettings, LossThresholdMustBeAFiniteFractionInBounds) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("warn").value());
  struct Case {
    Value value;
    std::optional<double> want;
  } cases[] = {
      {Value{}, std::nullopt},    {set(" 0.05\t"), 0.05},       {set("0.02"), 0.02},        {set("0.1"), 0.1},
      {set("0.2"), std::nullopt}, {set("0.01"), std::nullopt},  {set("NaN"), std::nullopt}, {set("inf"), std::nullopt},
      {set("5e-2"), 0.05},        {set("0.05x"), std::nullopt}, {set(""), std::nullopt},
  };
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(loss_threshold_from(c.value), c.want) << c.value.text().value_or("<unset>");
    // Unset is silent; every refused value is reported once.
    if (c.value.is_set() && !c.want) ++warnings;
    ASSERT_EQ(log->lines().size(), warnings) << c.value.text().value_or("<unset>");
  }
  const auto last = log->lines().back();
  EXPECT_NE(last.find("TAVRIC_WT_BBR_LOSS_THRESHOLD"), std::string::npos) << last;
  EXPECT_NE(last.find("min=0.02"), std::string::npos) << last;
  EXPECT_NE(last.find("max=0.1"), std::string::npos) << last;
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::actor_quic
