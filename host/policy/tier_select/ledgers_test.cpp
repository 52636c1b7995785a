/*
 * Tests the three summaries that feed tier selection: the cost of delivered keys, the statistics
 * of the AV1 output ring and the per-second summary of the main encoder. Each test fills a ledger,
 * a ring or a scripted history by hand and checks the figures against worked values. Window edges,
 * full containers and extreme integers get cases of their own, since the summaries must saturate
 * or stay exact there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "host/policy/tier_select/av1_ring.h"
#include "host/policy/tier_select/key_ledger.h"
#include "host/policy/tier_select/main_stats.h"

namespace tavric_host::tier_select {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(KeyCost, MedianShareAndLoopKeysOverTheWindow) {
  KeyLedger ledger;
  // Its 5 s delivery and its Recovery reason would change both the median and the loop count if
  // start_us did not exclude it.
  ledger.record({1'000'000, 999, 5'000'000, KeyReason::Recovery});  // before the window
  ledger.record({2'000'000, 500'000, 40'000, KeyReason::BaseLag});
  ledger.record({3'000'000, 750'000, 10'000, KeyReason::Resize});
  ledger.record({4'000'000, 250'000, 80'000, std::nullopt});
  ledger.record({5'000'000, 750'000, 20'000, KeyReason::ClientRequest});
  const KeyCostSummary cost = ledger.key_cost_since(2'000'000, 600'000);
  EXPECT_EQ(cost.keys, 4U);
  // BaseLag and ClientRequest count; Resize and the key without a reason do not.
  EXPECT_EQ(cost.loop_keys, 2U);
  EXPECT_EQ(cost.median_delivery_ms, 30U);   // (20 + 40) / 2
  EXPECT_DOUBLE_EQ(cost.budget_share, 1.0);  // 2,250,000 bytes of 30 s at 600,000 bit/s

  EXPECT_EQ(ledger.key_cost_since(3'000'000, 0).budget_share, 0.0);
  EXPECT_EQ(ledger.key_cost_since(3'000'000, 0).median_delivery_ms, 20U);  // odd count: 10, 20, 80
  // No key lies at or after 6 s, so the summary equals a default one even with a budget set.
  EXPECT_EQ(ledger.key_cost_since(6'000'000, 600'000), KeyCostSummary{});
  EXPECT_EQ(ledger.newest_key_bytes(), 750'000U);
  EXPECT_EQ(KeyLedger{}.newest_key_bytes(), std::nullopt);
}

TEST(KeyCost, ExtremeValuesSaturateInsteadOfWrapping) {
  struct Case {
    const char* name;
    std::vector<DeliveredKey> keys;
    std::uint64_t median_ms;
    std::uint32_t budget;
    bool share_huge;
  };
  // Two maximal times must give the maximum itself as their median, which a plain sum divided by
  // two would miss through overflow. The budget of 1 bit/s in the last case turns the saturated
  // byte sum into a huge share.
  const Case cases[] = {
      {"zero everything", {{0, 0, 0, std::nullopt}, {0, 0, 0, std::nullopt}}, 0, 0, false},
      {"two maximal delivery times",
       {{0, 1, kU64Max, std::nullopt}, {0, 1, kU64Max, std::nullopt}},
       kU64Max / 1000,
       1,
       false},
      {"maximal and zero delivery",
       {{0, 1, 0, std::nullopt}, {0, 1, kU64Max, std::nullopt}},
       (kU64Max / 2) / 1000,
       kU32Max,
       false},
      {"bytes sum past u64", {{0, kU64Max, 0, std::nullopt}, {0, kU64Max, 0, std::nullopt}}, 0, 1, true},
  };
  for (const Case& c : cases) {
    KeyLedger ledger;
    for (const DeliveredKey& k : c.keys) ledger.record(k);
    const KeyCostSummary cost = ledger.key_cost_since(0, c.budget);
    EXPECT_EQ(cost.median_delivery_ms, c.median_ms) << c.name;
    EXPECT_EQ(cost.keys, c.keys.size()) << c.name;
    if (c.share_huge) {
      // The byte sum saturates at u64 max rather than wrapping to a small share.
      EXPECT_GT(cost.budget_share, 1e17) << c.name;
    }
  }
}

Av1Out delta(std::uint64_t at, std::uint64_t bytes, std::uint32_t qp, std::uint64_t encode_us = 1'000) {
  return {at, bytes, encode_us, qp, 800'000, 0, 10};  // a frame's share at 80 %: 8,000 bytes
}
// An entry of the submission kind carries no bytes, encode time or QP, so any of these leaking
// into the output statistics would show.
Av1Out submission(std::uint64_t at) { return {at, 0, 0, 0, 800'000, kAv1Submission, 10}; }
Av1Out key(std::uint64_t at, std::uint64_t bytes, std::uint8_t kind = 1) {
  return {at, bytes, 9'000, 30, 800'000, kind, 10};
}

TEST(Av1Ring, EmptyWindowIsAllZero) {
  Av1Ring ring;
  EXPECT_EQ(ring.since(0, kU64Max), Av1Stats{});
  ring.push(delta(5'000'000, 9'000, 60));
  // Both window ends are inclusive, so the output at 5,000,000 disappears only when the window
  // starts 1 us later or ends 1 us earlier.
  EXPECT_EQ(ring.since(5'000'001, kU64Max), Av1Stats{});
  EXPECT_EQ(ring.since(0, 4'999'999), Av1Stats{});
}

TEST(Av1Ring, SubmissionsAreNotDeltas) {
  Av1Ring ring;
  for (std::uint64_t i = 0; i < 4; ++i) ring.push(submission(1'000'000 + i));
  ring.push(delta(2'000'000, 9'000, 55));
  const Av1Stats stats = ring.since(0, kU64Max);
  EXPECT_EQ(stats.submitted, 4U);
  EXPECT_EQ(stats.emitted, 1U);
  EXPECT_EQ(stats.deltas, 1U);
  // The delta's 9,000 bytes exceed the 8,000-byte share, so it is also the one rate-bound output.
  EXPECT_EQ(stats.rate_bound, 1U);
}

TEST(Av1Ring, WindowStatistics) {
  Av1Ring ring;
  ring.push(submission(1'000'000));
  ring.push(key(1'000'100, 60'000));
  ring.push(delta(1'100'000, 8'000, 52, 20'000));  // exactly the share: rate-bound
  // One byte under the share keeps this delta out of the rate-bound count, and its QP of 70 out of
  // the median checked below.
  ring.push(delta(1'200'000, 7'999, 70, 30'000));  // below it
  ring.push(delta(1'300'000, 12'000, 40, 40'000));
  ring.push(delta(1'400'000, 9'000, 60, 50'000));
  Av1Out last = key(1'500'000, 50'000, 3);
  // A rate unlike the others' 10 shows which output the statistic is taken from.
  last.fps = 7;
  ring.push(last);
  const Av1Stats stats = ring.since(1'000'000, 1'500'000);
  EXPECT_EQ(stats.submitted, 1U);
  EXPECT_EQ(stats.emitted, 6U);
  EXPECT_EQ(stats.deltas, 4U);
  EXPECT_EQ(stats.rate_bound, 3U);
  EXPECT_EQ(stats.qp50, 52);         // sorted 40, 52, 60: position 1
  EXPECT_EQ(stats.enc_ms_p90, 50U);  // sorted 9, 9, 20, 30, 40, 50 ms: position 5
  EXPECT_EQ(stats.fps, 7U);          // the last output's

  EXPECT_EQ(ring.first_key_since(1'000'000, 2'000'000), 60'000U);
  // Starting 1 us after the first key skips it, and the key at exactly the end of the window is
  // still found; ending 1 us earlier finds none.
  EXPECT_EQ(ring.first_key_since(1'000'101, 1'500'000), 50'000U);
  EXPECT_EQ(ring.first_key_since(1'000'101, 1'499'999), std::nullopt);
  EXPECT_EQ(ring.key_bytes_since(0, 5), (std::vector<std::uint64_t>{60'000, 50'000}));
  // With a limit of 1 the older key is returned, so the list fills from the oldest end.
  EXPECT_EQ(ring.key_bytes_since(0, 1), (std::vector<std::uint64_t>{60'000}));
  EXPECT_TRUE(ring.key_bytes_since(1'500'001, 5).empty());
}

TEST(Av1Ring, ExtremeRatesAndFrameRatesDoNotOverflow) {
  struct Case {
    const char* name;
    Av1Out out;
    std::uint32_t rate_bound;
  };
  // A zero rate gives a share of zero, which even an empty frame reaches. At the maximal rate one
  // byte stays below the share, while at the maximal frame rate the share shrinks so far that one
  // byte reaches it.
  const Case cases[] = {
      {"zero rate, zero fps, empty frame", {1, 0, 0, 0, 0, 0, 0}, 1},
      {"maximal rate, fps 0", {1, kU64Max, kU64Max, kU32Max, kU32Max, 0, 0}, 1},
      {"maximal rate, one byte", {1, 1, 0, 0, kU32Max, 0, 1}, 0},
      {"maximal fps", {1, 1, 0, 0, 800'000, 0, kU32Max}, 1},
  };
  for (const Case& c : cases) {
    Av1Ring ring;
    ring.push(c.out);
    const Av1Stats stats = ring.since(0, kU64Max);
    EXPECT_EQ(stats.rate_bound, c.rate_bound) << c.name;
    EXPECT_EQ(stats.enc_ms_p90, c.out.encode_us / 1000) << c.name;
  }
}

TEST(Av1Ring, KeepsFifteenSecondsAndAtMost8192) {
  Av1Ring ring;
  ring.push(delta(1'000'000, 1, 1));
  ring.push(delta(16'000'000, 1, 1));  // exactly 15 s later: the first stays
  EXPECT_EQ(ring.size(), 2U);
  // One microsecond more pushes the first entry past 15 s, so the size stays at 2 although an
  // entry was added.
  ring.push(delta(16'000'001, 1, 1));
  EXPECT_EQ(ring.size(), 2U);
  EXPECT_EQ(ring.since(0, 15'999'999).emitted, 0U);

  Av1Ring full;
  // The entries are 1 us apart, so none ages out and only the cap can refuse a push.
  for (std::uint64_t i = 0; i < kAv1Cap; ++i) EXPECT_TRUE(full.push(submission(1'000 + i)));
  EXPECT_FALSE(full.push(key(1'000 + kAv1Cap, 5)));  // the new entry is the one dropped
  EXPECT_EQ(full.size(), kAv1Cap);
  // The refused entry was the only key, so finding none proves that it did not displace an older
  // one.
  EXPECT_EQ(full.first_key_since(0, kU64Max), std::nullopt);
}

// Plays back fixed rows and a fixed floor while recording the arguments main_tick passes. The
// chain starts at 99 so that the later check for 0 can only pass if seconds() was called.
class ScriptedHistory : public MainHistory {
 public:
  std::vector<MainSecond> rows;
  std::optional<double> floor;
  std::uint32_t asked_chain = 99;
  std::uint64_t asked_since = 0;
  std::uint32_t asked_budget = 0;
  std::vector<MainSecond> seconds(std::uint32_t chain, std::uint64_t since_us) override {
    asked_chain = chain;
    asked_since = since_us;
    return rows;
  }
  std::optional<double> floor_fps(std::uint32_t, std::uint32_t budget_bps) override {
    asked_budget = budget_bps;
    return floor;
  }
};

TEST(MainTick, SamplesOnlyRateBoundAndSheddingSeconds) {
  using B = MainSecond::Bound;
  ScriptedHistory history;
  // Each row reads bound, frame-rate limit, encodes begun, frames emitted.
  history.rows = {{B::Other, 30, 30, 30}, {B::RateBound, 6, 12, 9}, {B::Shedding, 20, 10, 4}, {B::RateBound, 12, 5, 5}};
  history.floor = 6.5;
  const MainStats stats = main_tick(7'000'000, 900'000, history);
  EXPECT_EQ(history.asked_chain, 0U);
  EXPECT_EQ(history.asked_since, 7'000'000U);
  EXPECT_EQ(history.asked_budget, 900'000U);
  EXPECT_EQ(stats.secs, 4U);
  // All four rows count here, the unbound one included: 30 + 12 + 10 + 5.
  EXPECT_EQ(stats.submitted, 57U);
  EXPECT_EQ(stats.shed_secs, 1U);
  EXPECT_EQ(stats.limited_secs, 3U);
  // The shedding second contributes its 4 emitted frames and ignores its limit of 20; the unbound
  // second contributes nothing, so the mean is 15 / 3 = 5.
  EXPECT_DOUBLE_EQ(stats.fps, (6.0 + 4.0 + 5.0) / 3);  // min(limit, emitted) for the rate-bound seconds
  EXPECT_EQ(stats.floor_fps, 6.5);

  // With no limited second the mean must stay 0 rather than divide by zero.
  history.rows = {{B::Other, 30, kU32Max, 30}, {B::Other, 30, kU32Max, 30}};
  const MainStats unlimited = main_tick(0, 0, history);
  EXPECT_EQ(unlimited.fps, 0);
  EXPECT_EQ(unlimited.limited_secs, 0U);
  EXPECT_EQ(unlimited.submitted, kU32Max);  // saturates
}

}  // namespace
}  // namespace tavric_host::tier_select
