#include "host/viewer_feedback/native_present/presentation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "host/media/native_source_work/testing/reserve.h"
#include "host/viewer_feedback/native_present/testing/fake_watch.h"

namespace tavric_host::native_present {
namespace {

using namespace std::chrono_literals;
namespace nsw = native_source_work;

constexpr Instant kStart = Instant{} + 100s;
constexpr std::uint64_t kSource = 7;

// Writes AU `n` (fid n, timestamp 3000·n) at `at`.
bool write_au(NativePresentation& l, std::uint32_t n, Instant at) {
  l.begin_au(3000 * n);
  return l.sent_au(kSource, n, 3000 * n, at);
}

// An owned AU of the bound work, every byte carved out as the pump would.
nsw::Encoded owned_au(const nsw::Work& work) {
  auto encoded =
      nsw::Encoded::complete_result(nsw::testing::reserve(work, 100), nsw::Completion{100, {}, 100, {}}, kStart);
  EXPECT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->carve_original(100).has_value());
  return std::move(*encoded);
}

bool write_owned(NativePresentation& l, const nsw::Work& work, std::uint32_t n, Instant at) {
  auto encoded = owned_au(work);
  l.begin_au(3000 * n);
  return l.sent_au_owned(kSource, n, 3000 * n, at, encoded);
}

TEST(NativePresentationTest, HistoryKeeps64AusOfTheLast10Seconds) {
  NativePresentation l;
  ASSERT_TRUE(l.begin_pump(kSource));
  for (std::uint32_t n = 1; n <= 65; ++n) ASSERT_TRUE(write_au(l, n, kStart + n * 1ms));
  EXPECT_EQ(l.summary().retained, 64u);
  EXPECT_EQ(l.summary().oldest_rtp_ts, 3000u * 2) << "the 65th AU trims the oldest";

  NativePresentation aged;
  aged.begin_pump(kSource);
  write_au(aged, 1, kStart);
  write_au(aged, 2, kStart + 5s);
  write_au(aged, 3, kStart + 10s);
  EXPECT_EQ(aged.summary().retained, 3u) << "exactly 10 s old stays";
  write_au(aged, 4, kStart + 10s + 1ns);
  EXPECT_EQ(aged.summary().retained, 3u);
  EXPECT_EQ(aged.summary().oldest_rtp_ts, 3000u * 2) << "an AU over 10 s old is trimmed";
}

TEST(NativePresentationTest, TrimmingCountsUnpresentedCustodyAndLosesPendingLoss) {
  nsw::Work work;
  NativePresentation l;
  l.begin_pump(kSource);
  ASSERT_TRUE(l.bind_source_work(work));
  ASSERT_TRUE(write_owned(l, work, 1, kStart));
  EXPECT_EQ(l.note_original_loss(3000).kind, LossAnchor::Kind::Completed);
  ASSERT_TRUE(write_owned(l, work, 2, kStart + 11s));
  const auto s = l.summary();
  EXPECT_EQ(s.retired_unpresented_custody, 1u);
  EXPECT_TRUE(s.loss_unknown) << "a trimmed AU with a pending loss can no longer be placed";
  EXPECT_EQ(work.snapshot().loss_tail_kind, kLossTailUnknown);
}

TEST(NativePresentationTest, IdentityBreaksDisableTheLedger) {
  const struct {
    const char* name;
    std::uint64_t gen;
    std::uint32_t ts;
  } cases[] = {{"reused timestamp", kSource, 3000}, {"another source generation", kSource + 1, 6000}};
  for (const auto& c : cases) {
    NativePresentation l;
    l.begin_pump(kSource);
    write_au(l, 1, kStart);
    l.begin_au(c.ts);
    EXPECT_FALSE(l.sent_au(c.gen, 2, c.ts, kStart + 1ms)) << c.name;
    EXPECT_TRUE(l.summary().disabled) << c.name;
    EXPECT_EQ(l.summary().retained, 0u) << c.name;
    EXPECT_TRUE(l.protocol()->retired()) << c.name << ": the capability is withdrawn";
    EXPECT_FALSE(l.available());
  }
}

TEST(NativePresentationTest, TimestampOfTheWatchedKeyCannotBeReused) {
  NativePresentation l(std::make_shared<PresentationProtocol>("00112233445566778899aabbccddeeff"));
  auto watch = std::make_shared<testing::FakeWatch>(12);
  l.begin_pump(kSource);
  write_au(l, 1, kStart);
  ASSERT_TRUE(l.observe_recovery_write(12, {kSource, 1, 1}, watch, kStart + 1s));
  for (std::uint32_t n = 2; n <= 66; ++n) ASSERT_TRUE(write_au(l, n, kStart + n * 1ms)) << n;
  l.begin_au(3000);  // the key's timestamp again, after it left the history
  EXPECT_FALSE(l.sent_au(kSource, 99, 3000, kStart + 1s));
  EXPECT_TRUE(l.summary().disabled);
  EXPECT_TRUE(l.protocol()->retired());
  EXPECT_EQ(watch->finished, 1);
}

TEST(NativePresentationTest, LegacyReceipts) {
  NativePresentation l;
  l.begin_pump(kSource);
  write_au(l, 1, kStart);
  write_au(l, 2, kStart + 10ms);
  write_au(l, 3, kStart + 20ms);
  EXPECT_FALSE(l.presented(3000, kStart + 2s + 1ns)) << "stale-au";
  EXPECT_TRUE(l.presented(6000, kStart + 10ms + 2s)) << "2 s old is taken";
  EXPECT_FALSE(l.presented(3000, kStart + 2s)) << "duplicate-or-older";
  EXPECT_FALSE(l.presented(6000, kStart + 2s)) << "duplicate-or-older";
  EXPECT_FALSE(l.presented(1234, kStart + 2s)) << "unmapped";
  EXPECT_TRUE(l.presented_exact(kSource, 2));
  EXPECT_FALSE(l.presented_exact(kSource, 3));
  EXPECT_EQ(l.summary().presented_ordinal, 2u);
  NativePresentation idle;
  EXPECT_FALSE(idle.presented(3000, kStart)) << "inactive";
}

TEST(NativePresentationTest, LossTailGoesFromPendingToClean) {
  nsw::Work work;
  NativePresentation l;
  l.begin_pump(kSource);
  ASSERT_TRUE(l.bind_source_work(work));
  EXPECT_EQ(work.snapshot().loss_tail_kind, kLossTailClean);
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(write_owned(l, work, n, kStart + n * 1ms));
  EXPECT_EQ(l.note_original_loss(3000 * 2), (LossAnchor{LossAnchor::Kind::Completed, {kSource, 2, 2}}));
  EXPECT_EQ(work.snapshot().loss_tail_kind, kLossTailPending);
  EXPECT_EQ(work.snapshot().loss_tail_count, 2u) << "AUs 2 and 3 lie behind the loss";
  EXPECT_EQ(l.loss_frontier(), (LossFrontier{LossFrontier::Kind::Pending, 6000}));
  ASSERT_TRUE(l.presented(3000 * 3, kStart + 10ms));
  EXPECT_EQ(work.snapshot().loss_tail_kind, kLossTailClean);
  EXPECT_EQ(l.loss_frontier().kind, LossFrontier::Kind::None);
  EXPECT_EQ(l.note_original_loss(6000).kind, LossAnchor::Kind::Presented) << "superseded by a later presentation";
}

TEST(NativePresentationTest, LossesOnTheAuBeingWritten) {
  nsw::Work work;
  NativePresentation l;
  l.begin_pump(kSource);
  l.bind_source_work(work);
  auto encoded = owned_au(work);
  l.begin_au(3000);
  EXPECT_EQ(l.note_original_loss(3000).kind, LossAnchor::Kind::Unmapped);
  ASSERT_TRUE(l.sent_au_owned(kSource, 1, 3000, kStart, encoded));
  EXPECT_EQ(l.loss_frontier(), (LossFrontier{LossFrontier::Kind::Pending, 3000})) << "carried into the entry";

  NativePresentation w;
  w.begin_pump(kSource);
  w.bind_source_work(work);
  auto unwritten = owned_au(work);
  w.begin_au(6000);
  w.note_original_loss(6000);
  EXPECT_FALSE(w.withdrawn_au(kSource, 6000, false, &unwritten));
  EXPECT_TRUE(w.summary().loss_unknown) << "a loss on an AU withdrawn unwritten cannot be placed";
}

TEST(NativePresentationTest, IdleAnchorNeedsAQuietPresentedNewestAu) {
  NativePresentation l;
  l.begin_pump(kSource);
  write_au(l, 1, kStart);
  EXPECT_FALSE(l.idle_anchor(kStart + 10ms)) << "not presented";
  ASSERT_TRUE(l.presented(3000, kStart + 10ms));
  EXPECT_EQ(l.idle_anchor(kStart + 20ms), (IdleAnchor{kSource, 1, 1}));
  l.begin_au(6000);
  EXPECT_FALSE(l.idle_anchor(kStart + 20ms)) << "no idle anchor while writing";
  ASSERT_TRUE(l.withdrawn_au(kSource, 6000, false, nullptr));
  EXPECT_TRUE(l.idle_anchor(kStart + 20ms));
  l.known_loss(kStart + 30ms);
  EXPECT_FALSE(l.idle_anchor(kStart + 40ms)) << "a loss known after the last receipt";
}

TEST(NativePresentationTest, SecondPumpWithdrawsTheCapability) {
  NativePresentation l;
  EXPECT_TRUE(l.begin_pump(kSource));
  EXPECT_FALSE(l.begin_pump(kSource));
  EXPECT_TRUE(l.summary().disabled);
  const auto pending = l.protocol()->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_NE(pending.begin()->second.find(R"("on":false)"), std::string::npos);
}

TEST(NativePresentationTest, PumpGuardDisablesOnDrop) {
  auto ledger = std::make_shared<NativePresentation>();
  {
    PumpGuard guard(ledger);
    guard->begin_pump(kSource);
    write_au(*guard, 1, kStart);
    EXPECT_TRUE(ledger->available());
  }
  EXPECT_FALSE(ledger->available());
  EXPECT_TRUE(ledger->protocol()->retired());
}

TEST(NativePresentationTest, RecoveryPresentedNeedsRecentProgressPastTheAnchor) {
  NativePresentation l;
  l.begin_pump(kSource);
  write_au(l, 1, kStart);
  write_au(l, 2, kStart + 10ms);
  const IdleAnchor key{kSource, 1, 1};
  EXPECT_EQ(l.recovery_anchor(kSource, 1), key);
  EXPECT_FALSE(l.recovery_presented(key, kStart + 20ms));
  ASSERT_TRUE(l.presented(6000, kStart + 20ms));
  EXPECT_TRUE(l.recovery_presented(key, kStart + 20ms));
  EXPECT_TRUE(l.recovery_presented(key, kStart + 10ms + 2s));
  EXPECT_FALSE(l.recovery_presented(key, kStart + 10ms + 2s + 1ns)) << "the presented AU was written over 2 s ago";
}

}  // namespace
}  // namespace tavric_host::native_present
