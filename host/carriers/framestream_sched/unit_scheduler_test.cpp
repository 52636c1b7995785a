#include "host/carriers/framestream_sched/unit_scheduler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavric_host::framestream_sched {
namespace {

SharedBytes bytes_of(std::string_view text) { return SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end())); }

bool retired_notice(Notice& n) { return n.try_recv().has_value(); }
bool closed_notice(Notice& n) {
  auto r = n.try_recv();
  return !r && r.error() == platform::runtime::oneshot::TryRecvError::closed;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Starts `n` units of `cls` and keeps their notices.
  void fill(std::size_t n, UnitClass cls) {
    for (std::size_t i = 0; i < n; ++i) {
      auto r = s_.offer(cls, bytes_of("u"), false);
      ASSERT_EQ(r.outcome, OfferOutcome::started);
      notices_.push_back(std::move(*r.notice));
    }
  }

  UnitScheduler s_{16};
  std::vector<Notice> notices_;
};

TEST_F(SchedulerTest, StartThresholdTable) {
  struct Case {
    const char* name;
    std::size_t keys;
    std::size_t others;
    OfferOutcome delta;
    std::size_t retired;
  };
  const Case cases[] = {
      {"13 in flight", 0, 13, OfferOutcome::started, 0},
      {"14 keys", 14, 0, OfferOutcome::dropped, 0},
      {"13 keys and one delta", 13, 1, OfferOutcome::started, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = UnitScheduler(16);
    notices_.clear();
    fill(c.keys, UnitClass::key);
    fill(c.others, UnitClass::other);
    auto r = s_.offer(UnitClass::other, bytes_of("d"), false);
    EXPECT_EQ(r.outcome, c.delta);
    EXPECT_EQ(r.retired.size(), c.retired);
    if (c.retired == 1) {
      EXPECT_EQ(r.retired[0], 13u);  // the oldest class-0 unit
      EXPECT_TRUE(retired_notice(notices_.back()));
    }
  }
}

TEST_F(SchedulerTest, FullLaneParksKeysAndPromotesWithinBound) {
  fill(14, UnitClass::key);
  auto first = s_.offer(UnitClass::key, bytes_of("k1"), false);
  EXPECT_EQ(first.outcome, OfferOutcome::parked);
  auto second = s_.offer(UnitClass::key, bytes_of("k2"), false);
  EXPECT_EQ(second.outcome, OfferOutcome::parked);  // replaces the first in its slot
  // 14 sending + 1 parked ≤ 16: the parked key may take a held-back stream.
  auto p = s_.promote();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cls, UnitClass::key);
  EXPECT_EQ(p->bytes, bytes_of("k2"));
  EXPECT_EQ(s_.sending().size(), 15u);
  EXPECT_FALSE(s_.promote());
}

TEST_F(SchedulerTest, ParkedInitPromotedBeforeParkedKeyWhileBoundHolds) {
  fill(14, UnitClass::key);
  ASSERT_EQ(s_.offer(UnitClass::key, bytes_of("k"), false).outcome, OfferOutcome::parked);
  ASSERT_EQ(s_.offer(UnitClass::init, bytes_of("init-2"), false).outcome, OfferOutcome::parked);
  // 14 + 2 parked = 16: both fit, INIT first.
  auto a = s_.promote();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cls, UnitClass::init);
  auto b = s_.promote();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cls, UnitClass::key);
  EXPECT_EQ(s_.sending().size(), 16u);
  EXPECT_FALSE(s_.promote());

  // One more in flight than the bound allows: nothing is promoted.
  UnitScheduler t(16);
  for (int i = 0; i < 14; ++i) (void)t.offer(UnitClass::key, bytes_of("u"), false);
  (void)t.offer(UnitClass::key, bytes_of("k"), false);
  (void)t.offer(UnitClass::init, bytes_of("i"), false);
  auto k = t.promote();
  ASSERT_TRUE(k);                                        // INIT
  (void)t.offer(UnitClass::key, bytes_of("k3"), false);  // refills the key slot
  // 15 sending + 1 parked = 16 still fits; after it, 16 + 0.
  EXPECT_TRUE(t.promote());
  EXPECT_EQ(t.sending().size(), 16u);
}

TEST_F(SchedulerTest, KeyWithAbandonOlderRetiresOlderUnitsKeepsInits) {
  auto init = s_.offer(UnitClass::init, bytes_of("init"), false);
  fill(3, UnitClass::other);
  fill(1, UnitClass::key);
  s_.finished(1);  // one delta awaiting its ACK
  // The task of unit 3 is already gone: its unit is retired but not listed.
  { auto gone = std::move(notices_[2]); }
  auto r = s_.offer(UnitClass::key, bytes_of("new key"), true);
  EXPECT_EQ(r.outcome, OfferOutcome::started);
  // Sending first (2, 3, 4, less the unlistened 3), then finished (1).
  EXPECT_EQ(r.retired, (std::vector<std::uint32_t>{2, 4, 1}));
  EXPECT_EQ(s_.retired_count(), 4u);
  ASSERT_EQ(s_.sending().size(), 2u);
  EXPECT_EQ(s_.sending()[0].cls, UnitClass::init);
  EXPECT_EQ(s_.sending()[1].seq, r.seq);
  EXPECT_TRUE(s_.finished_units().empty());
  EXPECT_FALSE(retired_notice(*init.notice));
}

