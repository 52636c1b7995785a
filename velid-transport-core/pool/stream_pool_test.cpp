// The pool's lending, waiting and give-back rules, in virtual time so the
// five-second deadline passes at once, and a randomised abandonment run on
// real threads that checks no slot is ever lost or exceeded.
#include "velid-transport-core/pool/stream_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid_transport_core::pool {
namespace {

using platform::runtime::Task;
using namespace std::chrono_literals;

// A pooled item that knows its number and counts the items alive.
class Probe {
 public:
  Probe(int id, std::shared_ptr<std::atomic<int>> live) : id_(id), live_(std::move(live)) { ++*live_; }
  Probe(Probe&& o) noexcept : id_(o.id_), live_(std::move(o.live_)) {}
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (live_) --*live_;
  }
  int id() const { return id_; }

 private:
  int id_;
  std::shared_ptr<std::atomic<int>> live_;
};

struct Counts {
  std::atomic<int> opened{0};
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> hang{false};
  std::atomic<bool> fail{false};
};

Factory<Probe> factory_of(const std::shared_ptr<Counts>& c) {
  return [c]() -> Task<Result<Probe>> {
    return [](std::shared_ptr<Counts> c) -> Task<Result<Probe>> {
      if (c->hang) co_await platform::runtime::sleep_forever();
      if (c->fail) co_return fail("no streams today");
      co_return Probe(++c->opened, c->live);
    }(c);
  };
}

using Pool = StreamPool<Probe>;
using PoolHandle = Pool::Handle;

void run_virtual(Task<void> body) {
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on(std::move(body));
}

// Holds an acquired handle until told to let it go.
Task<int> hold_until(Pool pool, Key key, platform::runtime::oneshot::Receiver<bool> let_go) {
  auto h = co_await pool.acquire(std::move(key));
  if (!h) co_return -1;
  const int id = h->item().id();
  auto discard = co_await std::move(let_go);
  if (discard && *discard) h->set_discard();
  co_return id;
}

TEST(StreamPool, NinthCallOnTheDefaultKeyGetsAHandedBackStream) {
  run_virtual([]() -> Task<void> {
    auto c = std::make_shared<Counts>();
    Pool pool(PoolConfig{}, factory_of(c));
    std::vector<platform::runtime::oneshot::Sender<bool>> release;
    std::vector<platform::runtime::JoinHandle<int>> holders;
    for (int i = 0; i < 8; ++i) {
      auto [tx, rx] = platform::runtime::oneshot::channel<bool>();
      release.push_back(std::move(tx));
      holders.push_back(platform::runtime::spawn(hold_until(pool, std::nullopt, std::move(rx))));
    }
    while (c->opened < 8) co_await platform::runtime::yield_now();
    auto ninth = platform::runtime::spawn(pool.acquire(std::nullopt));
    co_await platform::runtime::yield_now();
    EXPECT_FALSE(ninth.is_finished());  // it waits
    EXPECT_EQ(pool.open_count(std::nullopt), 8U);
    (void)release[3].send(false);  // the fourth call ends well
    const int given_back = *(co_await std::move(holders[3]));
    auto got = co_await std::move(ninth);
    CO_ASSERT(got && *got);
    EXPECT_EQ((*got)->item().id(), given_back);
    EXPECT_EQ(c->opened.load(), 8);
    EXPECT_EQ(pool.open_count(std::nullopt), 8U);
    EXPECT_EQ(pool.idle_count(std::nullopt), 0U);  // straight to the waiter, never idle
    for (auto& r : release) (void)r.send(false);
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (i != 3) (void)co_await std::move(holders[i]);
    }
  }());
}

