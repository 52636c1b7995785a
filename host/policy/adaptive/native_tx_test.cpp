/*
 * Checks the native send state of a session against a scripted policy book and scripted rates. A
 * test sets the fields of these two objects, makes a NativeTxStats over them, and then reads back
 * both the stats and what the scripts recorded. The cases cover the start rate, the single policy
 * slot, errors from the book, the repair reservation that follows the target rate, and the slot
 * for source work. The last test covers the free function that picks a chain's rate and needs no
 * stats object.
 */
#include "host/policy/adaptive/native_tx.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::adaptive {
namespace {

using namespace std::chrono_literals;

// Fixed answers given at construction. It leaves refresh_targets as the base class's no-op, so
// refreshes are counted on the scripted rates instead.
class ScriptedPolicy : public BoundPolicy {
 public:
  ScriptedPolicy(bool protection, std::optional<std::uint32_t> allocation, std::uint8_t flag)
      : protection_(protection), allocation_(allocation), flag_(flag) {}
  bool protection_enabled() const override { return protection_; }
  std::optional<std::uint32_t> allocation_bps() const override { return allocation_; }
  std::uint8_t reservation_flag() const override { return flag_; }

 private:
  bool protection_;
  std::optional<std::uint32_t> allocation_;
  std::uint8_t flag_;
};

// Makes a new policy for each reservation from the current field values, so a test sets protection
// and allocation before it reserves.
class ScriptedBook : public NativePolicyBook {
 public:
  bool protection = false;
  std::optional<std::uint32_t> allocation;
  std::optional<std::string> refuse;
  std::vector<ReservationCells> seen;
  // Weak, so the book does not keep a policy alive and a test can see whether the session let go
  // of it.
  std::weak_ptr<BoundPolicy> last;

  PolicyResult reserve_av1(const ReservationCells& cells) override { return make(cells, 0); }
  PolicyResult reserve(std::uint8_t codec, std::uint8_t, const ReservationCells& cells) override {
    // The flag is derived from the codec so that a test can tell it came from the policy: codec 1
    // gives 11, while the AV1 path gives 0.
    return make(cells, static_cast<std::uint8_t>(codec + 10));
  }

