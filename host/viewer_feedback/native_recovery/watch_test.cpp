/*
 * Exercises the watch against real owners and receipts, with no mocks between them. Most cases
 * build a `Watched`, which installs and then publishes one recovery, feed its lease through the
 * `RecoveryWatch` calls, and check the verdict that `reconcile` draws at chosen instants around
 * the claim deadline. The cases with a pump run on virtual time, so an hour-long sleep stands for
 * a pump that never ends by itself, and the error returned by `run` shows what stopped it.
 */
#include "host/viewer_feedback/native_recovery/watch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_recovery {
namespace {

using namespace std::chrono_literals;
namespace rp = recovery_publication;
namespace rt = platform::runtime;

constexpr std::uint64_t kSource = 3;

Authority authority(bool value) {
  return std::make_shared<const std::function<bool()>>([value] { return value; });
}

// A watch following one published native recovery (fid 40) of a live owner.
struct Watched {
  // Declaration order matters here: the receipt is claimed from the owner, and the key and
  // deadline are read from the receipt. Because the owner lives in this struct, destroying a
  // `Watched` also drops the fixture's hold on it.
  rp::Owner owner = rp::Owner::make();
  NativeReceipt receipt = *owner.claim_native_with_source(kSource, 1'000, 15'000'000, {});
  Watch watch;
  std::uint64_t key = receipt.serial();
  Instant deadline = receipt.snapshot().claim_deadline;

  // `current` is the fixed answer of the lease's authority. The receipt is installed before it is
  // published, so the lease starts without an anchor and picks up frame 40 later, in `reconcile`.
  explicit Watched(bool current = true) {
    EXPECT_TRUE(watch.install(receipt, authority(current), deadline - 1s));
    EXPECT_TRUE(receipt.published(9, 40));
  }
  // Frame id and ordinal are equal, and the RTP timestamp follows from the id, so frame 40 gives
  // 120000. The write time is one second before the claim deadline.
  RecoveryMapping key_mapping(std::uint32_t fid = 40) const {
    return RecoveryMapping{
        .written_at = deadline - 1s, .presented_at = {}, .anchor = {kSource, fid, fid}, .rtp_ts = fid * 3000};
  }
};

TEST(NativeRecoveryWatchTest, HoldsAtMostEightCandidateMappings) {
  Watched w;
  for (std::uint32_t fid = 1; fid <= kMaxMappings; ++fid)
    EXPECT_TRUE(w.watch->observe_write(w.key, w.key_mapping(fid), {}));
  // The lease is already full here, so this passes only because a known anchor is recognised
  // before the limit is applied.
  EXPECT_TRUE(w.watch->observe_write(w.key, w.key_mapping(3), {})) << "a known anchor adds nothing";
  EXPECT_FALSE(w.watch->observe_write(w.key, w.key_mapping(9), {})) << "the ninth is refused";
  EXPECT_FALSE(w.watch->contains_timestamp(w.key, 9 * 3000));
  EXPECT_TRUE(w.watch->contains_timestamp(w.key, 8 * 3000));
  RecoveryMapping foreign = w.key_mapping(1);
  foreign.anchor.src_gen = kSource + 1;
  // A second, empty watch is used so that the refusal can come only from source generation 4
  // against the claimed 3, not from a full lease.
  Watched other;
  EXPECT_FALSE(other.watch->observe_write(other.key, foreign, {})) << "another source generation";
}

TEST(NativeRecoveryWatchTest, EvidenceCountsUpToTheClaimDeadline) {
  // The deadline itself is still in time and one nanosecond later is not. Late evidence is
  // accepted by `record_evidence` all the same; it just never turns the verdict into Presented.
  for (const auto late : {0ns, 1ns}) {
    Watched w;
    ASSERT_TRUE(w.watch->observe_write(w.key, w.key_mapping(), {}));
    // This first `reconcile` ties the lease to the published frame; the evidence below is recorded
    // against that same anchor.
    ASSERT_EQ(w.watch->reconcile(w.key, w.deadline - 500ms, false), WatchOutcome::Open);
    ASSERT_TRUE(w.watch->mapping(w.key)) << "anchored on the published frame";
    EXPECT_TRUE(w.watch->record_evidence(w.key, w.key_mapping().anchor, w.deadline + late));
    const WatchOutcome got = w.watch->reconcile(w.key, w.deadline - 100ms, false);
    EXPECT_EQ(got, late == 0ns ? WatchOutcome::Presented : WatchOutcome::Open) << late.count();
    EXPECT_EQ(w.receipt.snapshot().presented_at.has_value(), late == 0ns);
  }
}

TEST(NativeRecoveryWatchTest, AuthorityLostRetiresEvenWithEvidence) {
  Watched w(false);
  ASSERT_TRUE(w.watch->observe_write(w.key, w.key_mapping(), {}));
  // Timestamp 120000 matches the written key and lies within the deadline, so the lost authority
  // alone decides the verdict.
  w.watch->record_fact(w.key, 40 * 3000, w.deadline - 900ms);
  EXPECT_EQ(w.watch->reconcile(w.key, w.deadline - 500ms, false), WatchOutcome::Retired);
  EXPECT_FALSE(w.receipt.snapshot().presented_at);
}

TEST(NativeRecoveryWatchTest, OtherKeysSeeRetiredAndFinishEndsTheLease) {
  Watched w;
  EXPECT_EQ(w.watch->outcome(w.key + 1), WatchOutcome::Retired);
  EXPECT_EQ(w.watch->outcome(w.key), WatchOutcome::Open);
  // The receiver is taken before `finish`, so it shows the same subscription going from a value to
  // empty.
  auto current = w.watch.subscribe_current();
  EXPECT_TRUE(current.borrow()->has_value());
  w.watch->finish(w.key);
  EXPECT_EQ(w.watch->outcome(w.key), WatchOutcome::Retired);
  EXPECT_FALSE(current.borrow()->has_value());
  EXPECT_FALSE(w.watch->observe_write(w.key, w.key_mapping(), {})) << "nothing is accepted after the lease ended";
}

TEST(NativeRecoveryWatchTest, ReceiptOfAGoneOwnerCannotTakeTheWatch) {
  std::optional<NativeReceipt> orphan;
  {
    // The owner dies with this scope while the receipt outlives it, which leaves `receipt.owner()`
    // empty in `install`.
    const rp::Owner owner = rp::Owner::make();
    orphan = owner.claim_native_with_source(kSource, 1'000, 15'000'000, {});
  }
  Watch watch;
  EXPECT_FALSE(watch.install(*orphan, authority(true), Instant{}));
  EXPECT_TRUE(watch.replaced());
  auto rt = rt::Runtime::virtual_time();
  auto pump = []() -> rt::Task<PumpResult> {
    co_await rt::sleep(1h);
    co_return PumpResult{};
  };
  // `run` finds the replaced flag before it polls anything, so the pump is dropped without having
  // started.
  const PumpResult r = rt.block_on(watch.run(pump()));
  EXPECT_EQ(r, std::unexpected(std::string("native recovery owner replaced before prior source retirement")));
}

// The pump runs inside the watch's task: when that task is dropped (the
// session's stop), the pump and everything it holds go with it at once,
// not at some later turn of the runtime, so nothing the caller lent the
// pump can be reached after the caller is gone.
TEST(NativeRecoveryWatchTest, DroppingTheRunDropsThePumpWithIt) {
  auto rt = rt::Runtime::virtual_time();
  rt.block_on([]() -> rt::Task<void> {
    Watched w;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> seen = held;
    // The pointer is a parameter, so it lives in the pump's coroutine frame. Once `held` is moved
    // in, that frame is the sole owner, and `seen` expires exactly when the frame is destroyed.
    auto pump = [](std::shared_ptr<int> lent) -> rt::Task<PumpResult> {
      (void)lent;
      co_await rt::sleep(1h);
      co_return PumpResult{};
    };
    auto soon = []() -> rt::Task<void> { co_await rt::sleep(10ms); };
    // After 10ms `soon` wins and the select drops the losing run. The check follows with no
    // further await, so a cleanup left to a later turn would fail it.
    auto won = co_await rt::select_biased(w.watch.run(pump(std::move(held))), soon());
    EXPECT_EQ(won.index(), 1u);
    EXPECT_TRUE(seen.expired()) << "the pump was dropped with the run";
  }());
}

TEST(NativeRecoveryWatchTest, OwnerGoneWhileWatchedStopsThePump) {
  auto rt = rt::Runtime::virtual_time();
  // Held by pointer so the body can destroy it in the middle of the run. The copied `watch` shares
  // the state and `key` is saved, so both stay usable afterwards.
  auto w = std::make_unique<Watched>();
  Watch watch = w->watch;
  const std::uint64_t key = w->key;
  bool pump_finished = false;
  auto pump = [&]() -> rt::Task<PumpResult> {
    co_await rt::sleep(1h);
    pump_finished = true;
    co_return PumpResult{};
  };
  auto body = [&]() -> rt::Task<PumpResult> {
    auto running = rt::spawn(watch.run(pump()));
    // Gives the spawned run time to pass its opening check and suspend. While waiting, `turns`
    // holds no strong owner, so the reset below really ends the owner's life.
    co_await rt::sleep(1ms);
    w.reset();  // the owner (and the test's receipt handle) go away
    watch->tick(rt::now());
    auto joined = co_await running;
    co_return joined ? *joined : std::unexpected(joined.error().text());
  };
  const PumpResult r = rt.block_on(body());
  EXPECT_EQ(r, std::unexpected(std::string("native recovery producer owner retired")));
  EXPECT_FALSE(pump_finished);
  // `vouch` finishes the key before it returns the error, so the lease has already ended.
  EXPECT_EQ(watch->outcome(key), WatchOutcome::Retired);
}

TEST(NativeRecoveryWatchTest, CutOffPublicationExpiresOnlyWhereExpiryIsAllowed) {
  Watched w;
  ASSERT_TRUE(w.watch->observe_write(w.key, w.key_mapping(), {}));
  EXPECT_FALSE(w.receipt.settle_published(w.deadline, true)) << "cut off at its claim deadline";
  // Same instant, different permission: expiry is a verdict only when the caller allows it, but
  // once given it also holds for callers that do not.
  EXPECT_EQ(w.watch->reconcile(w.key, w.deadline, false), WatchOutcome::Open);
  EXPECT_EQ(w.watch->reconcile(w.key, w.deadline, true), WatchOutcome::Expired);
  EXPECT_EQ(w.watch->reconcile(w.key, w.deadline, false), WatchOutcome::Expired) << "the verdict stays";
}

TEST(NativeRecoveryWatchTest, AnExpiredRecoveryIsLoggedWithWhatItStillHeld) {
  // The capture has to be in place before `reconcile` writes the terminal line.
  platform::log::testing::ScopedCapture log("warn");
  Watched w;
  ASSERT_TRUE(w.watch->observe_write(w.key, w.key_mapping(), {}));
  ASSERT_FALSE(w.receipt.settle_published(w.deadline, true));
  w.watch->record_fact(w.key, 40 * 3000, w.deadline + 1us);  // presented, but too late
  // The numbers below follow from this instant: 3us past the deadline, 2us after the fact recorded
  // at +1us, and 1000003us after a write made one second before the deadline.
  ASSERT_EQ(w.watch->reconcile(w.key, w.deadline + 3us, true), WatchOutcome::Expired);

  constexpr std::string_view kTerminal = "native recovery attempt terminal";
  ASSERT_EQ(log.count(kTerminal), 1U);
  const std::string line = log.last(kTerminal);
  for (const std::string_view part : {
           std::string_view("overdue_us=3 "),
           std::string_view("Some(IdleAnchor { src_gen: 3, fid: 40, ordinal: 40 })"),
           // the written key: anchor, RTP timestamp, µs since written, µs since presented
           std::string_view("[(IdleAnchor { src_gen: 3, fid: 40, ordinal: 40 }, 120000, 1000003, Some(2))]"),
           std::string_view("NativeSourceDiagnostic {"),
           std::string_view("evidence_age_us=\"Some(2)\""),
           std::string_view("claim-deadline-expired"),
       }) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
}

TEST(NativeRecoveryWatchTest, ExpiredObservationStopsThePump) {
  auto runtime = rt::Runtime::virtual_time();
  Watched w;
  w.receipt.settle_published(w.deadline, true);
  auto pump = []() -> rt::Task<PumpResult> {
    co_await rt::sleep(1h);
    co_return PumpResult{};
  };
  // `turns` reconciles with expiry allowed, so the run must end with this error long before the
  // pump's hour is over.
  EXPECT_EQ(runtime.block_on(w.watch.run(pump())),
            std::unexpected(std::string("native recovery observation exceeded original claim safety deadline")));
}

TEST(NativeRecoveryWatchTest, PumpResultPassesThroughWithNothingWatched) {
  auto rt = rt::Runtime::virtual_time();
  // Nothing is installed, so there is neither a current recovery nor an owner to vouch for, and
  // the pump's own error must come back unchanged.
  Watch watch;
  auto pump = []() -> rt::Task<PumpResult> {
    co_await rt::sleep(5s);
    co_return std::unexpected(std::string("pump's own error"));
  };
  EXPECT_EQ(rt.block_on(watch.run(pump())), std::unexpected(std::string("pump's own error")));
}

}  // namespace
}  // namespace tavric_host::native_recovery
