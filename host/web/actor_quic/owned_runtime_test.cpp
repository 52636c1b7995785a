#include "host/web/actor_quic/owned_runtime.h"

#include <gtest/gtest.h>

#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::actor_quic {
namespace {

namespace rt = platform::runtime;

rt::Task<void> fails() {
  rt::panic("driver broke");
  co_return;
}

rt::Task<void> waits(rt::oneshot::Receiver<int> gate) { (void)co_await std::move(gate); }

// Spawns another driver once it is released, as a connection driver spawned
// while the join runs would.
rt::Task<void> spawns_late(std::shared_ptr<OwnedRuntime> owner, rt::oneshot::Receiver<int> gate,
                           std::shared_ptr<bool> late_ran) {
  (void)co_await std::move(gate);
  owner->spawn([](std::shared_ptr<bool> ran) -> rt::Task<void> {
    *ran = true;
    co_return;
  }(std::move(late_ran)));
}

class OwnedRuntimeTest : public ::testing::Test {
 public:
  OwnedRuntimeTest() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("warn").value());
  }
  ~OwnedRuntimeTest() override { platform::log::testing::reset_global(); }
  std::size_t failures_logged() const {
    std::size_t n = 0;
    for (const auto& l : log_->lines()) n += l.find("Actor QUIC driver failed") != std::string::npos ? 1 : 0;
    return n;
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  rt::Runtime runtime_ = rt::Runtime::virtual_time();
};

TEST_F(OwnedRuntimeTest, AFailedDriverIsReportedOnceWhenReapedAndFailsTheJoin) {
  runtime_.block_on([](OwnedRuntimeTest* t) -> rt::Task<void> {
    auto owner = std::make_shared<OwnedRuntime>();
    auto [tx, rx] = rt::oneshot::channel<int>();
    owner->spawn(fails());
    while (!owner->failed()) {
      co_await rt::yield_now();
      owner->spawn(waits(rt::oneshot::channel<int>().second));  // each spawn reaps first
    }
    EXPECT_EQ(t->failures_logged(), 1U);
    owner->spawn(waits(std::move(rx)));
    (void)tx.send(1);
    EXPECT_FALSE(co_await owner->join_all());
    EXPECT_EQ(t->failures_logged(), 1U);
    EXPECT_EQ(owner->recorded(), 0U);
  }(this));
}

TEST_F(OwnedRuntimeTest, JoinWaitsForDriversSpawnedWhileItRuns) {
  runtime_.block_on([](OwnedRuntimeTest* t) -> rt::Task<void> {
    auto owner = std::make_shared<OwnedRuntime>();
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto late_ran = std::make_shared<bool>(false);
    owner->spawn(spawns_late(owner, std::move(rx), late_ran));
    auto joining = rt::spawn(owner->join_all());
    co_await rt::yield_now();
    EXPECT_FALSE(joining.is_finished());
    (void)tx.send(1);
    auto clean = co_await joining;
    EXPECT_TRUE(clean.has_value() && *clean);
    EXPECT_TRUE(*late_ran);
    EXPECT_EQ(owner->recorded(), 0U);
    EXPECT_EQ(t->failures_logged(), 0U);
  }(this));
}

}  // namespace
}  // namespace tavric_host::actor_quic
