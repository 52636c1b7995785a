// The probe rows a session reports when the timing switch is on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "googcc/native/session/session_flow_test_support.h"

namespace tavric_googcc::testing {
namespace {

using nlohmann::json;

// Sets the timing switch for one session's construction and restores it;
// the test's sessions run on its own thread, so nothing reads the
// environment meanwhile.
class TimingSwitch {
 public:
  explicit TimingSwitch(const char* value) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs
    if (const char* old = std::getenv("TAVRIC_NATIVE_GOOGCC_TIMING")) previous_ = old;
    if (value != nullptr) {
      setenv("TAVRIC_NATIVE_GOOGCC_TIMING", value, 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
    } else {
      unsetenv("TAVRIC_NATIVE_GOOGCC_TIMING");  // NOLINT(concurrency-mt-unsafe): no other thread runs
    }
  }
  ~TimingSwitch() {
    if (previous_) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs
      setenv("TAVRIC_NATIVE_GOOGCC_TIMING", previous_->c_str(), 1);
    } else {
      unsetenv("TAVRIC_NATIVE_GOOGCC_TIMING");  // NOLINT(concurrency-mt-unsafe): no other thread runs
    }
  }
  TimingSwitch(const TimingSwitch&) = delete;
  TimingSwitch& operator=(const TimingSwitch&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Runs the start-up probes to their end: a backlog of video, every release
// written. Returns how many replies carried probe transition rows.
int RepliesWithTransitions(Flow& flow, bool timing) {
  int with_rows = 0;
  flow.Enqueue(200, 1000);
  for (int tick = 0; tick < 200; ++tick, flow.t += 1'000) {
    const json emissions = flow.Tick();
    if (flow.bridge.reply().contains("probeTransitions")) {
      const json& rows = flow.bridge.reply()["probeTransitions"];
      EXPECT_FALSE(rows["rows"].empty());
      EXPECT_GE(rows["total"].get<int64_t>(), static_cast<int64_t>(rows["rows"].size()));
      ++with_rows;
    }
    flow.WriteAll(emissions);
    if (!timing) EXPECT_FALSE(flow.bridge.reply().contains("lossState"));
  }
  return with_rows;
}

TEST(SessionTimingTest, ProbeTransitionsOnlyWithTheSwitchExactlyOne) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "1 "}) {
    const TimingSwitch timing(value);
    Flow flow;
    EXPECT_EQ(RepliesWithTransitions(flow, false), 0) << (value ? value : "unset");
  }
  const TimingSwitch timing("1");
  Flow flow;
  EXPECT_GT(RepliesWithTransitions(flow, true), 0);
}

// The loss-state row: right after the encoder target, its keys in order, at
// least 100,000 µs apart and at most 1,800 a session.
TEST(SessionTimingTest, LossStateRowsAreSpacedAndBounded) {
  const TimingSwitch timing("1");
  Flow flow;  // C at 0 writes row 1
  const auto row_of = [&flow](const std::string& line) -> std::optional<nlohmann::ordered_json> {
    flow.bridge.Ok(line);
    const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(flow.bridge.raw());
    if (!reply.contains("lossState")) return std::nullopt;
    auto key = reply.begin();
    while (key.key() != "encoderTargetBps") ++key;
    EXPECT_EQ((++key).key(), "lossState");
    return reply["lossState"];
  };
  EXPECT_FALSE(row_of("Z 99999").has_value()) << "99,999 µs after the first row";
  const std::optional<nlohmann::ordered_json> second = row_of("Z 100000");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["row"], 2);
  EXPECT_EQ((*second)["atUs"], 100'000);
  std::vector<std::string> keys;
  for (auto it = second->begin(); it != second->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"atUs",
                                            "row",
                                            "enabled",
                                            "ready",
                                            "in_alr",
                                            "state",
                                            "published_state",
                                            "observations",
                                            "estimate_bps",
                                            "ack_bps",
                                            "delay_bps",
                                            "lower_bps",
                                            "upper_bps",
                                            "observation_send_us",
                                            "hold_until_us",
                                            "next_hold_us",
                                            "hold_bps",
                                            "recovery_until_us",
                                            "recovery_limit_bps",
                                            "best_bps",
                                            "padding_since_us",
                                            "padding_bps",
                                            "average_loss",
                                            "inherent_loss",
                                            "previous_best_bps",
                                            "winning_candidate_bps",
                                            "winning_candidate_inherent_loss",
                                            "after_loss_guard_bps",
                                            "loss_guard_applied"}));
  EXPECT_TRUE((*second)["enabled"].is_boolean());
  EXPECT_TRUE((*second)["observations"].is_number_integer());
  EXPECT_TRUE((*second)["average_loss"].is_number());
  int64_t t = 100'000;
  for (int64_t row = 3; row <= 1'800; ++row) {
    t += 100'000;
    const json& reply = flow.bridge.Ok("Z " + std::to_string(t));
    ASSERT_TRUE(reply.contains("lossState")) << row;
    ASSERT_EQ(reply["lossState"]["row"], row);
  }
  EXPECT_FALSE(row_of("Z " + std::to_string(t + 100'000)).has_value()) << "the 1,801st eligible command";
}

}  // namespace
}  // namespace tavric_googcc::testing
