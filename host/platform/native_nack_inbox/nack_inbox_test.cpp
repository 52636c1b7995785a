// The NACK inbox: de-duplication, the 1,024 bound, the floor, takes of 64
// and the one-slot wake-up.
#include "host/platform/native_nack_inbox/nack_inbox.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_nack_inbox {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;

constexpr Instant kInboxStart = Instant(1h);

std::vector<std::uint16_t> range(std::uint16_t from, std::size_t n) {
  std::vector<std::uint16_t> out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

std::vector<std::uint16_t> seqs(const std::vector<TimedNack>& items) {
  std::vector<std::uint16_t> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.seq);
  return out;
}

TEST(NackInbox, ARepeatedNumberIsAddedOnceAndLaterOnlyRefreshed) {
  auto [tx, rx] = channel();
  ASSERT_TRUE(tx.try_send({7, 7, 8}, kInboxStart).has_value());
  ASSERT_TRUE(tx.try_send({7}, kInboxStart + 5ms).has_value());
  const auto taken = rx.take_timed();
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0], (TimedNack{kInboxStart, 7, kInboxStart + 5ms}));
  EXPECT_EQ((*taken)[1], (TimedNack{kInboxStart, 8, kInboxStart}));
  EXPECT_FALSE(rx.take_timed().has_value());
  EXPECT_FALSE(rx.has_pending());
}

TEST(NackInbox, TheBoundRefusesNewNumbersButNotPendingOnes) {
  auto [tx, rx] = channel();
  ASSERT_TRUE(tx.try_send(range(0, 1020), kInboxStart).has_value());
  const auto full = tx.try_send(range(2000, 5), kInboxStart);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, SendErrorKind::full);
  EXPECT_EQ(full.error().numbers, range(2000, 5));  // given back untouched
  EXPECT_TRUE(tx.try_send(range(10, 5), kInboxStart).has_value());
  EXPECT_TRUE(tx.try_send(range(2000, 4), kInboxStart).has_value());  // exactly 1,024
  std::size_t total = 0;
  while (auto batch = rx.take_timed()) total += batch->size();
  EXPECT_EQ(total, kPendingLimit);
}

TEST(NackInbox, NumbersBeforeTheFloorAreNotAccepted) {
  auto [tx, rx] = channel();
  rx.set_floor(true, 100);
  ASSERT_TRUE(tx.try_send({65500, 99, 100, 101}, kInboxStart).has_value());
  EXPECT_EQ(seqs(*rx.take_timed()), (std::vector<std::uint16_t>{100, 101}));
  // Disabled, the floor takes nothing; enabled again it purges.
  rx.set_floor(false, 0);
  ASSERT_TRUE(tx.try_send({99, 150, 200}, kInboxStart).has_value());
  rx.set_floor(true, 160);
  EXPECT_EQ(seqs(*rx.take_timed()), (std::vector<std::uint16_t>{200}));
}

TEST(NackInbox, MovingTheFloorPurgesAndTakesReturnOnlySurvivors) {
  auto [tx, rx] = channel();
  ASSERT_TRUE(tx.try_send({65530, 65535, 0, 5, 10}, kInboxStart).has_value());
  rx.set_floor(true, 65535);
  rx.set_floor(true, 5);  // across the wrap
  EXPECT_EQ(seqs(*rx.take_timed()), (std::vector<std::uint16_t>{5, 10}));
}

TEST(NackInbox, SeventyPendingComeOutAsSixtyFourAndSix) {
  auto [tx, rx] = channel();
  ASSERT_TRUE(tx.try_send(range(300, 70), kInboxStart).has_value());
  EXPECT_EQ(seqs(*rx.take_timed()), range(300, 64));
  EXPECT_EQ(seqs(*rx.take_timed()), range(364, 6));
  EXPECT_FALSE(rx.take_timed().has_value());
}

TEST(NackInbox, ADroppedReceiverClosesTheInbox) {
  auto [tx, rx] = channel();
  { auto gone = std::move(rx); }
  const auto closed = tx.try_send({1, 2}, kInboxStart);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, SendErrorKind::closed);
  EXPECT_EQ(closed.error().numbers, (std::vector<std::uint16_t>{1, 2}));
}

TEST(NackInbox, RepeatedSendsWakeThePumpOnce) {
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([]() -> platform::runtime::Task<void> {
    auto [tx, rx] = channel();
    EXPECT_TRUE(tx.try_send({1}).has_value());
    EXPECT_TRUE(tx.try_send({2}).has_value());
    EXPECT_TRUE((co_await rx.woken()).has_value());
    EXPECT_EQ(seqs(rx.take_timed().value_or(std::vector<TimedNack>{})), (std::vector<std::uint16_t>{1, 2}));
    // Nothing pending and nothing queued: the next wake-up waits for a send.
    auto waited = co_await platform::runtime::timeout(10ms, rx.woken());
    EXPECT_FALSE(waited.has_value());
  }());
}

}  // namespace
}  // namespace tavric_host::native_nack_inbox
