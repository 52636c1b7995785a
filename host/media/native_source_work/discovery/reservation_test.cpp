/*
 * Drives discovery reservations against a `Work` whose allowance and service figures are published
 * by hand. Time is passed in as `Instant` values, so the edges of the spend window are hit to the
 * nanosecond without waiting. Tests that expect a refusal for a particular reason read the last
 * code on a timeline channel: 16 for reserving, 17 for retargeting, 18 for `permits` and 19 for
 * `packet`. Spending needs a fixed order: reserve before `starts`, bind a receipt, publish service
 * fresh at the spend time, then take packets.
 */
#include "host/media/native_source_work/discovery/reservation.h"

#include <gtest/gtest.h>

#include "host/media/native_recovery_timeline/testing/recording_timeline.h"
#include "host/media/native_source_work/testing/fakes.h"

namespace tavric_host::native_source_work::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Rows = native_recovery_timeline::testing::RecordingTimeline;

// Sets no practical limit, so a refusal in these tests comes from another check and not from the
// budget.
const Quote kOpen = [](Instant, const Snapshot&) { return std::optional<std::uint64_t>(UINT64_MAX); };

// A Work under an allowance current from 1 s ago until `starts` (1 s ahead),
// its ceiling and pacer at 2 Mbit/s.
struct DiscoveryViewer {
  DiscoveryViewer() {
    testing::publish_allowance(work, allowance, 2'000'000);
    testing::publish_service(work, t0, 2'000'000, 2'000'000);
  }
  // Must stay declared before `allowance`, whose initializer reads it: members are initialized in
  // declaration order.
  Instant t0 = present();
  ladder_alloc::network::NativeVideoAllowance allowance =
      testing::allowance(t0 - seconds(1), t0 + seconds(1), 4'000'000, 3'000'000);
  Work work;
  Instant starts() const { return allowance.grant.valid_until; }
  // The receipt the plan publication binds, of source 7.
  std::shared_ptr<testing::FakeReceipt> bind() {
    // The time in the state lies 8 s past the cutoff, which is `starts` + 2 s.
    auto receipt = std::make_shared<testing::FakeReceipt>(1, ReceiptState{3, 7, starts() + seconds(10), false});
    EXPECT_TRUE(bind_receipt(work, receipt));
    return receipt;
  }
  // Service fresh at `at` with pacer `pacer`.
  void serve(Instant at, std::uint64_t pacer) { testing::publish_service(work, at, 2'000'000, pacer); }
};

// Keeps the recorded order, so `back()` is the latest row; callers need at least one row on the
// channel.
std::vector<std::uint8_t> codes(const Rows& rows, std::uint8_t channel) {
  std::vector<std::uint8_t> out;
  for (const auto& r : rows.rows()) {
    if (r.channel == channel) out.push_back(r.code);
  }
  return out;
}

