/*
 * Exercises the runtime's synchronisation types inside tasks driven by block_on. Most tests use a
 * virtual-time runtime and a yield_now to let a spawned task reach its wait, so the order of steps
 * is fixed; the two on real worker threads rely on the primitives alone. Coroutine lambdas take
 * their state as parameters, which live in the frame, because captures stay in the lambda object,
 * which may be gone before the task runs. Checks use EXPECT, as the plain return in ASSERT is not
 * allowed in a coroutine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/runtime/cancel.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/once_cell.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/rwlock.h"
#include "platform/runtime/select.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Producer and consumer hand a counter back and forth through two Notify
// objects, each waiting with register-then-check. A single lost wake-up
// leaves both waiting forever.
struct PingPong {
  std::atomic<long> produced{0};
  std::atomic<long> consumed{0};
  Notify to_consumer;
  Notify to_producer;
};

// Registers before each check, so a notification between the load and the co_await still counts. A
// left-over wake-up from an earlier round only costs another pass.
Task<void> wait_until(Notify& n, std::atomic<long>& counter, long target) {
  for (;;) {
    auto waiter = n.notified();
    waiter.enable();
    // Pairs with the release store made before the notification.
    if (counter.load(std::memory_order_acquire) >= target) co_return;
    co_await waiter;
  }
}

TEST(Notify, RegisterThenCheckLosesNoWakeUpOverAMillionRounds) {
  constexpr long kRounds = 1'000'000;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  PingPong pp;
  auto producer = [](PingPong* pp) -> Task<void> {
    for (long i = 1; i <= kRounds; ++i) {
      // The store comes first: a consumer woken before it would read the old count and wait again
      // with no further call to wake it.
      pp->produced.store(i, std::memory_order_release);
      pp->to_consumer.notify_waiters();
      co_await wait_until(pp->to_producer, pp->consumed, i);
    }
  };
  auto consumer = [](PingPong* pp) -> Task<void> {
    for (long i = 1; i <= kRounds; ++i) {
      co_await wait_until(pp->to_consumer, pp->produced, i);
      pp->consumed.store(i, std::memory_order_release);
      // Unlike notify_waiters, this leaves a permit if the producer is not waiting yet.
      pp->to_producer.notify_one();
    }
  };
  rt.block_on([](Task<void> a, Task<void> b) -> Task<void> {
    // Both must be spawned before either is awaited, as each waits for the other.
    auto ha = spawn(std::move(a));
    auto hb = spawn(std::move(b));
    EXPECT_TRUE((co_await ha).has_value());
    EXPECT_TRUE((co_await hb).has_value());
  }(producer(&pp), consumer(&pp)));
  EXPECT_EQ(pp.consumed.load(), kRounds);
}

TEST(Notify, PermitAndWaiterSemantics) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    Notify n;
    // notify_one with nobody waiting stores one permit (not two).
    n.notify_one();
    n.notify_one();
    co_await n.notified();
    // The await above used up the permit, so only the timer, index 1, can win; a second stored
    // permit would give 0.
    auto r = co_await select_biased(n.notified(), sleep(1s));
    EXPECT_EQ(r.index(), 1U);

    // notify_waiters stores nothing but reaches a waiter created before it.
    auto early = n.notified();
    n.notify_waiters();
    auto late = co_await select_biased(n.notified(), sleep(1s));
    EXPECT_EQ(late.index(), 1U);
    co_await early;

    // A waiter picked by notify_one and then cancelled passes it on.
    auto b = n.notified();
    {
      auto a = n.notified();
      // Enabling a before b puts a first in line; neither has been notified yet, hence false.
      EXPECT_FALSE(a.enable());
      EXPECT_FALSE(b.enable());
      n.notify_one();
    }
    co_await b;
  }());
}

TEST(Semaphore, FifoForgetAddAndClose) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    Semaphore sem(2);
    auto big = [](Semaphore* s) -> Task<std::size_t> {
      auto p = co_await s->acquire(2);
      // Zero stands for a closed semaphore, since a grant yields 2.
      co_return p ? p->num_permits() : 0;
    };
    auto p1 = sem.try_acquire(1);
    EXPECT_TRUE(p1.has_value());
    auto h = spawn(big(&sem));
    // The task gathers the one free permit here and queues for the one p1 holds.
    co_await yield_now();
    // The queued request for 2 holds back a later request for 1.
    EXPECT_EQ(sem.try_acquire(1).error(), TryAcquireError::no_permits);
    p1 = std::unexpected(TryAcquireError::closed);  // release
    EXPECT_EQ((co_await h).value(), 2U);
    // The finished task's permit went out of scope and returned both.
    EXPECT_EQ(sem.available_permits(), 2U);

    auto p2 = co_await sem.acquire();
    p2->forget();
    EXPECT_EQ(sem.available_permits(), 1U);
    // 1 is left after the forget, and 3 more make 4.
    sem.add_permits(3);
    EXPECT_EQ(sem.available_permits(), 4U);

    auto waiter = spawn(big(&sem));
    // Takes all 4 before the spawned task first runs; otherwise that task would get its 2 and
    // close would find nobody waiting.
    auto hold = sem.try_acquire(4);
    co_await yield_now();
    sem.close();
    EXPECT_EQ((co_await waiter).value(), 0U);
    EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::closed);
    EXPECT_FALSE((co_await sem.acquire()).has_value());
  }());
}

TEST(Mutex, GrantsHundredWaitersInArrivalOrder) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    Mutex<std::vector<int>> m;
    // Held until all 100 have queued, so the order of grants shows the order of arrival.
    auto first = co_await m.lock();
    auto waiter = [](Mutex<std::vector<int>>* m, int i) -> Task<void> {
      auto g = co_await m->lock();
      g->push_back(i);
      co_await yield_now();  // hold it across an await
    };
    TaskSet<void> set;
    for (int i = 0; i < 100; ++i) {
      set.spawn(waiter(&m, i));
      co_await yield_now();  // let it queue before the next one arrives
    }
    first.unlock();
    for (;;) {  // not `while (co_await ...)`, which g++ 12 miscompiles
      // An empty result means every task has been joined.
      auto r = co_await set.join_next();
      if (!r) break;
      EXPECT_TRUE(r->has_value());
    }
    auto g = co_await m.lock();
    std::vector<int> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(*g, expected);
  }());
}

TEST(RwLock, WriterWaitsForReadersAndBlocksLaterReaders) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    RwLock<int> lock(0);
    auto r1 = co_await lock.read();
    auto writer = spawn([](RwLock<int>* l) -> Task<void> {
      auto w = co_await l->write();
      *w = 1;
    }(&lock));
    // The writer gathers max_readers - 1 permits and waits for the one r1 holds.
    co_await yield_now();
    EXPECT_FALSE(writer.is_finished());
    EXPECT_FALSE(lock.try_read().has_value());  // queued behind the writer
    { auto done = std::move(r1); }
    (void)co_await writer;
    // The first star opens the optional, the second the guard; the writer's guard is gone by now.
    EXPECT_EQ(**lock.try_read(), 1);
  }());
}

TEST(OnceCell, InitialisesOnceAndRetriesAfterCancel) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    OnceCell<int> cell;
    std::atomic<int> runs{0};
    auto slow_init = [](std::atomic<int>* runs) -> Task<int> {
      runs->fetch_add(1);
      // Longer than the 1s limit below, so the timeout cuts it off.
      co_await sleep(10s);
      co_return 1;
    };
    // The first initialiser is cancelled by a timeout; the next one runs.
    auto t = co_await timeout(1s, cell.get_or_init([&] { return slow_init(&runs); }));
    EXPECT_FALSE(t.has_value());
    EXPECT_EQ(cell.get(), nullptr);
    auto fast_init = []() -> Task<int> { co_return 2; };
    const int& v = co_await cell.get_or_init(fast_init);
    EXPECT_EQ(v, 2);
    // A filled cell refuses the value and hands it back as the error.
    EXPECT_EQ(cell.set(3).error(), 3);
    EXPECT_EQ(*cell.get(), 2);
    // Only slow_init counts, and it was entered once.
    EXPECT_EQ(runs.load(), 1);
  }());
}

TEST(CancellationToken, WakesWaitersAndChildren) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    CancellationToken token;
    auto child = token.child_token();
    auto waiter = spawn([](CancellationToken t) -> Task<int> {
      auto r = co_await select_biased(t.cancelled(), sleep(60s));
      co_return static_cast<int>(r.index());
    }(child));
    // Gives the waiter time to block in its select, so cancel has to wake it.
    co_await sleep(1s);
    EXPECT_FALSE(child.is_cancelled());
    token.cancel();
    EXPECT_TRUE(child.is_cancelled());
    // Index 0 is the cancelled branch; the 60s timer would give 1.
    EXPECT_EQ((co_await waiter).value(), 0);
    co_await token.cancelled();  // already cancelled: completes at once
    EXPECT_TRUE(token.child_token().is_cancelled());
  }());
}

TEST(PoisonMutex, PanickingTaskPoisonsTheLockAndOthersGoOn) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  PoisonMutex<int> book(0);
  rt.block_on([](PoisonMutex<int>* book) -> Task<void> {
    auto bad = spawn([](PoisonMutex<int>* book) -> Task<void> {
      auto g = book->lock_or_panic("book lock");
      *g = 1;
      // Raised while g is held, which poisons the lock; the joiner gets the text.
      panic("ledger out of balance");
      // Never reached, but without it the lambda would not be a coroutine.
      co_return;
    }(book));
    auto good = spawn([]() -> Task<int> {
      co_await yield_now();
      co_return 7;
    }());
    auto r = co_await bad;
    EXPECT_TRUE(!r && r.error().is_panic());
    EXPECT_EQ(r.error().text(), "ledger out of balance");
    EXPECT_EQ((co_await good).value(), 7);

    EXPECT_TRUE(book->is_poisoned());
    EXPECT_FALSE(book->lock().has_value());
    EXPECT_EQ(book->try_lock().error(), TryLockError::poisoned);
    {
      auto rec = book->lock_recovered();
      EXPECT_TRUE(rec.was_poisoned);
      // The write made before the panic is kept.
      EXPECT_EQ(*rec.guard, 1);
    }

    // Treating the poisoned lock as fatal ends that task with the lock's name.
    auto strict = co_await spawn([](PoisonMutex<int>* book) -> Task<void> {
      co_await yield_now();
      auto g = book->lock_or_panic("book lock");
    }(book));
    EXPECT_EQ(strict.error().text(), "book lock poisoned");
  }(&book));
}

TEST(PoisonMutex, CancellationDoesNotPoison) {
  auto rt = Runtime::virtual_time();
  PoisonMutex<int> m(0);
  rt.block_on([](PoisonMutex<int>* m) -> Task<void> {
    auto h = spawn([](PoisonMutex<int>* m) -> Task<void> {
      auto g = m->lock();
      co_await sleep(1h);
    }(m));
    // Lets the task take the lock first; aborted before that, it would hold nothing to poison.
    co_await yield_now();
    h.abort();
    EXPECT_TRUE((co_await h).error().is_cancelled());
    EXPECT_FALSE(m->is_poisoned());
  }(&m));
}

TEST(TaskSet, JoinNextTakeFinishedAndAbortOnDrop) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    std::atomic<int> dropped{0};
    struct Guard {
      std::atomic<int>* d;
      // Counts job frames torn down, whether finished or aborted.
      ~Guard() { d->fetch_add(1); }
    };
    auto job = [](int secs, std::atomic<int>* d) -> Task<int> {
      Guard g{d};
      co_await sleep(std::chrono::seconds(secs));
      co_return secs;
    };
    {
      TaskSet<int> set;
      set.spawn(job(3, &dropped));
      set.spawn(job(1, &dropped));
      set.spawn(job(100, &dropped));
      EXPECT_FALSE(set.try_join_next().has_value());
      // Results come in order of finish, 1s before 3s, not of spawning.
      EXPECT_EQ((*co_await set.join_next()).value(), 1);
      EXPECT_EQ((*co_await set.join_next()).value(), 3);
      // The 100s job is left for the set's destructor to abort.
      EXPECT_EQ(set.size(), 1U);
    }
    co_await yield_now();  // the aborted task is torn down on its next poll
    // Two jobs that finished plus the aborted one.
    EXPECT_EQ(dropped.load(), 3);
    TaskSet<int> empty;
    EXPECT_FALSE((co_await empty.join_next()).has_value());

    SharedCompletion<int> done;
    auto w1 = spawn([](SharedCompletion<int> c) -> Task<int> { co_return co_await c.wait(); }(done));
    auto w2 = spawn([](SharedCompletion<int> c) -> Task<int> { co_return co_await c.wait() + 1; }(done));
    co_await yield_now();
    EXPECT_TRUE(done.complete(41));
    // The first value stands, so the waiters see 41 and 41 + 1.
    EXPECT_FALSE(done.complete(0));
    EXPECT_EQ((co_await w1).value(), 41);
    EXPECT_EQ((co_await w2).value(), 42);
    auto shared = share(spawn(job(2, &dropped)));
    EXPECT_EQ((co_await shared.wait()).value(), 2);
  }());
}

}  // namespace
}  // namespace platform::runtime
