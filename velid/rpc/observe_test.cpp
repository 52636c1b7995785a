#include "velid/rpc/observe.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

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