 private:
  PolicyResult make(const ReservationCells& cells, std::uint8_t flag) {
    // Recorded before the refusal check, so refused attempts are listed too.
    seen.push_back(cells);
    if (refuse) return std::unexpected(*refuse);
    auto policy = std::make_shared<ScriptedPolicy>(protection, allocation, flag);
    last = policy;
    return policy;
  }
};

class ScriptedRates : public NativeRateInputs {
 public:
  std::uint32_t start = 2'500'000;
  // Empty means that no native policy is live, which sends effective_target_bps to the ladder
  // rate.
  std::optional<std::uint32_t> primary_start;
  std::optional<std::uint32_t> ceiling;
  std::optional<std::uint32_t> ladder;
  int refreshes = 0;
  std::uint32_t start_bps() override { return start; }
  std::optional<std::uint32_t> primary_native_start_bps() override { return primary_start; }
  std::optional<std::uint32_t> native_primary_ceiling_bps() override { return ceiling; }
  // Ignores the sid, so a difference between chains in the results comes from effective_target_bps
  // itself.
  std::optional<std::uint32_t> ladder_target_bps(std::uint32_t) override { return ladder; }
  void refresh_primary_native_targets() override { ++refreshes; }
};

// The scripted book and inputs each test hands to the stats it makes.
class NativeTxStatsTest : public ::testing::Test {
 protected:
  // Googletest builds a new fixture for each test, but the rows of a table test share these two
  // objects.
  std::shared_ptr<ScriptedBook> book = std::make_shared<ScriptedBook>();
  std::shared_ptr<ScriptedRates> rates = std::make_shared<ScriptedRates>();
};

TEST_F(NativeTxStatsTest, StartsAtTheStartRateWithAnEmptyBook) {
  NativeTxStats stats(book, rates);
  EXPECT_EQ(stats.target_bps(), 2'500'000u);
  EXPECT_EQ(stats.policy(), nullptr);
  // The send book starts without a repair credit; a test that wants one puts it there itself.
  EXPECT_FALSE(stats.send_book()->lock().book.credit.has_value());
  EXPECT_FALSE(stats.shared_flag()->load());
  EXPECT_EQ(NativeTxStats(book).target_bps(), kDefaultNativeStartBps);
  EXPECT_EQ(NativeTxStats(book, nullptr, 3'000'000).target_bps(), 3'000'000u) << "the caller's start rate";
  EXPECT_EQ(NativeTxStats(book, rates, 3'000'000).target_bps(), 2'500'000u) << "the inputs' start rate wins";
}

TEST_F(NativeTxStatsTest, OneCodecPolicyPerSession) {
  NativeTxStats stats(book, rates);
  ASSERT_TRUE(stats.reserve_av1().has_value());
  const auto bound = stats.policy();
  ASSERT_NE(bound, nullptr);
  // The policy got the session's own cells.
  ASSERT_EQ(book->seen.size(), 1u);
  // Compares pointers, not values: the policy must hold the same cells, so that a later change of
  // the target rate reaches it.
  EXPECT_EQ(book->seen[0].target_bps, stats.target_cell());
  EXPECT_EQ(book->seen[0].shared_flag, stats.shared_flag());
  EXPECT_EQ(book->seen[0].send_book, stats.send_book()->lock().book.shared);

  const auto again = stats.reserve_codec(1, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "native codec already reserved");
  // The book did make a second policy. It expires because bind refuses it and drops the last
  // strong reference.
  EXPECT_TRUE(book->last.expired());  // the second attempt's policy is released at once
  EXPECT_EQ(stats.policy(), bound);

  // The limit is per session, so another session can reserve from the same book.
  NativeTxStats other(book, rates);
  const auto flag = other.reserve_codec(1, 0);
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(*flag, 11);
}

TEST_F(NativeTxStatsTest, PolicyBookErrorsPassThroughAndBindNothing) {
  book->refuse = "native reservation id exhausted";
  NativeTxStats stats(book, rates);
  const auto refused = stats.reserve_codec(1, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "native reservation id exhausted");
  EXPECT_EQ(stats.policy(), nullptr);
  book->refuse.reset();
  EXPECT_TRUE(stats.reserve_av1().has_value());  // the slot is still free

  // Without a book the reservation fails even though rate inputs are present.
  EXPECT_FALSE(NativeTxStats(nullptr, rates).reserve_av1().has_value());
}

TEST_F(NativeTxStatsTest, TargetRateAndRepairReservation) {
  struct Case {
    const char* name;
    bool bound;
    bool protection;
    std::optional<std::uint32_t> allocation;
    std::uint32_t bps;
    std::uint32_t stored;
    std::uint64_t reservation;
  };
  // The reservation needs all three of a bound policy, protection and an allocation, and each of
  // the zero rows at 1,900,000 lacks one. With all three, 1,900,000 * 4 / 19 is exactly 400,000,
  // and 1,000,000 * 4 / 19 = 210,526.3 is cut to 210,526. The allocation's size plays no part; 1
  // is enough.
  const Case cases[] = {
      {"zero is raised to the floor", false, false, {}, 0, 400'000, 0},
      {"just above the floor", false, false, {}, 400'001, 400'001, 0},
      {"no policy: no reservation", false, true, 1, 1'900'000, 1'900'000, 0},
      {"policy without protection", true, false, 1, 1'900'000, 1'900'000, 0},
      {"protected without allocation", true, true, {}, 1'900'000, 1'900'000, 0},
      {"protected and allocated: 4/19", true, true, 1, 1'900'000, 1'900'000, 400'000},
      {"4/19 rounds down", true, true, 1, 1'000'000, 1'000'000, 210'526},
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before reserve_av1, because the scripted policy copies both values when it is made.
    book->protection = c.protection;
    book->allocation = c.allocation;
    NativeTxStats stats(book, rates);
    if (c.bound) {
      ASSERT_TRUE(stats.reserve_av1().has_value());
    }
    // A new stats object has no credit, and set_target_bps_at would skip the reservation without
    // one, so it is placed before the call.
    stats.send_book()->lock().book.credit.emplace(~native_fec::Bits{0}, 7, t0);
    // The count runs on across the rows, so each row checks for an increase of one.
    const int refreshes = rates->refreshes;
    stats.set_target_bps_at(c.bps, t0 + 1s);
    EXPECT_EQ(stats.target_bps(), c.stored);
    EXPECT_EQ(stats.send_book()->lock().book.credit->reservation_bps(), c.reservation);
    // One refresh in every row, bound or not: with rate inputs present the bound policy is not
    // asked.
    EXPECT_EQ(rates->refreshes, refreshes + 1);
  }
  // Without a credit the rate is still stored.
  NativeTxStats bare(book, rates);
  bare.set_target_bps(3'000'000);
  EXPECT_EQ(bare.target_bps(), 3'000'000u);
}

TEST_F(NativeTxStatsTest, SourceWorkIsSetOnce) {
  NativeTxStats stats(book, rates);
  EXPECT_FALSE(stats.source_work().has_value());
  EXPECT_TRUE(stats.set_source_work({7}));
  // The refused value is dropped and the first one stays readable.
  EXPECT_FALSE(stats.set_source_work({8}));
  EXPECT_EQ(stats.source_work()->id, 7u);
}

TEST_F(NativeTxStatsTest, EffectiveTargetRate) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    std::optional<std::uint32_t> primary_start, ceiling, ladder;
    std::uint32_t expected;
  };
  // The live-policy rows show the smaller of start rate and ceiling winning, whatever the ladder
  // says. In the fourth row the ceiling of 2,000,000 is ignored, because without a live policy the
  // ladder's 5,000,000 is returned uncapped.
  const Case cases[] = {
      {"live policy, no ceiling", 0, 1'200'000, {}, 5'000'000, 1'200'000},
      {"live policy under the ceiling", 0, 1'200'000, 2'000'000, {}, 1'200'000},
      {"ceiling below the start rate", 0, 3'000'000, 2'000'000, {}, 2'000'000},
      {"no live policy: the ladder", 0, {}, 2'000'000, 5'000'000, 5'000'000},
      {"secondary stream ignores the policy", 1, 1'200'000, {}, 6'000'000, 6'000'000},
      {"secondary stream without targets", 1, 1'200'000, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rates->primary_start = c.primary_start;
    rates->ceiling = c.ceiling;
    rates->ladder = c.ladder;
    EXPECT_EQ(effective_target_bps(c.sid, rates.get()), c.expected);
  }
  // Without inputs the rate is 0, even for the primary stream.
  EXPECT_EQ(effective_target_bps(0), 0u);
}

}  // namespace
}  // namespace tavric_host::adaptive
