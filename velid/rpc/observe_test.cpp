#include "velid/rpc/observe.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/log/testing/span_recorder.h"

namespace velid::rpc::observe {
namespace {

using namespace std::chrono_literals;

TEST(CallObsTest, CompletesOnceAndOnlyWhenStartedWithDebugOn) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("velid=debug").value());
  CallObs on(Telemetry::start_call());
  on.finish("S", "m", 3, "peer", 0);
  on.finish("S", "m", 3, "peer", 13);
  platform::log::testing::replace_global(log, platform::log::Filter::parse("velid=info").value());
  CallObs off(Telemetry::start_call());
  platform::log::testing::replace_global(log, platform::log::Filter::parse("velid=debug").value());
  off.finish("S", "m", 4, "peer", 0);  // debug was off when it started
  const auto lines = log->lines();
  platform::log::testing::reset_global();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("rpc completed"), std::string::npos);
  EXPECT_NE(lines[0].find("status=0"), std::string::npos);
  EXPECT_TRUE(on.observed());
}

TEST(CallObsTest, OpensItsSpanOnceAndCompletesInsideIt) {
  platform::log::testing::ScopedCapture log("velid=debug");
  platform::log::testing::ScopedSpanCapture spans;
  velid_transport_core::envelope::StreamHeader first{.service = "S", .method = "m", .call_id = -2};
  velid_transport_core::envelope::StreamHeader second{.service = "T", .method = "n", .call_id = 9};
  CallObs obs(Telemetry::start_call());
  obs.open_inner(first, "node-a");
  obs.open_inner(second, "node-b");  // already opened: nothing
  obs.on_behalf_of(identity::ForwardedIdentity{.roles = {"viewer"}, .principal = "https://idp|alice"});
  const std::uint64_t id = obs.span().id();
  obs.finish("S", "m", -2, "node-a", 0);
  obs.finish("S", "m", -2, "node-a", 0);
  EXPECT_TRUE(obs.span().is_disabled());

  const auto rpc = spans.named("rpc");
  ASSERT_EQ(rpc.size(), 1U);
  EXPECT_EQ(rpc[0].id, id);
  EXPECT_EQ(rpc[0].fields[0], "service=\"S\"");
  EXPECT_EQ(rpc[0].fields[2], "call_id=-2");
  EXPECT_EQ(rpc[0].fields.back(), "principal=\"https://idp|alice\"");
  EXPECT_TRUE(rpc[0].closed);
  const auto events = log.receiver()->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events[0].payload.starts_with("rpc completed"));
  EXPECT_EQ(events[0].span, id);
}

TEST(CallObsTest, NoSpanWithoutAListener) {
  platform::log::testing::ScopedCapture log("velid=debug");
  CallObs obs(Telemetry::start_call());
  obs.open_inner(velid_transport_core::envelope::StreamHeader{.service = "S"}, "node-a");
  EXPECT_TRUE(obs.opened());
  EXPECT_TRUE(obs.span().is_disabled());
  obs.finish("S", "", 0, "node-a", 0);
  const auto events = log.receiver()->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].span, 0U);
}

TEST(CallObsTest, ElapsedAndErrorStatus) {
  const MonoInstant t0{};
  EXPECT_EQ(elapsed_us(t0, t0 + 1500ms), 1'500'000U);
  EXPECT_EQ(elapsed_us(t0, t0 + 999ns), 0U);
  EXPECT_EQ(error_status(velid::error::Error::connection("gone")), 14);
  EXPECT_EQ(error_status(velid::error::Error::transport("reset")), 14);
  EXPECT_EQ(error_status(velid::error::Error::rpc(9, "x")), 9);
  EXPECT_EQ(error_status(velid::error::Error::rpc(42, "x")), 2);
  EXPECT_EQ(error_status(velid::error::Error::rpc(101, "x")), 101);
  EXPECT_EQ(error_status(velid::error::Error(velid::error::DocNotFound{"d"})), 2);
}

}  // namespace
}  // namespace velid::rpc::observe