TEST(DiscoveryReservation, TheSpendShrinksWithThePacerRate) {
  native_recovery_timeline::testing::RecordingScope rows;
  DiscoveryViewer v;
  auto r = reserve_discovery(v.work, 9'600, v.t0, kOpen);
  ASSERT_TRUE(r);
  EXPECT_EQ(v.work.snapshot().future, 9'600u);
  EXPECT_EQ(r->epoch()->rate_bps, 2'000'000u);
  v.bind();
  const Instant spend_at = v.starts();
  // The service published at `t0` is 1 s old by now, beyond the 250 ms that are accepted, so it
  // has to be published again.
  v.serve(spend_at, 1'000'000);
  // Reserved at 2 Mbit/s and spent at 1 Mbit/s: 9'600 * 1/2 = 4'800 bytes, which this packet uses
  // up.
  auto a = r->packet(4'800, spend_at);
  ASSERT_TRUE(a) << "half the rate: half the bytes";
  EXPECT_FALSE(r->packet(1, spend_at));
  EXPECT_EQ(codes(*rows.timeline, 19).back(), 125);
  // The share is capped at the reservation: 9'600 less the 4'800 already spent leaves 4'800,
  // although the rate is now above the reserved one.
  v.serve(spend_at, 3'000'000);
  auto b = r->packet(4'800, spend_at);
  EXPECT_TRUE(b) << "a higher rate still permits only what was reserved";
  EXPECT_FALSE(r->packet(1, spend_at));
  // `a` and `b` are still held, so their bytes stay in the total while nothing is left in
  // `future`.
  EXPECT_EQ(v.work.snapshot().total, 9'600u);
  EXPECT_EQ(v.work.snapshot().future, 0u);
}

TEST(DiscoveryReservation, OneEpochPerAllowance) {
  native_recovery_timeline::testing::RecordingScope rows;
  DiscoveryViewer v;
  { auto first = reserve_discovery(v.work, 100, v.t0, kOpen); }
  EXPECT_EQ(v.work.snapshot().total, 0u) << "the dropped reservation returned its bytes";
  EXPECT_FALSE(reserve_discovery(v.work, 100, v.t0, kOpen)) << "also after the first was dropped";
  EXPECT_EQ(codes(*rows.timeline, 16).back(), 87);
  // Sealing an allowance that has no epoch reports 0 bytes and still uses the allowance up, with
  // the same code 87 as a second reservation.
  DiscoveryViewer sealed;
  EXPECT_EQ(seal_discovery_epoch(sealed.work, sealed.allowance), 0u);
  EXPECT_FALSE(reserve_discovery(sealed.work, 100, sealed.t0, kOpen));
  EXPECT_EQ(codes(*rows.timeline, 16).back(), 87);
  // `starts` itself is already too late to reserve, and has its own code.
  DiscoveryViewer late;
  EXPECT_FALSE(reserve_discovery(late.work, 100, late.starts(), kOpen)) << "at starts";
  EXPECT_EQ(codes(*rows.timeline, 16).back(), 93);
}

TEST(DiscoveryReservation, SealingKeepsALiveEpochOfTheSameAuthority) {
  DiscoveryViewer v;
  auto r = reserve_discovery(v.work, 500, v.t0, kOpen);
  ASSERT_TRUE(r);
  EXPECT_EQ(seal_discovery_epoch(v.work, v.allowance), 500u);
  EXPECT_TRUE(r->epoch()->live.load());
  EXPECT_EQ(discovery_diagnostic(v.work)->payment_serial, r->epoch()->payment_serial);
}

TEST(DiscoveryReservation, PermissionWindowAndServiceAge) {
  native_recovery_timeline::testing::RecordingScope rows;
  DiscoveryViewer v;
  auto r = reserve_discovery(v.work, 1'000, v.t0, kOpen);
  ASSERT_TRUE(r);
  const Instant starts = v.starts();
  // Fresh service leaves the unbound receipt as the reason for the refusal.
  v.serve(starts, 2'000'000);
  EXPECT_FALSE(r->permits(starts)) << "no receipt bound";
  EXPECT_EQ(codes(*rows.timeline, 18).back(), 112);
  v.bind();
  EXPECT_FALSE(r->permits(starts - nanoseconds(1)));
  EXPECT_EQ(codes(*rows.timeline, 18).back(), 110);
  EXPECT_TRUE(r->permits(starts));
  v.serve(starts - milliseconds(250), 2'000'000);
  EXPECT_TRUE(r->permits(starts)) << "exactly 250 ms old";
  v.serve(starts - milliseconds(250) - nanoseconds(1), 2'000'000);
  EXPECT_FALSE(r->permits(starts));
  EXPECT_EQ(codes(*rows.timeline, 18).back(), 121);
  // Service is moved along to the cutoff so that its age cannot be the reason; the window includes
  // `starts` and excludes `cutoff`.
  v.serve(r->cutoff(), 2'000'000);
  EXPECT_FALSE(r->permits(r->cutoff()));
  EXPECT_EQ(codes(*rows.timeline, 18).back(), 111);
}

TEST(DiscoveryReservation, AdmissionAnswersOnlyForTheBoundSource) {
  DiscoveryViewer v;
  auto r = reserve_discovery(v.work, 1'000, v.t0, kOpen);
  ASSERT_TRUE(r);
  auto check = r->admission(7);
  EXPECT_FALSE(check()) << "before starts, no receipt";
  v.bind();
  EXPECT_EQ(r->bound_source(), 7u);
  EXPECT_TRUE(r->owner_current(v.t0));
  // The check outlives the reservation and has to answer false then, not reach into the destroyed
  // object.
  r.reset();
  EXPECT_FALSE(check()) << "after the reservation went";
}

TEST(DiscoveryReservation, RetargetMovesAnUntouchedReservation) {
  native_recovery_timeline::testing::RecordingScope rows;
  DiscoveryViewer v;
  auto r = reserve_discovery(v.work, 1'000, v.t0, kOpen);
  ASSERT_TRUE(r);
  const std::uint64_t serial = r->epoch()->payment_serial;
  // The copy keeps `video_scope`, so the allowance is newer but of the same authority, which is
  // what a retarget requires.
  auto newer = v.allowance;
  newer.grant.valid_from = v.t0 - milliseconds(500);
  newer.grant.valid_until = v.t0 + seconds(3);
  newer.discovery_scope = ladder_alloc::network::VideoScope::make(7, nullptr);
  testing::publish_allowance(v.work, newer, 2'000'000);
  EXPECT_FALSE(r->retarget(v.t0, 5, kOpen)) << "a probe in flight";
  EXPECT_EQ(codes(*rows.timeline, 17).back(), 96);
  ASSERT_TRUE(r->retarget(v.t0, std::nullopt, kOpen));
  EXPECT_EQ(r->epoch()->payment_serial, serial);
  EXPECT_EQ(r->starts(), newer.grant.valid_until);
  EXPECT_TRUE(discovery_diagnostic(v.work)->current_epoch);
  // The bytes move with the reservation; reserving them a second time would show 2'000 here.
  EXPECT_EQ(v.work.snapshot().total, 1'000u);

  auto foreign = newer;
  foreign.grant.valid_from = v.t0 - milliseconds(100);
  // A newly made video scope is another authority, so the reservation cannot follow and its epoch
  // stops being the current one.
  foreign.video_scope = ladder_alloc::network::VideoScope::make(7, nullptr);
  foreign.discovery_scope = ladder_alloc::network::VideoScope::make(7, nullptr);
  testing::publish_allowance(v.work, foreign, 2'000'000);
  EXPECT_FALSE(r->retarget(v.t0, std::nullopt, kOpen));
  EXPECT_EQ(codes(*rows.timeline, 17).back(), 102);
  EXPECT_FALSE(discovery_diagnostic(v.work)->current_epoch) << "another authority";
}

TEST(DiscoveryReservation, RetargetAfterAPacketIsRefused) {
  native_recovery_timeline::testing::RecordingScope rows;
  DiscoveryViewer v;
  auto r = reserve_discovery(v.work, 1'000, v.t0, kOpen);
  v.bind();
  v.serve(v.starts(), 2'000'000);
  auto p = r->packet(100, v.starts());
  ASSERT_TRUE(p);
  // Asked at `t0`, before `starts`, so lateness is not what refuses it.
  EXPECT_FALSE(r->retarget(v.t0, std::nullopt, kOpen));
  EXPECT_EQ(codes(*rows.timeline, 17).back(), 98) << "the receipt is bound, before the spend is looked at";
}

}  // namespace
}  // namespace tavric_host::native_source_work::discovery
