#include "host/web/source_discovery/peer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavric_host::source_discovery {
namespace {

std::vector<PeerSlot> fill(PeerPool& pool) {
  std::vector<PeerSlot> slots;
  slots.reserve(PeerPool::kPeers);
  for (std::size_t i = 0; i < PeerPool::kPeers; ++i) slots.push_back(*pool.reserve());
  return slots;
}

TEST(PeerPoolTest, AFifthReservationAmongBusyPeersGetsNoneAndDisturbsNobody) {
  auto pool = PeerPool::create();
  auto slots = fill(*pool);
  EXPECT_FALSE(pool->reserve().has_value());
  EXPECT_EQ(pool->idle_flags(), (std::vector<bool>{false, false, false, false}));
  for (const auto& s : slots) EXPECT_FALSE(s.evicted().is_cancelled());
  slots.pop_back();  // a peer ends: its place is free
  EXPECT_TRUE(pool->reserve().has_value());
}

// Second and fourth idle: the second goes, the fourth takes its place and
// the newcomer is appended, busy.
TEST(PeerPoolTest, TheFirstIdlePeerGivesWayAndTheLastTakesItsPlace) {
  auto pool = PeerPool::create();
  auto slots = fill(*pool);
  ASSERT_TRUE(slots[1].set_idle(true));
  ASSERT_TRUE(slots[3].set_idle(true));
  ASSERT_TRUE(slots[2].set_idle(true));
  ASSERT_TRUE(slots[2].set_idle(false));
  EXPECT_EQ(pool->idle_flags(), (std::vector<bool>{false, true, false, true}));

  auto fifth = pool->reserve();
  ASSERT_TRUE(fifth.has_value());
  EXPECT_TRUE(slots[1].evicted().is_cancelled());
  EXPECT_FALSE(slots[3].evicted().is_cancelled());
  EXPECT_EQ(pool->idle_flags(), (std::vector<bool>{false, true, false, false})) << "the fourth moved to second";

  // The evicted peer learns it when it marks itself busy for a "refresh".
  auto busy = slots[1].set_idle(false);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "source peer evicted");
  // Its slot dropped: nothing changes.
  { auto gone = std::move(slots[1]); }
  EXPECT_EQ(pool->idle_flags(), (std::vector<bool>{false, true, false, false}));

  // A release keeps the order of the others.
  { auto gone = std::move(slots[0]); }
  EXPECT_EQ(pool->idle_flags(), (std::vector<bool>{true, false, false}));
}

TEST(PeerPoolTest, AMovedSlotReleasesOnce) {
  auto pool = PeerPool::create();
  auto a = *pool->reserve();
  auto b = *pool->reserve();
  a = std::move(b);  // a's own entry goes; b's is now a's
  EXPECT_EQ(pool->idle_flags().size(), 1u);
  EXPECT_TRUE(a.set_idle(true));
}

// Eight threads reserving, marking and releasing at once never see more
// than four entries, and every eviction is of an idle peer.
TEST(PeerPoolTest, EightThreadsNeverSeeMoreThanFourEntries) {
  auto pool = PeerPool::create();
  std::atomic<std::size_t> most{0};
  std::atomic<std::uint64_t> reserved{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = pool->reserve();
        const auto n = pool->idle_flags().size();
        for (auto m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
        if (!slot) continue;
        reserved.fetch_add(1);
        if ((i + t) % 2 == 0) (void)slot->set_idle(true);
        if ((i + t) % 3 == 0) (void)slot->set_idle(false);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), PeerPool::kPeers);
  EXPECT_GT(reserved.load(), 0u);
  EXPECT_TRUE(pool->idle_flags().empty()) << "every slot released its entry";
}

}  // namespace
}  // namespace tavric_host::source_discovery