TEST(StreamPool, SessionKeyReusesItsOneStreamAndIdleIsAStack) {
  run_virtual([]() -> Task<void> {
    auto c = std::make_shared<Counts>();
    Pool pool(PoolConfig{}, factory_of(c));
    const Key session = std::vector<std::uint8_t>{1, 0, 0, 0};
    auto [tx, rx] = platform::runtime::oneshot::channel<bool>();
    auto first = platform::runtime::spawn(hold_until(pool, session, std::move(rx)));
    co_await platform::runtime::yield_now();
    auto second = platform::runtime::spawn(pool.acquire(session));
    co_await platform::runtime::yield_now();
    EXPECT_FALSE(second.is_finished());
    (void)tx.send(false);
    const int id = *(co_await std::move(first));
    auto got = co_await std::move(second);
    CO_ASSERT(got && *got);
    EXPECT_EQ((*got)->item().id(), id);
    EXPECT_EQ(c->opened.load(), 1);
    *got = std::unexpected(AcquireError{});

    // After every call has ended, the default key lends the stream given back last.
    auto a = co_await pool.acquire(std::nullopt);
    auto b = co_await pool.acquire(std::nullopt);
    CO_ASSERT(a && b);
    const int last = b->item().id();
    a = std::unexpected(AcquireError{});
    b = std::unexpected(AcquireError{});
    auto again = co_await pool.acquire(std::nullopt);
    CO_ASSERT(again);
    EXPECT_EQ(again->item().id(), last);
  }());
}

TEST(StreamPool, DiscardLetsAWaiterOpenAnewAndWaitersTimeOut) {
  run_virtual([]() -> Task<void> {
    auto c = std::make_shared<Counts>();
    Pool pool(PoolConfig{.default_max_size = 1}, factory_of(c));
    auto [tx, rx] = platform::runtime::oneshot::channel<bool>();
    auto holder = platform::runtime::spawn(hold_until(pool, std::nullopt, std::move(rx)));
    co_await platform::runtime::yield_now();
    auto waiter = platform::runtime::spawn(pool.acquire(std::nullopt));
    co_await platform::runtime::yield_now();
    (void)tx.send(true);  // discarded: the slot is freed and the waiter retries
    (void)co_await std::move(holder);
    auto got = co_await std::move(waiter);
    CO_ASSERT(got && *got);
    EXPECT_EQ((*got)->item().id(), 2);  // a new stream
    EXPECT_EQ(pool.open_count(std::nullopt), 1U);

    // The key is full: a waiter gives up after the 5 s deadline.
    const auto start = platform::runtime::now();
    auto full = co_await pool.acquire(std::nullopt);
    CO_ASSERT(!full);
    EXPECT_EQ(full.error().kind, AcquireError::Kind::PoolFull);
    EXPECT_EQ(full.error().message(), "stream pool full: acquire timed out waiting for a free stream");
    EXPECT_EQ(platform::runtime::now() - start, platform::runtime::Duration(5s));

    // A later give-back skips the dead waiter and makes the item idle.
    *got = std::unexpected(AcquireError{});
    EXPECT_EQ(pool.idle_count(std::nullopt), 1U);
    EXPECT_EQ(pool.open_count(std::nullopt), 1U);
  }());
}

TEST(StreamPool, FactoryHangsOrFails) {
  run_virtual([]() -> Task<void> {
    auto c = std::make_shared<Counts>();
    Pool pool(PoolConfig{}, factory_of(c));
    c->hang = true;
    const auto start = platform::runtime::now();
    auto hung = co_await pool.acquire(std::nullopt);
    CO_ASSERT(!hung);
    EXPECT_EQ(hung.error().message(), "QUIC max_concurrent_streams ceiling reached: acquire timed out");
    EXPECT_EQ(platform::runtime::now() - start, platform::runtime::Duration(5s));
    EXPECT_EQ(pool.open_count(std::nullopt), 0U);

    c->hang = false;
    c->fail = true;
    auto failed = co_await pool.acquire(std::nullopt);
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().kind, AcquireError::Kind::FactoryFailed);
    EXPECT_EQ(failed.error().message(), "stream factory failed: no streams today");
    EXPECT_EQ(pool.open_count(std::nullopt), 0U);

    // An acquire abandoned while the factory runs frees its slot too.
    c->fail = false;
    c->hang = true;
    auto abandoned = platform::runtime::spawn(pool.acquire(std::nullopt));
    co_await platform::runtime::yield_now();
    EXPECT_EQ(pool.open_count(std::nullopt), 1U);
    abandoned.abort();
    (void)co_await std::move(abandoned);
    EXPECT_EQ(pool.open_count(std::nullopt), 0U);
  }());
}

