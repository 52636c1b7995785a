/*
 * Tests the logging macros from call site to receiver, using a receiver that records events in
 * place of real output. Each test installs a receiver and a filter in the process-wide state,
 * logs, and then reads the recorded payloads. They cover how a call site's cached decision follows
 * filter changes and how fields are turned into text.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace platform::log {
namespace {

using testing::RecordingReceiver;

class LogFacadeTest : public ::testing::Test {
 protected:
  // The receiver and filter are shared by the whole process, so they must not leak into the next
  // test.
  void TearDown() override { testing::reset_global(); }
  std::shared_ptr<RecordingReceiver> install(std::string_view filter) {
    auto receiver = std::make_shared<RecordingReceiver>();
    testing::replace_global(receiver, Filter::parse(filter).value());
    return receiver;
  }
};

void log_from_one_site(int& evaluated) {
  // One call site, so its cached decision is what the test exercises.
  TAVRIC_DEBUG("tavric_host::input", "pointer moved", {"x", ++evaluated});
}

TEST_F(LogFacadeTest, CallSiteCacheFollowsFilterChanges) {
  int evaluated = 0;
  auto first = install("info");
  // With "info" the maximum is 3 and debug is 4, so the site is turned away before its cache is
  // consulted.
  log_from_one_site(evaluated);
  EXPECT_TRUE(first->events().empty());
  EXPECT_EQ(evaluated, 0) << "a filtered-out event must not evaluate its fields";

  auto second = install("info,tavric_host::input=debug");
  // The new filter raises the maximum to debug and the generation has moved on, so the same site
  // decides afresh.
  log_from_one_site(evaluated);
  ASSERT_EQ(second->events().size(), 1u);
  EXPECT_EQ(second->events()[0].payload, "pointer moved x=1");

  testing::reset_global();
  log_from_one_site(evaluated);
  EXPECT_EQ(second->events().size(), 1u) << "nothing installed: events are lost";
}

TEST_F(LogFacadeTest, FieldsKeepEachEventOnOneLine) {
  auto receiver = install("trace");
  const std::string error_text = "bad \"input\"\nsecond line";
  TAVRIC_WARN("velid::rpc", "call failed\nretrying", {"code", 14}, {"retry", true}, {"wait", 0.25},
              {"bytes", std::uint64_t{18446744073709551615ULL}}, {"error", error_text}, {"ctl", "\x01"});
  TAVRIC_INFO("velid::rpc", "no fields");
  ASSERT_EQ(receiver->events().size(), 2u);
  EXPECT_EQ(receiver->events()[0].level, Level::warn);
  EXPECT_EQ(receiver->events()[0].target, "velid::rpc");
  EXPECT_EQ(receiver->events()[0].payload,
            "call failed retrying code=14 retry=true wait=0.25 bytes=18446744073709551615 "
            "error=\"bad \\\"input\\\"\\nsecond line\" ctl=\"\\x01\"");
  EXPECT_EQ(receiver->events()[1].payload, "no fields");
}

}  // namespace
}  // namespace platform::log
