/*
 * Exercises the secondary ledger path from acceptance to release against a real Work, checking the
 * counters after each step. SecondaryViewer installs one lane and a source service, and the tests
 * prepare, commit, cancel or drop messages on it. Most of them end by checking that the bytes went
 * back to the ledger or the unit.
 */
#include "host/media/native_source_work/secondary/unit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/media/native_source_work/testing/fakes.h"

namespace tavric_host::native_source_work::secondary {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A Work with one secondary lane of `lane_bps` and a class rate of `class_bps`.
struct SecondaryViewer {
  // The grant spans an hour either side of now, so no test runs into its edges. A source service
  // has to be published as well, because acceptance refuses a Work without one.
  explicit SecondaryViewer(std::uint32_t lane_bps = 8'000'000, std::uint64_t class_bps = 100'000'000) {
    const Instant now = present();
    allowance.grant.valid_from = now - hours(1);
    allowance.grant.valid_until = now + hours(1);
    allowance.live = ladder_alloc::network::new_live_flag();
    allowance.scope = std::make_shared<ladder_alloc::network::SecondaryScope>(nullptr);
    allowance.sid = 2;
    allowance.epoch = 5;
    allowance.secondary_ip_bps = lane_bps;
    testing::publish_service(work, now, 1, 1'000'000'000);
    work.with_state([&](State& s) { set_allocation_locked(s, Allocation{{allowance}, class_bps}); });
    // Same pair as sid and epoch above, placed where lane_key reads it.
    const std::uint32_t key[2] = {2, 5};
    std::memcpy(lane.data() + 32, key, 8);
  }
  // Flattens the optional into a pointer, so a refusal reads as null. The one-second window makes
  // a budget in bytes equal the rate divided by eight.
  AcceptedUnit accept(std::uint64_t size) {
    const Instant now = present();
    auto unit = accept_secondary_unit(work, lane, size, now + hours(1), seconds(1), now);
    return unit ? *unit : nullptr;
  }
  Work work;
  ladder_alloc::network::NativeSecondaryAllowance allowance;
  LaneDescriptor lane{};
};

TEST(SecondaryUnit, UnitSizes) {
  SecondaryViewer v;
  EXPECT_TRUE(v.accept(1));
  EXPECT_TRUE(v.accept(kMaxUnitBytes));
  EXPECT_FALSE(v.accept(0));
  EXPECT_FALSE(v.accept(kMaxUnitBytes + 1));
  LaneDescriptor other{};
  EXPECT_FALSE(accept_secondary_unit(v.work, other, 1, present() + hours(1), seconds(1), present())) << "no lane";
  EXPECT_EQ(v.work.snapshot().total, 0u) << "acceptance charges nothing";
}

TEST(SecondaryUnit, MessageShapes) {
  SecondaryViewer v;
  auto unit = v.accept(kMaxUnitBytes);
  const Instant now = present();
  // The largest message, split into one-byte fragments, sits exactly on both limits. The temporary
  // dies with this statement and gives its bytes back.
  EXPECT_TRUE(unit->prepare_message(kMaxMessageBytes, std::vector<std::uint64_t>(kMaxMessageBytes, 1), now));
  EXPECT_FALSE(unit->prepare_message(kMaxMessageBytes + 1, {10}, now));
  EXPECT_FALSE(unit->prepare_message(10, {}, now));
  EXPECT_FALSE(unit->prepare_message(2, {1, 1, 1}, now)) << "more fragments than bytes";
  EXPECT_FALSE(unit->prepare_message(10, {5, 0}, now));
  // The costs overflow 64 bits when summed, which is refused before the ledger is touched.
  EXPECT_FALSE(unit->prepare_message(10, {UINT64_MAX, 1}, now));
}

TEST(SecondaryUnit, AMessageAboveTheLaneBudgetPassesOnlyAlone) {
  // 8 Mbit/s over 1 s: 1,000,000 bytes of lane budget.
  SecondaryViewer v(8'000'000);
  auto unit = v.accept(kMaxUnitBytes);
  const Instant now = present();
  std::vector<std::uint64_t> costs(100, 10'000);
  costs.push_back(1);  // 1,000,001 bytes
  // 101 costs need at least 101 message bytes, hence 200. The sum of 1,000,001 is measured against
  // max(1,000,000, 1,000,001) and passes.
  auto alone = unit->prepare_message(200, costs, now);
  ASSERT_TRUE(alone);
  EXPECT_EQ(v.work.snapshot().total, 1'000'001u);
  EXPECT_FALSE(unit->prepare_message(1, {1}, now)) << "the lane is over its budget";
  alone.reset();
  EXPECT_EQ(v.work.snapshot().total, 0u);
  auto small = unit->prepare_message(1, {1}, now);
  ASSERT_TRUE(small);
  // With 1 byte already held, custody would become 1,000,002 against a ceiling of 1,000,001.
  EXPECT_FALSE(unit->prepare_message(200, costs, now)) << "something else is in custody";
}

TEST(SecondaryUnit, CommitMovesTheBytesIntoFragments) {
  SecondaryViewer v;
  auto unit = v.accept(4'000);
  const Instant now = present();
  auto message = unit->prepare_message(1'000, {600, 500}, now);
  ASSERT_TRUE(message);
  EXPECT_EQ(unit->remaining(), 3'000u);
  // The sum is still 1,100, but costs are compared element by element.
  EXPECT_FALSE(PreparedMessage::commit(std::move(*message), {500, 600}, now)) << "another order";
  EXPECT_EQ(v.work.snapshot().total, 0u) << "the refused message was released";
  EXPECT_EQ(unit->remaining(), 4'000u);
  auto second = unit->prepare_message(1'000, {600, 500}, now);
  auto fragments = PreparedMessage::commit(std::move(*second), {600, 500}, now);
  ASSERT_TRUE(fragments);
  // Only the moved-from shell is left here, so destroying it must not refund anything.
  second.reset();
  EXPECT_EQ(v.work.snapshot().total, 1'100u);
  EXPECT_EQ(unit->remaining(), 3'000u) << "a committed message gives nothing back";
  // Binding the same cost changes nothing; moving to 700 adds 100 to both counters, 1,100 to
  // 1,200.
  ASSERT_TRUE((*fragments)[0].bind_cost(600));
  ASSERT_TRUE((*fragments)[0].bind_cost(700));
  EXPECT_EQ((*fragments)[0].bind_cost(0).error(), "empty bound secondary packet cost");
  EXPECT_EQ(v.work.snapshot().total, 1'200u);
  EXPECT_EQ(v.work.with_state([](State& s) { return s.secondary_custody; }), 1'200u);
  fragments.reset();
  EXPECT_EQ(v.work.snapshot().total, 0u);
  EXPECT_EQ(v.work.with_state([](State& s) { return s.secondary_custody; }), 0u);
}

// Cancelling blocks new messages and also the commit of one already prepared, yet a prepared
// message still refunds its bytes when dropped.
TEST(SecondaryUnit, CancelRefusesButKeepsPreparedMessages) {
  SecondaryViewer v;
  auto unit = v.accept(4'000);
  const Instant now = present();
  auto message = unit->prepare_message(1'000, {1'100}, now);
  unit->cancel();
  EXPECT_FALSE(unit->prepare_message(10, {10}, now));
  message.reset();
  EXPECT_EQ(unit->remaining(), 4'000u) << "its message bytes came back";
  EXPECT_EQ(v.work.snapshot().total, 0u);
  auto again = v.accept(10);
  auto m = again->prepare_message(10, {10}, now);
  again->cancel();
  // The refused commit consumes the message, so its 10 bytes leave the total without an explicit
  // reset.
  EXPECT_FALSE(PreparedMessage::commit(std::move(*m), {10}, now));
  EXPECT_EQ(v.work.snapshot().total, 0u);
}

// Covers an equal allocation, a changed class rate, removal, and removal when nothing is
// installed. The calls run inside with_state because set_allocation_locked expects the Work's
// mutex to be held.
TEST(SecondaryUnit, InstallReportsChanges) {
  SecondaryViewer v;
  v.work.with_state([&](State& s) {
    EXPECT_FALSE(set_allocation_locked(s, Allocation{{v.allowance}, 100'000'000}));
    EXPECT_TRUE(set_allocation_locked(s, Allocation{{v.allowance}, 1}));
    EXPECT_TRUE(set_allocation_locked(s, std::nullopt));
    EXPECT_FALSE(set_allocation_locked(s, std::nullopt));
  });
}

}  // namespace
}  // namespace tavric_host::native_source_work::secondary
