#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Mpsc, BoundedSendWaitsForSpaceAndKeepsOrder) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(2);
    auto producer = [](mpsc::Sender<int> tx) -> Task<void> {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
    };
    auto h = spawn(producer(tx));
    std::vector<int> got;
    while (got.size() < 10) {
      auto v = co_await rx.recv();
      got.push_back(*v);
    }
    (void)co_await h;
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The test's own sender is still alive: nothing ends the stream yet.
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::empty);
  }());
}

TEST(Mpsc, DroppedPermitFreesItsSlotAndWakesAWaitingSender) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<std::string>(1);
    auto permit = tx.try_reserve();
    EXPECT_TRUE(permit.has_value());
    EXPECT_EQ(tx.capacity(), 0U);
    auto full = tx.try_send("x");
    EXPECT_TRUE(!full && full.error().is_full());
    EXPECT_EQ(full.error().value, "x");

    auto waiting = [](mpsc::Sender<std::string> tx) -> Task<bool> { co_return (co_await tx.send("late")).has_value(); };
    auto h = spawn(waiting(tx));
    co_await yield_now();
    EXPECT_FALSE(h.is_finished());
    permit = std::unexpected(mpsc::TryReserveError::full);  // drops the permit unused
    EXPECT_TRUE((co_await h).value());
    EXPECT_EQ(*co_await rx.recv(), "late");
    EXPECT_EQ(tx.capacity(), 1U);
  }());
}

TEST(Mpsc, CloseFailsSendsButKeepsQueuedItems) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(8);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto permit = co_await tx.reserve();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.try_send(3);
    EXPECT_TRUE(!refused && refused.error().is_closed());
    EXPECT_FALSE((co_await tx.send(4)).has_value());
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(*co_await rx.recv(), 2);
    // An outstanding permit keeps the drained receiver waiting; dropping it ends the stream.
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::empty);
    permit = std::unexpected(mpsc::ClosedError{});
    EXPECT_FALSE((co_await rx.recv()).has_value());
  }());
}

TEST(Mpsc, StreamEndsWhenEverySenderIsGone) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    {
      auto tx2 = tx;
      EXPECT_TRUE(tx2.send(7).has_value());
      auto moved = std::move(tx);
    }
    EXPECT_EQ(*co_await rx.recv(), 7);
    EXPECT_FALSE((co_await rx.recv()).has_value());
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::disconnected);
  }());
}

TEST(Mpsc, CancelledRecvLosesNothing) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(4);
    auto r = co_await select_biased(sleep(1s), rx.recv());
    EXPECT_EQ(r.index(), 0U);
    EXPECT_TRUE(tx.try_send(5).has_value());
    EXPECT_EQ(*co_await rx.recv(), 5);
  }());
}

TEST(Mpsc, ManyProducersAcrossThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  const long total = rt.block_on([]() -> Task<long> {
    auto [tx, rx] = mpsc::channel<int>(16);
    auto producer = [](mpsc::Sender<int> tx, int n) -> Task<void> {
      for (int i = 1; i <= n; ++i) (void)co_await tx.send(i);
    };
    for (int p = 0; p < 8; ++p) spawn(producer(tx, 10000)).detach();
    { auto drop = std::move(tx); }
    long sum = 0;
    for (;;) {  // not `while (co_await ...)`, which g++ 12 miscompiles
      auto v = co_await rx.recv();
      if (!v) break;
      sum += *v;
    }
    co_return sum;
  }());
  EXPECT_EQ(total, 8L * 10000 * 10001 / 2);
}

TEST(Oneshot, TellsValueClosedOrPendingWithoutWaiting) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    {
      auto [tx, rx] = oneshot::channel<int>();
      EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::empty);
      EXPECT_TRUE(tx.send(3).has_value());
      EXPECT_EQ(rx.try_recv().value(), 3);
    }
    {
      auto [tx, rx] = oneshot::channel<int>();
      { auto gone = std::move(tx); }
      EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::closed);
      EXPECT_FALSE((co_await rx).has_value());
    }
    {
      // A sent value wins over the sender being gone afterwards.
      auto [tx, rx] = oneshot::channel<std::string>();
      auto h = spawn([](oneshot::Sender<std::string> tx) -> Task<void> {
        co_await sleep(1s);
        (void)tx.send("answer");
      }(std::move(tx)));
      EXPECT_EQ((co_await rx).value(), "answer");
      (void)co_await h;
    }
    {
      auto [tx, rx] = oneshot::channel<int>();
      EXPECT_FALSE(tx.is_closed());
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      co_await tx.closed();
      EXPECT_EQ(tx.send(1).error(), 1);
    }
  }());
}

