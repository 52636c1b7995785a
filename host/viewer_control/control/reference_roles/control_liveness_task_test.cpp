/*
 * Drives run_control_liveness on a virtual clock with small hand-written loops and checks the
 * result, the time taken, the log and the retirement count. The fixture swaps a recording receiver
 * in as the global log around a test, and its helper builds a runtime and a retirement whose
 * callback bumps a shared counter. One test lets the lease run out under a loop that never
 * answers; the other has the loop end by itself, with and without an error.
 */
#include "host/viewer_control/control/reference_roles/control_liveness_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::authority {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

class ControlLivenessTask : public ::testing::Test {
 protected:
  void SetUp() override { platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value()); }
  void TearDown() override { platform::log::testing::reset_global(); }

  // Runs `loop` to its end on virtual time with a fresh retirement; how long it took.
  rt::Duration run(ControlLoop loop, ControlResult& result) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // The retirement and the loop go in as parameters, so the coroutine's frame owns them for as
    // long as it runs. `out` stays a reference, which holds because block_on returns before the
    // caller's result goes away.
    return runtime.block_on([](std::shared_ptr<control_liveness::Retirement> retirement, ControlLoop loop,
                               ControlResult& out) -> rt::Task<rt::Duration> {
      const rt::Instant start = rt::now();
      auto task = run_control_liveness(std::move(retirement), std::move(loop));
      out = co_await std::move(task);
      co_return rt::now() - start;
    }(control_liveness::Retirement::make([count = retired_] { count->fetch_add(1); }), std::move(loop), result));
  }

  // The retirement's callback holds its own copy of this pointer, so the count does not depend on
  // the fixture's lifetime.
  std::shared_ptr<std::atomic<int>> retired_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(ControlLivenessTask, APageThatStopsAnsweringEndsAfterTheGrace) {
  ControlResult result;
  const rt::Duration waited = run(
      [](control_liveness::Lease lease) -> rt::Task<ControlResult> {
        EXPECT_TRUE(lease.ready(control_liveness::kLeaseVersion, lease.binding()));
        co_await rt::sleep_forever();  // never a pong
        co_return ControlResult{};
      },
      result);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "negotiated control liveness expired");
  // The lease's 10 s, then its 60 s grace.
  EXPECT_EQ(waited, 70s);
  // Both the explicit retire() and the guard act on this retirement, yet its callback runs once.
  EXPECT_EQ(retired_->load(), 1);
  EXPECT_EQ(log_->count("control ended: negotiated control liveness expired"), 1u);
}

TEST_F(ControlLivenessTask, TheLoopsOwnEndIsTheTasksAndRetiresOnce) {
  struct Case {
    std::optional<std::string> error;
  };
  // The log is not cleared between the cases, so the clean one goes first: after the failing one
  // its expected count of 0 would already be 1.
  for (const Case& c : {Case{std::nullopt}, Case{"control challenge outbox closed"}}) {
    SCOPED_TRACE(c.error.value_or("clean"));
    retired_->store(0);
    ControlResult result;
    run(
        [error = c.error](control_liveness::Lease) -> rt::Task<ControlResult> {
          if (error) co_return std::unexpected(ControlError{*error});
          co_return ControlResult{};
        },
        result);
    EXPECT_EQ(result.has_value(), !c.error);
    EXPECT_EQ(retired_->load(), 1);
    EXPECT_EQ(log_->count("control ended: "), c.error ? 1u : 0u);
    if (c.error) EXPECT_EQ(log_->count("control ended: control challenge outbox closed"), 1u);
  }
}

}  // namespace
}  // namespace tavric_host::control::authority
