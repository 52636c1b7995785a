// The service loop settles every deadline when it passes, in virtual time.
#include "host/policy/recovery_publication/service_loop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime.h"

namespace tavric_host::recovery_publication {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

TEST(ServiceLoop, DeadlinesPassingWhileTheBodyRunsAreServicedOnTime) {
  auto runtime = rt::Runtime::virtual_time();
  const auto owner = Owner::with_clock(Clock{[] { return rt::now(); }, [] { return std::uint64_t{1'000'000}; }});
  const auto body = [](Owner o) -> rt::Task<int> {
    co_await rt::sleep(1s);
    // A claim opened while the loop waits: the watch wakes it.
    o.request_for_source([] { return 1; }, RecoveryRequester{}, KeyframeReason::SubscriberJoin, {});
    co_await rt::sleep(20s);
    co_return 5;
  };
  const int out = runtime.block_on(run(owner, body(owner)));
  EXPECT_EQ(out, 5);
  const auto v = owner.view();
  EXPECT_FALSE(v.current);
  EXPECT_EQ(v.serviced_count, 1u);
  EXPECT_EQ(v.max_overdue_us, 0u);  // settled the moment it fell due
  EXPECT_EQ(v.last_serviced_outcome, static_cast<std::uint8_t>(Phase::Failed));
}

TEST(ServiceLoop, AVoidBodyEndsTheLoop) {
  auto runtime = rt::Runtime::virtual_time();
  const auto owner = Owner::with_clock(Clock{[] { return rt::now(); }, [] { return std::uint64_t{0}; }});
  bool ran = false;
  const auto body = [](bool* flag) -> rt::Task<void> {
    co_await rt::sleep(1s);
    *flag = true;
  };
  runtime.block_on(run(owner, body(&ran)));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavric_host::recovery_publication