TEST(Watch, VersionAdvancesWithoutReceiversAndSubscribeMarksSeen) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = watch::channel<int>(0);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0U);
    EXPECT_EQ(tx.send(1).error().value, 1);  // plain send refuses with no receiver
    EXPECT_EQ(tx.send_replace(2), 0);        // send_replace publishes anyway
    auto sub = tx.subscribe();
    EXPECT_EQ(*sub.borrow(), 2);
    EXPECT_FALSE(sub.has_changed().value());
    EXPECT_FALSE(sub.borrow().has_changed());
    tx.send_replace(3);
    EXPECT_TRUE(sub.has_changed().value());
    EXPECT_TRUE((co_await sub.changed()).has_value());
    EXPECT_EQ(*sub.borrow_and_update(), 3);
  }());
}

TEST(Watch, CoalescesAndReportsSenderGone) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = watch::channel<int>(0);
    auto writer = [](watch::Sender<int> tx) -> Task<void> {
      for (int i = 1; i <= 5; ++i) tx.send_replace(i);
      co_await sleep(1s);
      tx.send_modify([](int& v) { v = 10; });
      EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
    };
    auto h = spawn(writer(std::move(tx)));
    EXPECT_TRUE((co_await rx.changed()).has_value());
    EXPECT_EQ(*rx.borrow_and_update(), 5);  // the intermediate values coalesced
    EXPECT_TRUE((co_await rx.changed()).has_value());
    EXPECT_EQ(*rx.borrow_and_update(), 10);
    (void)co_await h;
    EXPECT_FALSE((co_await rx.changed()).has_value());
    EXPECT_FALSE(rx.has_changed().has_value());
  }());
}

TEST(Broadcast, SlowReceiverLagsThenResumesAtOldestRetained) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, slow] = broadcast::channel<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(tx.send(i).value(), 2U);
    auto lag = co_await slow.recv();
    EXPECT_EQ(lag.error(), broadcast::RecvError::lagged(3));
    for (int expect = 3; expect < 7; ++expect) EXPECT_EQ((co_await slow.recv()).value(), expect);
    auto fast_lag = fast.try_recv();
    EXPECT_TRUE(!fast_lag && fast_lag.error().is_lagged() && fast_lag.error().skipped == 3);
    EXPECT_EQ(fast.try_recv().value(), 3);
    EXPECT_TRUE(slow.try_recv().error().is_empty());
    { auto gone = std::move(tx); }
    EXPECT_EQ((co_await slow.recv()).error(), broadcast::RecvError::closed());
  }());
}

TEST(Broadcast, SendFailsWithoutReceiversAndCountsThem) {
  auto [tx, rx] = broadcast::channel<int>(2);
  EXPECT_EQ(tx.receiver_count(), 1U);
  auto rx2 = rx.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 2U);
  {
    auto a = std::move(rx);
    auto b = std::move(rx2);
  }
  EXPECT_EQ(tx.receiver_count(), 0U);
  EXPECT_EQ(tx.send(9).error().value, 9);
}

TEST(Broadcast, FanOutAcrossThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  rt.block_on([]() -> Task<void> {
    auto [tx, first] = broadcast::channel<int>(1024);
    std::vector<JoinHandle<long>> readers;
    auto reader = [](broadcast::Receiver<int> rx) -> Task<long> {
      long sum = 0;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) {
          EXPECT_TRUE(v.error().is_closed());
          co_return sum;
        }
        sum += *v;
      }
    };
    for (int i = 0; i < 3; ++i) readers.push_back(spawn(reader(tx.subscribe())));
    readers.push_back(spawn(reader(std::move(first))));
    for (int i = 1; i <= 1000; ++i) (void)tx.send(i);
    { auto gone = std::move(tx); }
    for (auto& r : readers) EXPECT_EQ((co_await r).value(), 500500);
  }());
}

}  // namespace
}  // namespace platform::runtime
