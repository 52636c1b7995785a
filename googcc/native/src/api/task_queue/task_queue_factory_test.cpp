#include "googcc/native/src/api/task_queue/task_queue_factory.h"

#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <vector>

namespace webrtc {
namespace {

TEST(TaskQueueTest, RunsTasksInOrderWithTheQueueCurrent) {
  auto factory = CreateDefaultTaskQueueFactory();
  auto queue = factory->CreateTaskQueue("googcc-order", TaskQueueFactory::Priority::kNormal);
  std::vector<int> order;
  std::promise<bool> done;
  TaskQueueBase* raw = queue.get();
  for (int i = 0; i < 5; ++i) queue->PostTask([&order, i] { order.push_back(i); });
  queue->PostTask([&] { done.set_value(raw->IsCurrent() && TaskQueueBase::Current() == raw); });
  EXPECT_TRUE(done.get_future().get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(TaskQueueBase::Current(), nullptr);
}

TEST(TaskQueueTest, DelayedTaskRunsAfterImmediateOnes) {
  auto queue = CreateDefaultTaskQueueFactory()->CreateTaskQueue("googcc-delay", TaskQueueFactory::Priority::kLow);
  std::vector<int> order;
  std::promise<void> done;
  // Hold the queue so both tasks are posted before either can run: a delayed
  // task that falls due while the queue is busy still waits behind ready ones.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  queue->PostTask([opened] { opened.wait(); });
  queue->PostDelayedTask(
      [&] {
        order.push_back(2);
        done.set_value();
      },
      1000);
  queue->PostTask([&] { order.push_back(1); });
  gate.set_value();
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Signals when the task holding it is destroyed, run or not.
struct DropSignal {
  explicit DropSignal(std::promise<void>* dropped) : dropped(dropped) {}
  DropSignal(DropSignal&& other) noexcept : dropped(std::exchange(other.dropped, nullptr)) {}
  ~DropSignal() {
    if (dropped != nullptr) dropped->set_value();
  }
  std::promise<void>* dropped;
};

TEST(TaskQueueTest, DeleteFromItsOwnTaskDropsWhatIsStillQueued) {
  auto queue = CreateDefaultTaskQueueFactory()->CreateTaskQueue("googcc-self", TaskQueueFactory::Priority::kNormal);
  TaskQueueBase* raw = queue.release();
  std::promise<void> dropped;
  std::promise<void> delayed_dropped;
  bool late_ran = false;
  raw->PostTask([raw, &late_ran, &dropped, &delayed_dropped] {
    raw->PostTask([&late_ran, signal = DropSignal(&dropped)] { late_ran = true; });
    raw->PostDelayedTask([&late_ran, signal = DropSignal(&delayed_dropped)] { late_ran = true; }, 0);
    raw->Delete();
    // Posting to a stopped queue is a no-op.
    raw->PostTask([&late_ran] { late_ran = true; });
  });
  dropped.get_future().wait();
  delayed_dropped.get_future().wait();
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace webrtc
