/*
 * Checks the activation latch on a virtual-time runtime by spawning waiters on ready() and then
 * deciding, failing or dropping the activation. Waiters must be polled before the decision if they
 * are to be seen waiting, so the tests yield first and check that they are unfinished.
 */
#include "host/policy/native_googcc_root/activation.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace tavric_host::native_googcc_root {
namespace {

using platform::runtime::Runtime;
using platform::runtime::spawn;
using platform::runtime::Task;
using platform::runtime::yield_now;
using Ready = std::expected<void, std::string>;

TEST(Activation, WaitersWakeTogetherOnTheDecision) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto activation = Activation::make();
    auto first = spawn(activation->ready());
    auto second = spawn(activation->ready());
    // Yielding lets both spawned tasks run up to their wait; without it they would be unfinished
    // merely because they had not started.
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_FALSE(first.is_finished()) << "undecided: it waits";
    EXPECT_FALSE(second.is_finished());
    activation->set_activated();
    EXPECT_TRUE((co_await first).value().has_value());
    EXPECT_TRUE((co_await second).value().has_value());
    EXPECT_TRUE((co_await activation->ready()).has_value()) << "decided: no wait";
    // A later decision replaces the earlier one, so a new call to ready() sees the failure
    // although activation had succeeded.
    activation->set_failed(kLifetimeEnded);
    EXPECT_EQ((co_await activation->ready()).error(), "native sender lifetime ended")
        << "a session that ended after activation says so";
  }());
}

TEST(Activation, AFailureSetBeforehandIsReturnedUnchanged) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto activation = Activation::make();
    activation->set_failed("native desktop session superseded before it registered");
    EXPECT_EQ((co_await activation->ready()).error(), "native desktop session superseded before it registered");
  }());
}

TEST(Activation, DroppingEveryHolderClosesPendingWaiters) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto activation = Activation::make();
    auto waiter = spawn(activation->ready());
    co_await yield_now();
    EXPECT_FALSE(waiter.is_finished());
    // This was the only holder, so the channel's sender goes with it and the pending waiter wakes
    // with an error.
    activation.reset();
    const Ready result = (co_await waiter).value();
    EXPECT_EQ(result.error(), "native activation closed");
  }());
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
