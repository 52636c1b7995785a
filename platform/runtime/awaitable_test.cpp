// The runtime's seams for code outside it: custom awaitables, hand-made
// wakers, file-descriptor readiness and panic capture in tests.
#include "platform/runtime/awaitable.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/runtime/fd_watch.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/testing/panic_capture.h"
#include "platform/runtime/time.h"
#include "platform/runtime/waker.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// A flag set from outside the runtime's primitives. Keeps at most one
// registered waiter, which a waiting awaitable must forget when dropped.
class Flag {
 public:
  void set() {
    set_ = true;
    if (waiter_ != nullptr) waiter_->wake();
  }
  bool is_set() const { return set_; }
  const Waker* waiter() const { return waiter_; }

  class Wait : public Awaitable<Wait> {
   public:
    explicit Wait(Flag& f) : f_(f) {}
    Wait(Wait&& o) noexcept : f_(o.f_) {}
    ~Wait() {
      if (f_.waiter_ == &waker_) f_.waiter_ = nullptr;
    }
    bool poll(const Waker& w) {
      ++polls;
      if (f_.set_) return true;
      waker_.update(w);
      f_.waiter_ = &waker_;
      return false;
    }
    int await_resume() noexcept { return polls; }
    int polls = 0;

   private:
    Flag& f_;
    Waker waker_;
  };
  Wait wait() { return Wait(*this); }

 private:
  bool set_ = false;
  const Waker* waiter_ = nullptr;
};

TEST(CustomAwaitable, WakesItsTaskAndIsPolledAgainOnlyThen) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    Flag flag;
    auto waiter = spawn([](Flag* f) -> Task<int> { co_return co_await f->wait(); }(&flag));
    co_await yield_now();
    EXPECT_NE(flag.waiter(), nullptr);  // registered while not ready
    flag.set();
    auto polls = co_await waiter;
    EXPECT_EQ(polls.value_or(0), 2);  // once to register, once after the wake
    EXPECT_EQ(flag.waiter(), nullptr);
  }());
}

TEST(CustomAwaitable, LosingASelectOrATimeoutDropsItsRegistration) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    Flag flag;
    auto ev = co_await select_biased(flag.wait(), sleep(10ms));
    EXPECT_EQ(ev.index(), 1u);
    EXPECT_EQ(flag.waiter(), nullptr);

    auto late = co_await timeout(10ms, flag.wait());
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(flag.waiter(), nullptr);
    flag.set();  // nobody left to wake: must not touch a dropped waker
  }());
}

// Counts wakes; owned by the test rather than by its references.
class CountingWake final : public Wakeable {
 public:
  CountingWake() : Wakeable(1) {}
  void wake() noexcept override { count.fetch_add(1); }
  std::atomic<int> count{0};

 protected:
  void destroy_self() noexcept override {}
};

TEST(Waker, AHandMadeWakerDrivesAnAwaitableWithoutATask) {
  Flag flag;
  CountingWake wake;
  Flag::Wait w = flag.wait();
  EXPECT_FALSE(w.poll(Waker(&wake)));
  EXPECT_EQ(wake.count.load(), 0);
  flag.set();
  EXPECT_EQ(wake.count.load(), 1);
  EXPECT_TRUE(w.poll(Waker(&wake)));

  Waker a(&wake);
  Waker b = a;
  EXPECT_TRUE(a.will_wake(b));
  b.reset();
  EXPECT_FALSE(b);
  b.wake();  // an empty waker wakes nothing
  EXPECT_EQ(wake.count.load(), 1);
}

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int take(int i) { return std::exchange(fds[i], -1); }
};

Task<std::optional<char>> read_one(FdWatch& watch) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::recv(watch.fd(), &c, 1, 0);
    if (n == 1) co_return c;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return std::nullopt;
    co_await watch.readable();
  }
}

TEST(FdWatch, ReadableWaitsForBytesAndTimesOutWithoutThem) {
  Runtime rt = Runtime::current_thread();
  rt.block_on([]() -> Task<void> {
    SocketPair pair;
    FdWatch watch(pair.take(0));
    const int peer = pair.fds[1];

    // Nothing to read: the wait ends only by the timeout.
    auto quiet = co_await timeout(20ms, read_one(watch));
    EXPECT_FALSE(quiet.has_value());

    auto reader = spawn([](FdWatch* w) -> Task<std::optional<char>> { co_return co_await read_one(*w); }(&watch));
    co_await yield_now();
    EXPECT_EQ(::send(peer, "x", 1, 0), 1);
    auto got = co_await reader;
    EXPECT_EQ(got.value_or(std::nullopt), std::optional<char>('x'));

    co_await watch.writable();  // an empty socket buffer is writable
  }());
}

TEST(FdWatch, ClosingWakesAWaiterAndOwnsTheDescriptor) {
  Runtime rt = Runtime::current_thread();
  rt.block_on([]() -> Task<void> {
    SocketPair pair;
    const int fd = pair.take(0);
    FdWatch watch(fd);
    EXPECT_EQ(watch.fd(), fd);
    auto waiter = spawn([](FdWatch::Ready r) -> Task<void> { co_await std::move(r); }(watch.readable()));
    co_await yield_now();
    watch.close();
    EXPECT_FALSE(watch);
    EXPECT_EQ(watch.fd(), -1);
    EXPECT_TRUE((co_await waiter).has_value());
  }());
}

TEST(PanicCapture, PanicsUnwindOnlyWhileACaptureLives) {
  EXPECT_FALSE(panic_is_caught());
  {
    testing::PanicCapture outer;
    {
      testing::PanicCapture inner;
      EXPECT_THROW(panic("inner"), Panic);
    }
    EXPECT_TRUE(panic_is_caught());  // captures nest
    try {
      panic("kept text");
      ADD_FAILURE() << "panic returned";
    } catch (const Panic& p) {
      EXPECT_EQ(p.text(), "kept text");
    }
  }
  EXPECT_FALSE(panic_is_caught());
}

}  // namespace
}  // namespace platform::runtime
