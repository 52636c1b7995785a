#include "platform/mac/dispatch/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace platform::mac::dispatch {
namespace {

TEST(SerialQueue, RunsBlocksInOrderAndNeverTwoAtOnce) {
  auto q = Queue::create("com.example.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    q->async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  testing::drain(*q);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, DelayedBlocksRunAfterEarlierDueOnesAndOnTheQueue) {
  auto q = Queue::create("com.example.timers");
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  bool on_queue = true;
  // The immediate block is queued before either timer exists, and the two
  // due times are far apart, so a loaded machine cannot reorder them.
  q->async([&] {
    std::lock_guard lock(mu);
    order.push_back(0);
  });
  q->after(std::chrono::milliseconds(300), [&] {
    std::lock_guard lock(mu);
    on_queue = on_queue && q->is_current();
    order.push_back(2);
    last.set_value();
  });
  q->after(std::chrono::milliseconds(1), [&] {
    std::lock_guard lock(mu);
    on_queue = on_queue && q->is_current();
    order.push_back(1);
  });
  last.get_future().wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(on_queue);
  EXPECT_FALSE(q->is_current());
}

TEST(SerialQueue, BlockHookHoldsLaterBlocksUntilReleased) {
  auto q = Queue::create("com.example.blocked");
  auto guard = testing::block(*q);
  guard.wait_entered();
  std::atomic<bool> ran{false};
  q->async([&] { ran = true; });
  // The later block cannot have run: the worker is inside the blocking block.
  EXPECT_FALSE(ran.load());
  guard.release();
  testing::drain(*q);
  EXPECT_TRUE(ran.load());
}

TEST(SerialQueue, DestroyingDropsQueuedBlocksWithoutRunningThem) {
  auto ctx = std::make_shared<int>(7);
  std::weak_ptr<int> weak = ctx;
  std::atomic<bool> ran{false};
  {
    auto q = Queue::create("com.example.drop");
    q->after(std::chrono::hours(1), [ctx, &ran] { ran = true; });
    ctx.reset();
  }
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(weak.expired());
}

// Sets its promise when destroyed.
struct SignalOnDrop {
  std::promise<void> dropped;
  ~SignalOnDrop() { dropped.set_value(); }
};

TEST(SerialQueue, TheLastReferenceMayGoInsideItsOwnBlock) {
  std::promise<void> gate;
  auto signal = std::make_shared<SignalOnDrop>();
  std::future<void> worker_done = signal->dropped.get_future();
  {
    auto q = Queue::create("com.example.self");
    // The first block holds the queue's last reference once `q` goes; the
    // second is still queued when that reference drops, so its context goes
    // only when the worker has left the queue's loop.
    q->async([q, opened = gate.get_future().share()] { opened.wait(); });
    q->async([signal = std::move(signal)] { ADD_FAILURE() << "a block ran after its queue was gone"; });
  }
  gate.set_value();
  worker_done.wait();  // the worker finished its loop on state that is still alive
}

}  // namespace
}  // namespace platform::mac::dispatch