TEST(StreamPool, HandOffToAnAbandonedWaiterIsGivenBack) {
  run_virtual([]() -> Task<void> {
    auto c = std::make_shared<Counts>();
    Pool pool(PoolConfig{.default_max_size = 1}, factory_of(c));
    auto first = co_await pool.acquire(std::nullopt);
    CO_ASSERT(first);
    // Two waiters; the first is abandoned after the hand-off reached it but
    // before it ran: the item must go on to the second.
    auto w1 = platform::runtime::spawn(pool.acquire(std::nullopt));
    co_await platform::runtime::yield_now();
    auto w2 = platform::runtime::spawn(pool.acquire(std::nullopt));
    co_await platform::runtime::yield_now();
    first = std::unexpected(AcquireError{});  // hands off to w1's channel
    w1.abort();
    (void)co_await std::move(w1);
    auto got = co_await std::move(w2);
    CO_ASSERT(got && *got);
    EXPECT_EQ((*got)->item().id(), 1);
    EXPECT_EQ(pool.open_count(std::nullopt), 1U);
    EXPECT_EQ(c->live->load(), 1);
  }());
}

// Many tasks on real threads acquire, hold, discard and give up at random;
// the key never holds more than its maximum and, at the end, every slot is
// accounted for: what is open is exactly what is alive and idle.
TEST(StreamPool, RandomAbandonmentLosesNoSlot) {
  auto rt = platform::runtime::Runtime::multi_thread(4);
  rt.block_on([]() -> Task<void> {
    auto c = std::make_shared<Counts>();
    Pool pool(PoolConfig{.default_max_size = 4, .acquire_timeout = 50ms}, factory_of(c));
    auto over_cap = std::make_shared<std::atomic<int>>(0);
    std::vector<platform::runtime::JoinHandle<void>> tasks;
    std::mt19937 rng(119);
    for (int i = 0; i < 400; ++i) {
      const int action = static_cast<int>(rng() % 4);
      const auto hold = std::chrono::microseconds(rng() % 300);
      tasks.push_back(platform::runtime::spawn([](Pool pool, int action, platform::runtime::Duration hold,
                                                  std::shared_ptr<std::atomic<int>> over) -> Task<void> {
        auto h = co_await platform::runtime::timeout(action == 0 ? hold : platform::runtime::Duration(1s),
                                                     pool.acquire(std::nullopt));
        if (pool.open_count(std::nullopt) > 4) ++*over;
        if (!h || !*h) co_return;
        if (action == 1) (*h)->set_discard();
        co_await platform::runtime::sleep(hold);
      }(pool, action, hold, over_cap)));
      if (rng() % 5 == 0) tasks[rng() % tasks.size()].abort();
    }
    for (auto& t : tasks) (void)co_await std::move(t);
    EXPECT_EQ(over_cap->load(), 0);
    EXPECT_LE(pool.open_count(std::nullopt), 4U);
    EXPECT_EQ(pool.open_count(std::nullopt), pool.idle_count(std::nullopt));
    EXPECT_EQ(static_cast<std::size_t>(c->live->load()), pool.open_count(std::nullopt));
    // Four calls at once still get four items without waiting out a deadline.
    std::vector<Pool::AcquireResult> four;
    four.reserve(4);
    for (int i = 0; i < 4; ++i) four.push_back(co_await pool.acquire(std::nullopt));
    for (auto& h : four) EXPECT_TRUE(h);
  }());
}

}  // namespace
}  // namespace velid_transport_core::pool
