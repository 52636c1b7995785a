// The response channel's budgets, its terminal trailer and the cancel
// signal, on a single-thread runtime.
#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/reactor/response_channel.h"

namespace velid_transport_core::reactor {
namespace {

using platform::runtime::Task;

// Drives one coroutine body to its end on a fresh runtime. The closure is held by value here until
// block_on returns, so a coroutine lambda with captures can still reach them after it suspends.
template <typename F>
void run(F body) {
  auto rt = platform::runtime::Runtime::current_thread();
  rt.block_on(body());
}

// The limit may change until a reservation is tried. A reservation that fails because the receiver
// is gone counts as a try.
TEST(ResponseChannel, ByteLimitIsFrozenByTheFirstReservationEvenAFailedOne) {
  auto [tx, rx] = response_channel_with_limits(kCallItemLimit, kCallByteLimit);
  EXPECT_TRUE(tx.set_byte_limit(1000));
  auto zero = tx.set_byte_limit(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(to_string(zero.error()), "response byte limit must be positive and representable");
  // One above the semaphore's maximum is refused like zero, because the byte budget is kept as
  // semaphore permits.
  EXPECT_FALSE(tx.set_byte_limit(kLargestByteLimit + 1));
  EXPECT_EQ(tx.budget()->limit, 1000U);  // unchanged by the refusals

  {
    // Moving the receiver into an inner scope destroys it at the closing brace, which closes the
    // channel while the sender lives on.
    auto dropped = std::move(rx);  // the reservation below fails as closed
  }
  auto r = tx.try_reserve(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReserveError::closed);
  auto frozen = tx.set_byte_limit(2000);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(to_string(frozen.error()), "response byte limit is frozen once a response is reserved");
  EXPECT_TRUE(tx.set_byte_limit(1000));  // the same value still passes
}

// An item above the byte limit is not refused for that. With a limit of 100, a 1000-byte item
// takes all 100 permits, so it can pass, but only with no other bytes outstanding.
TEST(ResponseChannel, AnItemLargerThanTheBudgetTakesAllOfIt) {
  run([]() -> Task<void> {
    auto [tx, rx] = response_channel_with_limits(kCallItemLimit, 100);
    auto big = tx.try_reserve(1000);
    EXPECT_TRUE(big);
    EXPECT_EQ(tx.budget()->byte_permits.available_permits(), 0U);
    EXPECT_EQ(tx.try_reserve(1).error(), ReserveError::no_room);
    // Sending moves the lease into the queue along with the item, so the budget stays used up even
    // though the permit object is spent.
    EXPECT_TRUE(std::move(*big).send(ResponseItem::frame(Bytes(1000, 7))));
    EXPECT_EQ(tx.try_reserve(1).error(), ReserveError::no_room);  // held until written
    auto got = co_await rx.next();
    EXPECT_TRUE(got && got->item.bytes.size() == 1000);
    // The lease travels inside the received item, so destroying that item returns the 100 byte
    // permits and the item permit.
    got.reset();  // written: the lease comes back
    EXPECT_TRUE(tx.try_reserve(1));
  });
}

TEST(ResponseChannel, SizeLimitsOfOneItem) {
  auto [tx, rx] = response_channel_with_limits(kCallItemLimit, kCallByteLimit);
  // One byte above kLargestItem is refused by size alone, whatever the budget; the limit itself,
  // 33'554'440, is accepted below.
  EXPECT_EQ(tx.try_reserve(33'554'441).error(), ReserveError::too_large);
  EXPECT_TRUE(tx.set_byte_limit(1000));  // too large froze nothing
  auto [tx2, rx2] = response_channel_with_limits(kCallItemLimit, kCallByteLimit);
  EXPECT_TRUE(tx2.try_reserve(33'554'440));

  // With a single item permit, the second reservation can succeed only if the failed send gave the
  // first one back.
  auto [tx3, rx3] = response_channel_with_limits(1, kCallByteLimit);
  auto ten = tx3.try_reserve(10);
  ASSERT_TRUE(ten);
  // Eleven bytes against a reservation of ten: the size must match exactly, and a mismatch uses up
  // the permit without queueing anything.
  EXPECT_FALSE(std::move(*ten).send(ResponseItem::frame(Bytes(11, 1))));
  EXPECT_TRUE(tx3.try_reserve(10));  // the one item permit came back
}

TEST(ResponseChannel, QueuedItemsComeBeforeTheFirstTrailerThenTheEnd) {
  run([]() -> Task<void> {
    auto [tx, rx] = response_channel_with_limits(kCallItemLimit, kCallByteLimit);
    EXPECT_TRUE(co_await tx.send(ResponseItem::frame(Bytes(1, 1))));
    EXPECT_TRUE(co_await tx.send(ResponseItem::frame(Bytes(1, 2))));
    EXPECT_TRUE(tx.end_with(Bytes(1, 9)));
    // The first trailer wins: the second call returns false and its byte 8 must not show up below.
    EXPECT_FALSE(tx.end_with(Bytes(1, 8)));
    std::vector<std::pair<ResponseItem::Kind, Bytes>> seen;
    for (;;) {
      auto n = co_await rx.next();
      if (!n) break;
      seen.emplace_back(n->item.kind, n->item.bytes);
    }
    // A fatal gtest assertion expands to a plain return, which a coroutine may not contain, so the
    // size check that guards the indexing is written out by hand.
    if (seen.size() != 3U) {
      ADD_FAILURE() << seen.size();
      co_return;
    }
    EXPECT_EQ(seen[0].second, Bytes(1, 1));
    EXPECT_EQ(seen[1].second, Bytes(1, 2));
    EXPECT_EQ(seen[2].first, ResponseItem::Kind::Trailer);
    EXPECT_EQ(seen[2].second, Bytes(1, 9));
  });
}

// With no trailer set, losing the only sender ends the responses, but the item already queued is
// still delivered first.
TEST(ResponseChannel, DroppedSendersEndAfterTheQueuedItems) {
  run([]() -> Task<void> {
    auto [tx, rx] = response_channel_with_limits(kCallItemLimit, kCallByteLimit);
    EXPECT_TRUE(co_await tx.send(ResponseItem::frame(Bytes(1, 1))));
    { auto dropped = std::move(tx); }
    auto first = co_await rx.next();
    EXPECT_TRUE(first && first->item.bytes == Bytes(1, 1));
    EXPECT_FALSE(co_await rx.next());
  });
}

TEST(ResponseChannel, AWaitingReceiverWakesForTheTrailer) {
  run([]() -> Task<void> {
    auto [tx, rx] = response_channel_with_limits(kCallItemLimit, kCallByteLimit);
    // The receiver is passed as a parameter, not captured: parameters live in the coroutine frame,
    // while the temporary closure is gone before the task finishes.
    auto h = platform::runtime::spawn(
        [](ResponseReceiver rx) -> Task<NextResponse> { co_return co_await rx.next(); }(std::move(rx)));
    // Lets the spawned task run and park on the empty channel. Without this the trailer could be
    // in place before the first poll, and no wake-up would be exercised.
    co_await platform::runtime::yield_now();
    tx.end_with(Bytes(1, 5));
    auto got = co_await h;
    EXPECT_TRUE(got && *got && (*got)->item.kind == ResponseItem::Kind::Trailer);
  });
}

struct Hook final : CancelHook {
  int runs = 0;
  void cancelled() override { ++runs; }
};

TEST(CancelSignal, HookRunsOnceAndAtOnceAfterFire) {
  CancelSignal signal;
  auto early = std::make_shared<Hook>();
  // The signal keeps only a weak reference, so the test's own shared pointer is what keeps the
  // hook alive until fire.
  signal.on_cancel(early);
  signal.fire();
  signal.fire();
  EXPECT_EQ(early->runs, 1);
  auto late = std::make_shared<Hook>();
  signal.on_cancel(late);
  EXPECT_EQ(late->runs, 1);
  auto gone = std::make_shared<Hook>();
  std::weak_ptr<CancelHook> weak = gone;
  gone.reset();
  signal.on_cancel(weak);  // a hook whose target is gone is skipped

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto s2 = std::make_shared<CancelSignal>();
  auto replaced = std::make_shared<Hook>();
  auto kept = std::make_shared<Hook>();
  s2->on_cancel(replaced);
  // The signal has one hook slot, so a second on_cancel before fire replaces the first hook; only
  // the later one may run.
  s2->on_cancel(kept);
  { CancelOnDrop armed(cancelled, s2); }
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(replaced->runs, 0);
  EXPECT_EQ(kept->runs, 1);
  auto s3 = std::make_shared<CancelSignal>();
  auto untouched = std::make_shared<std::atomic<bool>>(false);
  {
    CancelOnDrop disarmed(untouched, s3);
    // A disarmed guard leaves both the shared flag and the signal untouched when it is destroyed.
    disarmed.disarm();
  }
  EXPECT_FALSE(*untouched);
  EXPECT_FALSE(s3->fired());
}

}  // namespace
}  // namespace velid_transport_core::reactor
