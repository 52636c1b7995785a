#include "host/viewer_feedback/native_recovery/attempt.h"

#include <gtest/gtest.h>

#include <chrono>

#include "host/media/wire/lane_frame.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_recovery {
namespace {

using namespace std::chrono_literals;
namespace np = native_present;
namespace rp = recovery_publication;
namespace rt = platform::runtime;

constexpr std::uint64_t kSrc = 3;
constexpr std::string_view kBinding = "00112233445566778899aabbccddeeff";

Authority current_view() {
  return std::make_shared<const std::function<bool()>>([] { return true; });
}

video_au::BaseAu unit(std::uint32_t fid, bool key) {
  video_au::BaseAu u;
  u.src_gen = kSrc;
  u.fid = fid;
  u.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  return u;
}

// A native session whose owner claimed a recovery that frame 40 published.
struct Recovery {
  rp::Owner owner = rp::Owner::make();
  NativeReceipt receipt = *owner.claim_native_with_source(kSrc, 1'000, 15'000'000, {});
  Instant deadline = receipt.snapshot().claim_deadline;
  Instant now = deadline - 1s;
  Watch watch;
  np::NativePresentation ledger{std::make_shared<np::PresentationProtocol>(std::string(kBinding))};

  Recovery() {
    ledger.begin_pump(kSrc);
    EXPECT_TRUE(receipt.published(9, 40));
  }
  // The pump writes frame `fid` whole.
  AttemptResult write_whole(Attempt& a, std::uint32_t fid) {
    ledger.begin_au(fid * 3000);
    ledger.sent_au(kSrc, fid, fid * 3000, now);
    a.first_written(fid);
    return a.full_write(kSrc, fid, ledger);
  }
};

TEST(NativeRecoveryAttemptTest, PresentedOnTheViewersReportOfTheKey) {
  Recovery r;
  auto attempt = std::make_unique<Attempt>(r.receipt, current_view(), r.watch, r.now);
  r.ledger.protocol()->ready(1, kBinding, r.now);
  ASSERT_TRUE(attempt->observe_au(unit(40, true)));
  ASSERT_TRUE(r.write_whole(*attempt, 40));
  EXPECT_EQ(attempt->poll(r.ledger, r.now), false) << "written, not yet reported";
  const np::PresentationReport report{std::string(kBinding), "1", 40 * 3000, std::to_string(attempt->key()), false};
  EXPECT_EQ(r.ledger.report(report, r.now + 100ms), "settled");
  EXPECT_EQ(attempt->poll(r.ledger, r.now + 100ms), true);
  EXPECT_EQ(attempt->outcome(), "presented");
  EXPECT_EQ(attempt->presented_anchor(), (IdleAnchor{kSrc, 40, 1}));
  EXPECT_TRUE(r.receipt.snapshot().presented_at);
  const auto pending = r.ledger.protocol()->pending();
  ASSERT_TRUE(pending.contains(1));
  EXPECT_NE(pending.at(1).find(R"("result":"settled")"), std::string::npos) << pending.at(1);
}

TEST(NativeRecoveryAttemptTest, WriteWithoutPresentationEndsWrittenUnconfirmed) {
  Recovery r;
  r.ledger.disable();  // no receipts on this session
  Attempt attempt(r.receipt, current_view(), r.watch, r.now);
  attempt.first_written(40);
  ASSERT_TRUE(attempt.full_write(kSrc, 40, r.ledger));
  EXPECT_EQ(attempt.poll(r.ledger, r.now), true);
  EXPECT_EQ(attempt.outcome(), "written-unconfirmed");
  EXPECT_FALSE(r.receipt.snapshot().presented_at) << "never counted presented";
}

// A viewer that neither speaks the presentation protocol nor sends receipts
// (an RTP client without the page) cannot confirm the key: it is not
// anchored, the attempt ends written-unconfirmed, and the claim deadline
// passing later leaves the pump running.
TEST(NativeRecoveryAttemptTest, AViewerThatNeverReportsLeavesThePumpRunningPastTheDeadline) {
  auto runtime = rt::Runtime::virtual_time();
  Recovery r;
  Attempt attempt(r.receipt, current_view(), r.watch, r.now);
  ASSERT_TRUE(attempt.observe_au(unit(40, true)));
  ASSERT_TRUE(r.write_whole(attempt, 40));
  EXPECT_EQ(attempt.poll(r.ledger, r.now), true);
  EXPECT_EQ(attempt.outcome(), "written-unconfirmed");
  EXPECT_FALSE(r.receipt.snapshot().presented_at);
  r.receipt.settle_published(r.deadline, true);
  auto pump = []() -> rt::Task<PumpResult> {
    co_await rt::sleep(1h);
    co_return PumpResult{};
  };
  EXPECT_EQ(runtime.block_on(r.watch.run(pump())), PumpResult{});
}

TEST(NativeRecoveryAttemptTest, KeyLostBeforeAdmission) {
  Recovery r;
  Attempt attempt(r.receipt, current_view(), r.watch, r.now);
  EXPECT_EQ(attempt.observe_au(unit(39, false)), AttemptResult{});
  EXPECT_EQ(attempt.observe_au(unit(40, false)),
            std::unexpected(std::string("native recovery output is not an independent key")));
  EXPECT_EQ(attempt.observe_au(unit(41, false)),
            std::unexpected(std::string("native recovery key lost before RTP admission")));
}

TEST(NativeRecoveryAttemptTest, FullWriteNeedsTheFirstWriteAndRoom) {
  Recovery r;
  Attempt attempt(r.receipt, current_view(), r.watch, r.now);
  EXPECT_EQ(attempt.full_write(kSrc, 40, r.ledger),
            std::unexpected(std::string("native recovery missing first-write receipt")));
  for (std::uint32_t fid = 1; fid <= Attempt::kMaxCompleted; ++fid) ASSERT_TRUE(r.write_whole(attempt, fid)) << fid;
  EXPECT_FALSE(attempt.terminal());
  EXPECT_TRUE(r.write_whole(attempt, 9));
  EXPECT_EQ(attempt.outcome(), "observation-capacity-unconfirmed");
  EXPECT_EQ(attempt.poll(r.ledger, r.now), true) << "terminal stays terminal";
}

TEST(NativeRecoveryAttemptTest, OwnerGoneGivesATerminalAttemptAndStopsThePump) {
  auto rt = rt::Runtime::virtual_time();
  std::optional<NativeReceipt> orphan;
  {
    const rp::Owner owner = rp::Owner::make();
    orphan = owner.claim_native_with_source(kSrc, 1'000, 15'000'000, {});
  }
  Watch watch;
  np::NativePresentation ledger;
  Attempt attempt(*orphan, current_view(), watch, Instant{});
  EXPECT_TRUE(attempt.terminal());
  EXPECT_EQ(attempt.poll(ledger, Instant{}), true);
  auto pump = []() -> rt::Task<PumpResult> {
    co_await rt::sleep(1h);
    co_return PumpResult{};
  };
  EXPECT_EQ(rt.block_on(watch.run(pump())),
            std::unexpected(std::string("native recovery owner replaced before prior source retirement")));
}

TEST(NativeRecoveryAttemptTest, UnavailableReportNeverPresentsTheKey) {
  Recovery r;
  Attempt attempt(r.receipt, current_view(), r.watch, r.now);
  r.ledger.protocol()->ready(1, kBinding, r.now);
  ASSERT_TRUE(r.write_whole(attempt, 40));
  ASSERT_EQ(attempt.poll(r.ledger, r.now), false);
  const np::PresentationReport gave_up{std::string(kBinding), "1", 40 * 3000, std::to_string(attempt.key()), true};
  EXPECT_EQ(r.ledger.report(gave_up, r.now + 100ms), "unverifiable");
  EXPECT_EQ(attempt.poll(r.ledger, r.now + 100ms), false);
  EXPECT_FALSE(r.receipt.snapshot().presented_at);
}

TEST(NativeRecoveryAttemptTest, DropAfterPresentedRetiresTheEpisodeAsPresented) {
  Recovery r;
  r.ledger.protocol()->ready(1, kBinding, r.now);
  {
    Attempt attempt(r.receipt, current_view(), r.watch, r.now);
    ASSERT_TRUE(r.write_whole(attempt, 40));
    ASSERT_EQ(attempt.poll(r.ledger, r.now), false);
    r.watch->record_evidence(attempt.key(), IdleAnchor{kSrc, 40, 1}, r.now);
    ASSERT_EQ(r.watch->reconcile(attempt.key(), r.now, true), WatchOutcome::Presented);
    r.ledger.protocol()->take_frame();
    r.ledger.protocol()->take_frame();
  }
  const auto pending = r.ledger.protocol()->pending();
  ASSERT_TRUE(pending.contains(1));
  EXPECT_NE(pending.at(1).find(R"("result":"settled")"), std::string::npos) << pending.at(1);
}

}  // namespace
}  // namespace tavric_host::native_recovery
