#include "host/lanes/lane_pump/lane_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/media/chain_api/chain_hints.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_pump::lane_gate {
namespace {

namespace rt = platform::runtime;
using V = BudgetVerdict;

class BudgetGateTest : public ::testing::Test {
 public:
  BudgetGate gate(bool lossy, std::uint64_t min_bytes = 98'304, bool nonbase = false) {
    return BudgetGate(250, min_bytes, lossy, nonbase, hints, [this] { return now; });
  }
  void hand(feedback::LedgerCell& ledger, std::uint32_t fid, std::uint64_t bytes) {
    ledger.lock().ledger.record_handed_after_ingest(fid, bytes, 0, now, false);
  }
  // An acknowledgement that arrived just now (nothing drained since).
  AckSnapshot fresh_ack(std::uint32_t fid) const { return AckSnapshot{now, fid}; }

  std::uint64_t now = 50'000'000;
  // The lane's chain's hints: the target rate the gate drains at.
  std::shared_ptr<chain_api::ChainHints> hints = std::make_shared<chain_api::ChainHints>();
};

TEST_F(BudgetGateTest, TheBudgetIsTheRateOverTheTimeBudgetWithAFloor) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    std::uint32_t target_bps;
    std::uint64_t in_flight;
    V verdict;
  };
  const Case cases[] = {
      {8'000'000, 250'000, V::Pass},  // 8 Mbit/s over 250 ms: 250,000 bytes
      {8'000'000, 250'001, V::Engage},
      {2'000'000, 98'304, V::Pass},  // 62,500 bytes is below the 96 KiB floor
      {2'000'000, 98'305, V::Engage},
  };
  for (const Case& c : cases) {
    hints->target_bitrate.store(c.target_bps);
    feedback::LedgerCell ledger;
    hand(ledger, 1, c.in_flight);
    BudgetGate g = gate(true);
    EXPECT_EQ(g.check(false, 0, fresh_ack(0), ledger, 0), c.verdict) << c.target_bps << " " << c.in_flight;
    EXPECT_EQ(g.gating(), c.verdict == V::Engage);
  }
}

// Two chains' base lanes: each gate drains at the target its own chain
// publishes.
TEST_F(BudgetGateTest, EachGateDrainsAtItsOwnChainsTarget) {
  auto other = std::make_shared<chain_api::ChainHints>();
  hints->target_bitrate.store(2'000'000);  // 96 KiB floor
  other->target_bitrate.store(8'000'000);  // 250,000 bytes
  feedback::LedgerCell mine_ledger;
  feedback::LedgerCell other_ledger;
  hand(mine_ledger, 1, 200'000);
  hand(other_ledger, 1, 200'000);
  BudgetGate mine = gate(true);
  BudgetGate theirs(250, 98'304, true, false, other, [this] { return now; });
  EXPECT_EQ(mine.check(false, 0, fresh_ack(0), mine_ledger, 0), V::Engage);
  EXPECT_EQ(theirs.check(false, 0, fresh_ack(0), other_ledger, 0), V::Pass);
}

TEST_F(BudgetGateTest, AnEngagedGateResumesAtHalfTheBudget) {
  hints->target_bitrate.store(8'000'000);
  const std::pair<std::uint64_t, V> cases[] = {{125'000, V::Resume}, {125'001, V::Skip}};
  for (const auto& [unacked, verdict] : cases) {
    feedback::LedgerCell ledger;
    hand(ledger, 1, 125'001);
    hand(ledger, 2, unacked);
    BudgetGate g = gate(true);
    EXPECT_EQ(g.check(false, 0, fresh_ack(0), ledger, 0), V::Engage);
    EXPECT_EQ(g.check(false, 0, fresh_ack(1), ledger, 0), verdict) << unacked;
    EXPECT_EQ(g.gating(), verdict == V::Skip);
  }
}

TEST_F(BudgetGateTest, WithoutAcknowledgementOrTargetEveryUnitPasses) {
  feedback::LedgerCell ledger;
  hand(ledger, 1, 50'000'000);
  hints->target_bitrate.store(8'000'000);
  BudgetGate g = gate(true);
  EXPECT_EQ(g.check(false, 0, AckSnapshot{0, 0}, ledger, 0), V::Pass);  // no acknowledgement yet
  hints->target_bitrate.store(0);
  EXPECT_EQ(g.check(false, 0, fresh_ack(0), ledger, 0), V::Pass);  // no target rate
  hints->target_bitrate.store(8'000'000);
  BudgetGate off(0, 98'304, true, false, hints, [this] { return now; });
  EXPECT_EQ(off.check(false, 0, fresh_ack(0), ledger, 0), V::Pass);  // budget 0: switched off
  EXPECT_FALSE(g.gating());
  EXPECT_EQ(g.skips(), 0u);
}

TEST_F(BudgetGateTest, ALossyLaneWritesOffAfterTwoSilentSecondsAndAnyAckRestartsTheTimer) {
  hints->target_bitrate.store(8'000'000);
  struct Step {
    std::uint64_t at_us;  // after engaging
    std::uint32_t acked_fid;
    V lossy, reliable;
  };
  const std::vector<Step> steps = {
      {0, 0, V::Engage, V::Engage},
      {2'000'000, 0, V::Skip, V::Skip},
      {2'000'001, 0, V::WriteOff, V::Skip},
  };
  const std::vector<Step> restarted = {
      {0, 0, V::Engage, V::Engage},
      {1'500'000, 3, V::Skip, V::Skip},  // progress, though the backlog did not drop
      {3'500'000, 3, V::Skip, V::Skip},
      {3'500'001, 3, V::WriteOff, V::Skip},
  };
  for (const auto* script : {&steps, &restarted}) {
    for (bool lossy : {true, false}) {
      feedback::LedgerCell ledger;
      hand(ledger, 10, 10'000'000);
      BudgetGate g = gate(lossy);
      const std::uint64_t start = now;
      for (const Step& s : *script) {
        now = start + s.at_us;
        EXPECT_EQ(g.check(false, 0, AckSnapshot{start, s.acked_fid}, ledger, 0), lossy ? s.lossy : s.reliable)
            << "lossy " << lossy << " at " << s.at_us;
      }
      now = start;
    }
  }
}

TEST_F(BudgetGateTest, AKeyPassesAnOpenGateAndDrainsOutOfTheBacklog) {
  hints->target_bitrate.store(8'000'000);
  feedback::LedgerCell ledger;
  hand(ledger, 1, 5'000'000);
  BudgetGate g = gate(true);
  EXPECT_EQ(g.check(true, 600'000, fresh_ack(0), ledger, 0), V::Pass);  // far over budget, still a key

  feedback::LedgerCell after_key;
  hand(after_key, 1, 600'000);
  BudgetGate saw_key = gate(true);
  EXPECT_EQ(saw_key.check(true, 600'000, fresh_ack(0), after_key, 0), V::Pass);
  EXPECT_EQ(saw_key.check(false, 0, fresh_ack(0), after_key, 0), V::Pass);  // the key's bytes are allowed for
  now += 100'000;               // 100,000 of them drained at 8 Mbit/s; 500,000 left over the key
  hand(after_key, 2, 100'000);  // backlog 700,000 − 500,000
  EXPECT_EQ(saw_key.check(false, 0, fresh_ack(0), after_key, 0), V::Pass);
  BudgetGate never_saw_key = gate(true);
  EXPECT_EQ(never_saw_key.check(false, 0, fresh_ack(0), after_key, 0), V::Engage);
  // A key that arrives while the gate is engaged is held like any other unit.
  EXPECT_EQ(never_saw_key.check(true, 1'000, fresh_ack(0), after_key, 0), V::Skip);
}

TEST_F(BudgetGateTest, TheOtherLanesNeverPushTheBaseRateBelowAQuarter) {
  hints->target_bitrate.store(8'000'000);
  // Chroma and audio measured at 7 Mbit/s: the gate budgets 2 Mbit/s (a
  // quarter), 62,500 bytes over 250 ms; at 1 Mbit/s it would be 31,250.
  const std::pair<std::uint64_t, V> cases[] = {{62'500, V::Pass}, {62'501, V::Engage}};
  for (const auto& [in_flight, verdict] : cases) {
    feedback::LedgerCell ledger;
    BudgetGate g = gate(true, /*min_bytes=*/0, /*nonbase=*/true);
    EXPECT_EQ(g.check(false, 0, fresh_ack(0), ledger, 1'000'000), V::Pass);  // the first sample
    now += 1'000'000;
    hand(ledger, 1, in_flight);
    EXPECT_EQ(g.check(false, 0, fresh_ack(0), ledger, 1'000'000 + 875'000), verdict) << in_flight;
    EXPECT_DOUBLE_EQ(g.nonbase_bps(), 7'000'000.0);
    now -= 1'000'000;
  }
}

class LaneFailureTest : public ::testing::Test {
 public:
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

TEST_F(LaneFailureTest, TheFirstFailureWinsAndWakesEveryWaiterOnce) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([](LaneFailureTest* t) -> rt::Task<void> {
    LaneFailure latch;
    LaneFailure clone = latch;  // NOLINT(performance-unnecessary-copy-initialization): clones share the latch
    EXPECT_EQ(latch.failed(), std::nullopt);
    auto first_waiter = rt::spawn(clone.wait());
    auto second_waiter = rt::spawn(latch.wait());
    co_await rt::yield_now();  // both read the empty latch and wait
    clone.fail("chroma", "stream reset by peer");
    latch.fail("audio", "broken pipe");
    EXPECT_EQ((co_await first_waiter).value(), "chroma lane failed: stream reset by peer");
    EXPECT_EQ((co_await second_waiter).value(), "chroma lane failed: stream reset by peer");
    EXPECT_EQ(latch.failed(), std::optional<std::string>("chroma lane failed: stream reset by peer"));
    EXPECT_EQ(co_await latch.wait(), "chroma lane failed: stream reset by peer");  // at once
    EXPECT_EQ(t->log_->lines(), std::vector<std::string>{"transport-class lane failure — ending session "
                                                         "msg=\"chroma lane failed: stream reset by peer\""});
  }(this));
}

}  // namespace
}  // namespace tavric_host::lane_pump::lane_gate