TEST_F(SchedulerTest, DuplicateInitsDropped) {
  auto a = s_.offer(UnitClass::init, bytes_of("init-a"), false);
  ASSERT_EQ(a.outcome, OfferOutcome::started);
  EXPECT_EQ(s_.offer(UnitClass::init, bytes_of("init-a"), false).outcome, OfferOutcome::dropped);
  EXPECT_EQ(s_.offer(UnitClass::init, bytes_of("init-b"), false).outcome, OfferOutcome::started);
  // Once no INIT is being written, the same bytes start again.
  UnitScheduler t(16);
  auto i = t.offer(UnitClass::init, bytes_of("x"), false);
  t.finished(i.seq);
  EXPECT_EQ(t.offer(UnitClass::init, bytes_of("x"), false).outcome, OfferOutcome::started);
  // A parked INIT refuses its duplicate too.
  UnitScheduler full(16);
  for (int n = 0; n < 14; ++n) (void)full.offer(UnitClass::key, bytes_of("k"), false);
  EXPECT_EQ(full.offer(UnitClass::init, bytes_of("p"), false).outcome, OfferOutcome::parked);
  EXPECT_EQ(full.offer(UnitClass::init, bytes_of("p"), false).outcome, OfferOutcome::dropped);
  EXPECT_EQ(full.offer(UnitClass::init, bytes_of("q"), false).outcome, OfferOutcome::parked);
}

TEST_F(SchedulerTest, FinishedExitedAndUnknownSequenceNumbers) {
  fill(2, UnitClass::other);
  s_.finished(7);  // unknown: nothing
  EXPECT_EQ(s_.sending().size(), 2u);
  s_.finished(0);
  ASSERT_EQ(s_.finished_units().size(), 1u);
  EXPECT_TRUE(s_.retire(0));
  s_.exited(0);  // already retired: nothing
  s_.exited(1);
  EXPECT_TRUE(s_.sending().empty());
  EXPECT_TRUE(closed_notice(notices_[1]));  // let go without a disposition
  EXPECT_FALSE(s_.retire(1));
}

TEST_F(SchedulerTest, CancelAllListsListeningTasksOnly) {
  fill(3, UnitClass::other);
  s_.finished(2);
  (void)s_.offer(UnitClass::key, bytes_of("k"), false);
  { auto gone = std::move(notices_[0]); }
  auto cancelled = s_.cancel_all();
  EXPECT_EQ(cancelled, (std::vector<std::uint32_t>{1, 2}));  // 3's notice was dropped with the offer result
  EXPECT_TRUE(s_.sending().empty());
  EXPECT_TRUE(s_.finished_units().empty());
  EXPECT_EQ(s_.retired_count(), 0u);

  UnitScheduler ended(16);
  for (int n = 0; n < 3; ++n) (void)ended.offer(UnitClass::other, bytes_of("u"), false);
  EXPECT_TRUE(ended.cancel_all().empty());
  EXPECT_TRUE(ended.sending().empty());
}

TEST_F(SchedulerTest, SequenceNumbersWrap) {
  s_.set_next_seq(UINT32_MAX);
  auto a = s_.offer(UnitClass::other, bytes_of("a"), false);
  auto b = s_.offer(UnitClass::other, bytes_of("b"), false);
  EXPECT_EQ(a.seq, UINT32_MAX);
  EXPECT_EQ(b.seq, 0u);
}

// Whatever the lane does, no more than `limit` streams are ever written at
// once, and a parked unit waits only while the lane is full.
TEST(SchedulerBound, RandomLaneNeverExceeds16InFlight) {
  std::mt19937 rng(24);
  UnitScheduler s(16);
  std::vector<std::uint32_t> live;
  for (int step = 0; step < 20'000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      const auto cls = static_cast<UnitClass>(rng() % 3);
      auto r = s.offer(cls, bytes_of(std::to_string(rng() % 4)), rng() % 2 == 0);
      if (r.outcome == OfferOutcome::started) live.push_back(r.seq);
    } else if (op < 7 && !live.empty()) {
      s.finished(live[rng() % live.size()]);
    } else if (op < 9 && !live.empty()) {
      const std::size_t i = rng() % live.size();
      s.exited(live[i]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    }
    while (auto p = s.promote()) live.push_back(p->seq);
    ASSERT_LE(s.sending().size(), 16u);
    if (s.has_parked_init() || s.has_parked_key()) {
      ASSERT_GE(s.sending().size(), 14u);
    }
  }
}

}  // namespace
}  // namespace tavric_host::framestream_sched
