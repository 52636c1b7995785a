// The probe rows a session reports when the timing switch is on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
int RepliesWithTransitions(Flow& flow) {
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
    EXPECT_FALSE(flow.bridge.reply().contains("lossState")) << "not written by this session";
  }
  return with_rows;
}

TEST(SessionTimingTest, ProbeTransitionsOnlyWithTheSwitchExactlyOne) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "1 "}) {
    const TimingSwitch timing(value);
    Flow flow;
    EXPECT_EQ(RepliesWithTransitions(flow), 0) << (value ? value : "unset");
  }
  const TimingSwitch timing("1");
  Flow flow;
  EXPECT_GT(RepliesWithTransitions(flow), 0);
}

}  // namespace
}  // namespace tavric_googcc::testing
