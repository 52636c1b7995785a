// The latches across runtime worker threads: what a task wrote before it
// triggered is visible to every task that saw the trigger, and no waiter
// misses it, however the workers interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;

struct Handoff {
  int written = 0;  // plain data, published by the trigger
};

rt::Task<int> read_after_stop(std::shared_ptr<StopSignal> stop, std::shared_ptr<Handoff> data) {
  co_await stop->wait();
  co_return data->written;
}

rt::Task<void> write_then_trigger(std::shared_ptr<StopSignal> stop, std::shared_ptr<Handoff> data) {
  data->written = 42;
  stop->trigger();
  co_return;
}

TEST(LatchThreadsTest, EveryWaiterOnAnyWorkerSeesTheStopAndWhatPrecededIt) {
  auto runtime = rt::Runtime::multi_thread(3);
  for (int round = 0; round < 20; ++round) {
    runtime.block_on([]() -> rt::Task<void> {
      auto stop = StopSignal::create();
      auto data = std::make_shared<Handoff>();
      std::vector<rt::JoinHandle<int>> waiters;
      waiters.reserve(8);
      for (int i = 0; i < 8; ++i) waiters.push_back(rt::spawn(read_after_stop(stop, data)));
      auto trigger = rt::spawn(write_then_trigger(stop, data));
      for (auto& w : waiters) EXPECT_EQ((co_await w).value(), 42);
      (void)co_await trigger;
    }());
  }
}

rt::Task<std::string> wait_failure(lane_pump::lane_gate::LaneFailure latch) { co_return co_await latch.wait(); }

rt::Task<void> fail_lane(lane_pump::lane_gate::LaneFailure latch, std::string lane) {
  latch.fail(lane, "reset");
  co_return;
}

TEST(LatchThreadsTest, ConcurrentLaneFailuresLatchExactlyOneMessage) {
  auto runtime = rt::Runtime::multi_thread(3);
  for (int round = 0; round < 20; ++round) {
    runtime.block_on([]() -> rt::Task<void> {
      lane_pump::lane_gate::LaneFailure latch;
      std::vector<rt::JoinHandle<std::string>> waiters;
      waiters.reserve(4);
      for (int i = 0; i < 4; ++i) waiters.push_back(rt::spawn(wait_failure(latch)));
      auto chroma = rt::spawn(fail_lane(latch, "chroma"));
      auto audio = rt::spawn(fail_lane(latch, "audio"));
      (void)co_await chroma;
      (void)co_await audio;
      const std::string first = *latch.failed();
      EXPECT_TRUE(first == "chroma lane failed: reset" || first == "audio lane failed: reset") << first;
      for (auto& w : waiters) EXPECT_EQ((co_await w).value(), first);
    }());
  }
}

rt::Task<void> report_once(DoneGuard guard) {
  guard.report(ForwarderEnd::source_closed());
  co_return;
}

TEST(LatchThreadsTest, GuardsOnManyWorkersReportOnceEach) {
  auto runtime = rt::Runtime::multi_thread(3);
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::mpsc::unbounded_channel<Completion>();
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.reserve(16);
    for (std::uint32_t sid = 0; sid < 16; ++sid) tasks.push_back(rt::spawn(report_once(DoneGuard(tx, sid, 1))));
    for (auto& t : tasks) (void)co_await t;
    std::vector<bool> seen(16, false);
    for (int i = 0; i < 16; ++i) {
      auto c = rx.try_recv();
      if (!c) {
        ADD_FAILURE() << "missing completion " << i;
        co_return;
      }
      EXPECT_FALSE(seen[c->sid]);
      seen[c->sid] = true;
    }
    EXPECT_FALSE(rx.try_recv().has_value());
  }());
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
