// The outage recovery's own rules: which holes it takes, how replays, the
// viewer's acknowledgements, deadlines and key outcomes settle them, and the
// cooldown after failed keys.
#include "host/viewer_feedback/dc_outage/recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::dc_outage {
namespace {

using namespace std::chrono_literals;
using dc_repair::HoleApplication;
using dc_repair::Refusal;
using platform::runtime::Instant;
using Kind = Recovery::KeyState::Kind;

constexpr Instant kT0 = Instant(1h);
constexpr Instant kDeadline = kT0 + 1s;

Kind key_of(const Recovery& r, std::uint32_t seq) { return r.holes().at(seq).key.kind; }

TEST(OutageRecovery, AddTakesAHoleOncePerSeqUpToTheCap) {
  Recovery r;
  for (std::uint32_t seq = 0; seq < kMaxHoles; ++seq) ASSERT_TRUE(r.add(7, seq, seq + 100, kDeadline));
  EXPECT_FALSE(r.add(7, 500, 600, kDeadline)) << "the 129th hole";
  EXPECT_FALSE(r.add(7, 3, 103, kDeadline)) << "a duplicate seq";
  EXPECT_EQ(r.active_generation(), 7U);
  // A new generation starts the outage afresh.
  EXPECT_TRUE(r.add(8, 500, 600, kDeadline));
  EXPECT_EQ(r.holes().size(), 1U);
  EXPECT_EQ(r.active_generation(), 8U);
  EXPECT_EQ(r.fid(8, 500), 600U);
  EXPECT_FALSE(r.fid(7, 500).has_value());
}

TEST(OutageRecovery, SettledSeqsAndTheWatermarkKeepHolesOut) {
  Recovery r;
  ASSERT_TRUE(r.add(1, 10, 20, kDeadline));
  ASSERT_TRUE(r.add(1, 11, 21, kDeadline));
  r.receipt_progress(21, std::nullopt);
  EXPECT_TRUE(r.known(11));
  EXPECT_FALSE(r.add(1, 11, 21, kDeadline)) << "settled";
  r.key_handing(20);
  r.key_result(20, /*delivered=*/true, kT0);
  EXPECT_EQ(r.applied_watermark(), 10U);
  EXPECT_FALSE(r.add(1, 9, 19, kDeadline)) << "before the watermark";
  EXPECT_TRUE(r.known(9));
  EXPECT_FALSE(r.known(12));
  EXPECT_TRUE(r.add(1, 12, 22, kDeadline));
}

TEST(OutageRecovery, ReplayOutcomes) {
  struct Case {
    const char* what;
    Refusal refusal;
    std::optional<Kind> after;  // none: the hole is gone
  };
  const Case cases[] = {
      {"expired", Refusal::Expired, Kind::needs_key},
      {"invalid indexes", Refusal::InvalidIndexes, Kind::needs_key},
      {"over budget", Refusal::Budget, Kind::needs_key},
      {"abandoned budget", Refusal::AbandonedBudget, Kind::needs_key},
      {"already attempted", Refusal::Attempted, Kind::initial},
      {"acknowledged", Refusal::Acknowledged, std::nullopt},
      {"closed", Refusal::Closed, std::nullopt},
      {"owner", Refusal::Owner, std::nullopt},
  };
  for (const Case& c : cases) {
    Recovery refused;
    ASSERT_TRUE(refused.add(1, 5, 50, kDeadline));
    refused.replay(5, c.refusal);
    if (c.after) {
      ASSERT_TRUE(refused.holes().contains(5)) << c.what;
      EXPECT_EQ(key_of(refused, 5), *c.after) << c.what;
    } else {
      EXPECT_FALSE(refused.holes().contains(5)) << c.what;
    }
    // The same refusal arriving as the replay's receipt, seen by poll.
    Recovery receipted;
    ASSERT_TRUE(receipted.add(1, 5, 50, kDeadline));
    auto [tx, rx] = platform::runtime::oneshot::channel<Receipt>();
    receipted.replay(5, std::move(rx));
    ASSERT_TRUE(tx.send(Receipt{.sent_bytes = 0, .charged_unconfirmed_bytes = 0, .outcome = c.refusal}));
    receipted.poll(kT0);
    if (c.refusal == Refusal::Attempted) {
      EXPECT_FALSE(receipted.holes().contains(5)) << c.what << ": a refused receipt other than cost removes";
    } else if (c.after) {
      EXPECT_EQ(key_of(receipted, 5), Kind::needs_key) << c.what;
    } else {
      EXPECT_FALSE(receipted.holes().contains(5)) << c.what;
    }
  }
}

TEST(OutageRecovery, PollSettlesReplaysAndDeadlines) {
  Recovery r;
  for (std::uint32_t seq : {1U, 2U, 3U, 4U}) ASSERT_TRUE(r.add(1, seq, seq, kDeadline));
  auto [ok_tx, ok_rx] = platform::runtime::oneshot::channel<Receipt>();
  auto [lost_tx, lost_rx] = platform::runtime::oneshot::channel<Receipt>();
  auto [slow_tx, slow_rx] = platform::runtime::oneshot::channel<Receipt>();
  r.replay(1, std::move(ok_rx));
  r.replay(2, std::move(lost_rx));
  r.replay(3, std::move(slow_rx));
  ASSERT_TRUE(ok_tx.send(Receipt{.sent_bytes = 100}));
  { auto gone = std::move(lost_tx); }
  ASSERT_TRUE(r.apply(4, std::nullopt));

  EXPECT_FALSE(r.poll(kT0));
  EXPECT_FALSE(r.holes().contains(2)) << "a replay that ended without a receipt";
  EXPECT_FALSE(r.holes().at(1).replay.has_value());
  EXPECT_TRUE(r.holes().at(3).replay.has_value()) << "still waiting";
  EXPECT_EQ(key_of(r, 1), Kind::initial);

  // At the deadline the unapplied holes expire; the applied one needs a key.
  EXPECT_TRUE(r.poll(kDeadline));
  EXPECT_EQ(r.holes().size(), 1U);
  EXPECT_EQ(key_of(r, 4), Kind::needs_key);
}

TEST(OutageRecovery, AHandedHoleOutlivesItsDeadlineUntilTheKeySettles) {
  Recovery r;
  ASSERT_TRUE(r.add(1, 1, 18, kDeadline));
  ASSERT_TRUE(r.add(1, 2, 20, kDeadline));
  ASSERT_TRUE(r.add(1, 3, 21, kDeadline));
  r.key_handing(20);
  EXPECT_EQ(r.holes().at(1).key.fid, 20U);
  EXPECT_EQ(key_of(r, 2), Kind::handed);
  EXPECT_EQ(key_of(r, 3), Kind::initial) << "a later frame is not covered";
  r.poll(kDeadline + 1s);
  EXPECT_EQ(r.holes().size(), 2U);
  EXPECT_TRUE(r.holes().contains(1));
  EXPECT_TRUE(r.holes().contains(2));
}

TEST(OutageRecovery, ADeliveredKeyRaisesTheWatermarkAcrossTheWrap) {
  Recovery r;
  ASSERT_TRUE(r.add(1, 0xFFFFFFFE, 20, kDeadline));
  ASSERT_TRUE(r.add(1, 1, 20, kDeadline));
  ASSERT_TRUE(r.add(1, 5, 30, kDeadline));
  r.key_handing(20);
  r.key_handing(20);  // 30 is beyond the key
  r.key_result(20, /*delivered=*/true, kT0);
  EXPECT_EQ(r.applied_watermark(), 1U) << "1 lies after 0xFFFFFFFE in serial order";
  EXPECT_EQ(r.holes().size(), 1U);
  EXPECT_TRUE(r.holes().contains(5));
  EXPECT_TRUE(r.known(0xFFFFFFFE));
}

TEST(OutageRecovery, FailedKeysCoolDownDoublingUpToTheCap) {
  struct Case {
    const char* what;
    std::optional<std::string> cap;
    std::vector<std::chrono::milliseconds> cooldowns;
  };
  const Case cases[] = {
      {"default cap", std::nullopt, {4s, 8s, 16s, 16s}},
      {"cap off", "0", {0ms, 0ms}},
      {"a plus sign", "+5000", {4s, 5s, 5s}},
      {"a minus sign", "-5000", {4s, 8s, 16s, 16s}},
      {"a trailing letter", "5000x", {4s, 8s, 16s}},
      {"a lone plus", "+", {4s, 8s}},
      {"beyond 64 bits", "18446744073709551616", {4s, 8s, 16s, 16s}},
      {"large", "100000", {4s, 8s, 16s, 32s, 64s, 100s}},
  };
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  for (const Case& c : cases) {
    platform::env::ScopedVar cap("TAVRIC_REPAIR_KEY_CAP_MS", c.cap);
    Recovery r;
    ASSERT_TRUE(r.add(1, 1, 10, kDeadline));
    ASSERT_TRUE(r.apply(1, std::nullopt));
    for (std::size_t i = 0; i < c.cooldowns.size(); ++i) {
      r.key_handing(10);
      r.key_result(10, /*delivered=*/false, kT0);
      EXPECT_EQ(r.holes().at(1).key.kind, Kind::accepted) << c.what;
      EXPECT_EQ(r.holes().at(1).key.until, kT0 + c.cooldowns[i]) << c.what << " failure " << i + 1;
    }
    EXPECT_EQ(r.key_failures(), c.cooldowns.size()) << c.what;
    // The cooldown over, the applied hole needs a key again.
    EXPECT_TRUE(r.poll(kT0 + c.cooldowns.back())) << c.what;
  }
  EXPECT_EQ(log->count("repair-key failure rate cap engaged consecutive_failures=1 cooldown_ms=4000"), 7U);
  platform::log::testing::reset_global();
}

TEST(OutageRecovery, AFailedKeyWithNoHoleHandedChangesNothing) {
  Recovery r;
  ASSERT_TRUE(r.add(1, 1, 10, kDeadline));
  r.key_handing(10);
  r.key_result(11, /*delivered=*/false, kT0);
  EXPECT_EQ(r.key_failures(), 0U);
  EXPECT_EQ(key_of(r, 1), Kind::handed);
  r.key_result(10, /*delivered=*/true, kT0);
  EXPECT_TRUE(r.holes().empty());
}

TEST(OutageRecovery, KeyAcceptanceAndEvidence) {
  Recovery r;
  for (std::uint32_t seq : {1U, 2U, 3U, 4U}) ASSERT_TRUE(r.add(1, seq, seq, kDeadline));
  ASSERT_TRUE(r.apply(1, HoleApplication{.value = 9, .dfid = 100}));
  ASSERT_TRUE(r.apply(2, HoleApplication{.value = std::nullopt, .dfid = 101}));
  ASSERT_TRUE(r.apply(3, HoleApplication{.value = 9, .dfid = 102}));
  EXPECT_FALSE(r.apply(9, std::nullopt));
  EXPECT_FALSE(r.key_evidence().has_value()) << "no hole needs a key yet";
  EXPECT_TRUE(r.poll(kDeadline));  // hole 4 (unapplied) expires
  EXPECT_FALSE(r.holes().contains(4));
  // The greatest value wins, then the later record: hole 3 (stamp 3).
  const auto evidence = r.key_evidence();
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(evidence->value, 9U);
  EXPECT_EQ(evidence->stamp, 3U);
  EXPECT_EQ(evidence->record.dfid, 102U);

  r.key_accepted(kDeadline + 2s);
  for (std::uint32_t seq : {1U, 2U, 3U}) EXPECT_EQ(key_of(r, seq), Kind::accepted);
  EXPECT_FALSE(r.poll(kDeadline + 1s));
  EXPECT_TRUE(r.poll(kDeadline + 2s));
}

TEST(OutageRecovery, RepairRequestsShareAReplayThatCoversThem) {
  Recovery r;
  ASSERT_TRUE(r.add(1, 5, 50, kDeadline));
  const std::vector<std::uint16_t> in_flight{1, 2, 3};
  EXPECT_FALSE(r.join_replay(5, {4}, in_flight).has_value()) << "not covered";
  EXPECT_FALSE(r.join_replay(5, {}, in_flight).has_value()) << "nothing asked";
  EXPECT_FALSE(r.join_replay(6, {1}, in_flight).has_value()) << "no hole";
  std::vector<ReceiptReceiver> waiting;
  for (std::size_t i = 0; i < kMaxWaiters; ++i) {
    auto rx = r.join_replay(5, {static_cast<std::uint16_t>(1 + i % 3)}, in_flight);
    ASSERT_TRUE(rx.has_value());
    waiting.push_back(std::move(*rx));
  }
  EXPECT_FALSE(r.join_replay(5, {1}, in_flight).has_value()) << "eight waiters already";

  // The replay of {1, 2} answers the waiters for 1 and 2; those for 3 stay.
  const Receipt done{.sent_bytes = 2'000};
  r.replay_result(1, 5, {1, 2}, done);
  std::size_t answered = 0;
  for (auto& rx : waiting) {
    if (auto got = rx.try_recv()) {
      EXPECT_EQ(*got, done);
      ++answered;
    }
  }
  EXPECT_EQ(answered, 6U);
  EXPECT_EQ(r.holes().at(5).waiters.size(), 2U);
  // A later request for chunks that replay sent gets its receipt at once.
  auto now_done = r.join_replay(5, {2}, std::nullopt);
  ASSERT_TRUE(now_done.has_value());
  EXPECT_EQ(now_done->try_recv().value(), done);
  // Another generation's result is not this outage's.
  r.replay_result(2, 5, {3}, done);
  EXPECT_EQ(r.holes().at(5).waiters.size(), 2U);
  // Only holes still waiting for a replay share one.
  r.replay(5, Refusal::Budget);
  EXPECT_FALSE(r.join_replay(5, {2}, std::nullopt).has_value());
}

}  // namespace
}  // namespace tavric_host::dc_outage
