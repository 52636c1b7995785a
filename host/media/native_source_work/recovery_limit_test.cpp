/*
 * Exercises the repair budget from the bare maximum through pricing, carving and deferred
 * admission to the encoder target derived from it. `Viewer` publishes one rate for every input, so
 * the maximum can be worked out by hand as 100,000 × bps ÷ 8,000,000, capped at 100,000. Tests
 * that pass their own instant use `kGrantAt`; those whose code reads the runtime's clock run
 * inside `in_virtual_time` and build the viewer at its current instant.
 */
#include "host/media/native_source_work/recovery_limit.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/media/native_source_work/encoding.h"
#include "host/media/native_source_work/recovery_target.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/media/native_source_work/testing/reserve.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace tavric_host::native_source_work {
namespace {

using Branch = NativeOutputRefusalBranch;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::reserve;

constexpr Instant kGrantAt = Instant(seconds(100));

void transitions_are_charged();

// A viewer whose allowance, ceiling and pacer rate are all `bps`, with a
// limit granted at 8 Mbit/s for 100,000 bytes until kGrantAt + 1 s.
struct Viewer {
  explicit Viewer(std::uint64_t bps, Instant t0 = kGrantAt)
      : allowance(testing::allowance(t0, t0 + seconds(5), 8'000'000, 4'000'000)) {
    // The Work gets the same allowance the limit is made from; a different scope would end in
    // AllocationScopeMismatch.
    testing::publish_allowance(work, allowance, bps);
    testing::publish_service(work, t0, bps, bps);
    limit = RecoveryLimit::make(allowance, t0 + seconds(1), 8'000'000, 100'000);
  }
  Work work;
  ladder_alloc::network::NativeVideoAllowance allowance;
  RecoveryLimit limit;
};

TEST(RecoveryLimit, MaximumFollowsTheCurrentRate) {
  struct Case {
    std::uint64_t bps;
    std::uint64_t maximum;
  };
  // At 2 Mbit/s a quarter of the grant remains. At 20 Mbit/s the original 8 Mbit/s is the smallest
  // rate, so the maximum stays at 100,000.
  for (const Case c : {Case{2'000'000, 25'000}, Case{8'000'000, 100'000}, Case{20'000'000, 100'000}}) {
    Viewer v(c.bps);
    EXPECT_EQ(v.limit.checked_maximum(v.work.snapshot(), kGrantAt), c.maximum) << c.bps;
  }
}

// Inputs are supplied to `bare` one at a time, in the order `checked_maximum` tests them, so each
// call gets one branch further.
TEST(RecoveryLimit, EachMissingInputHasItsBranch) {
  Viewer v(2'000'000);
  EXPECT_EQ(v.limit.checked_maximum(v.work.snapshot(), kGrantAt + seconds(1)).error(), Branch::GrantExpired)
      << "exactly at send_until";
  {
    Viewer other(2'000'000);
    // The other viewer's figures are identical, so only its separate scope can cause the refusal.
    const auto foreign = RecoveryLimit::make(other.allowance, kGrantAt + seconds(1), 8'000'000, 100'000);
    EXPECT_EQ(foreign.checked_maximum(v.work.snapshot(), kGrantAt).error(), Branch::AllocationScopeMismatch);
  }
  Work bare;
  EXPECT_EQ(v.limit.checked_maximum(bare.snapshot(), kGrantAt).error(), Branch::MissingAllocation);
  testing::publish_allowance(bare, v.allowance, 2'000'000);
  EXPECT_EQ(v.limit.checked_maximum(bare.snapshot(), kGrantAt).error(), Branch::MissingService);
  // A zero pacer rate alone brings the minimum to 0, although the allowance and the original rate
  // are not zero.
  testing::publish_service(bare, kGrantAt, 1, 0);
  EXPECT_EQ(v.limit.checked_maximum(bare.snapshot(), kGrantAt).error(), Branch::ZeroRate);
  v.allowance.video_scope->clear();
  EXPECT_EQ(v.limit.checked_maximum(v.work.snapshot(), kGrantAt).error(), Branch::ScopeRetired);
  // The scope is still retired here, but the closed Work is tested first and so is what gets
  // reported.
  v.work.close_because("explicit-or-lifecycle");
  EXPECT_EQ(v.limit.checked_maximum(v.work.snapshot(), kGrantAt).error(), Branch::WorkClosed);
}

// Re-pricing and the deferred test read the runtime's clock: run them on a
// virtual one.
void in_virtual_time(const std::function<void()>& body) {
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    body();
    co_return;
  }());
}

TEST(RecoveryLimit, TransitionsAreChargedToTheSharedCounter) {
  in_virtual_time([] { transitions_are_charged(); });
}

// One frame is repriced up, down and past the limit, then carved into a packet and bound. The
// budget is 25,000 bytes throughout, and the counter and the Work's total are checked separately
// because they part ways once a cost falls.
void transitions_are_charged() {
  const Instant now = platform::runtime::now();
  Viewer v(2'000'000, now);
  auto book = std::make_shared<const testing::FakeSendBook>(40);
  ASSERT_TRUE(v.work.bind_native_packetization(1'200, 0, book));
  const std::vector<std::uint8_t> payload(2'376, 1);  // two packets: bound 2,456
  // The 2,000 reserved bytes give way to the packetized bound: 2,376 of payload plus 2 × 40 of
  // overhead is 2,456.
  auto encoded = encoded_payload_with_context(reserve(v.work, 2'000, v.limit), payload, nullptr, now);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->cost(), 2'456u) << "the packetizer's bound is the largest";
  EXPECT_EQ(v.limit.committed->load(), 2'456u);
  // Going from 2,456 to 2,500 charges 44 bytes.
  ASSERT_TRUE(encoded->packetized_cost(2'500));
  EXPECT_EQ(v.limit.committed->load(), 2'500u) << "only the increase is charged";
  // The total falls to 2,000 while the counter keeps 2,500, so bytes given back cannot be spent a
  // second time under the limit.
  ASSERT_TRUE(encoded->packetized_cost(2'000));
  EXPECT_EQ(v.limit.committed->load(), 2'500u) << "never decreased";
  EXPECT_EQ(encoded->packetized_cost(30'000).error(), "recovery packetized budget exceeded");
  EXPECT_EQ(v.work.snapshot().total, 2'000u) << "the refusal changed nothing";
  auto carved = encoded->carve_original(2'000);
  ASSERT_TRUE(carved);
  // Setting the counter by hand leaves 25,000 − 24,600 = 400 bytes of budget for the carved
  // packet, which costs 2,000.
  v.limit.committed->store(24'600);
  EXPECT_EQ(carved->bind_cost(2'601).error(), "recovery bound packet budget exceeded") << "601 more than 400 left";
  // Going from 2,000 to 2,400 takes 400 bytes, which just fits what is left, and the total rises
  // with it.
  ASSERT_TRUE(carved->bind_cost(2'400)) << "a decrease charges nothing";
  EXPECT_EQ(v.work.snapshot().total, 2'400u);
}

TEST(RecoveryLimit, AnOverCommittedLimitRefusesEvenOneByte) {
  Viewer v(2'000'000);
  // One byte over the 25,000 maximum makes `checked_maximum` itself refuse, before any charge is
  // tried.
  v.limit.committed->store(25'001);
  auto book = std::make_shared<const testing::FakeSendBook>(0);
  ASSERT_TRUE(v.work.bind_native_packetization(1'200, 0, book));
  auto receipt = std::make_shared<testing::FakeReceipt>(1);
  const std::vector<std::uint8_t> one(1, 1);
  // The same refusal is checked on two paths: pricing a payload reports it to the frame's receipt,
  // while `complete_result` returns it together with the maximum.
  EXPECT_FALSE(encoded_payload_with_context(reserve(v.work, 1, v.limit, receipt), one, nullptr, kGrantAt));
  ASSERT_EQ(receipt->refusals.size(), 1u);
  EXPECT_EQ(receipt->refusals[0], Branch::CommittedExceedsMaximum);
  const auto direct =
      Encoded::complete_result(reserve(v.work, 1, v.limit), Completion{1, 1, 1, Packetization{1'200, 0}}, kGrantAt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().branch, Branch::CommittedExceedsMaximum);
  EXPECT_EQ(direct.error().maximum, 25'000u);
  EXPECT_EQ(v.work.snapshot().total, 0u);
}

// The first attempt has no send book bound at all; the second has one that has since been
// destroyed. The receipt records a different branch for each.
TEST(RecoveryLimit, PricingNeedsABoundLiveSendBook) {
  Viewer v(2'000'000);
  auto receipt = std::make_shared<testing::FakeReceipt>(1);
  const std::vector<std::uint8_t> payload(100, 1);
  EXPECT_FALSE(encoded_payload_with_context(reserve(v.work, 10, v.limit, receipt), payload, nullptr, kGrantAt));
  {
    // The block ends the book's life: the Work's binding does not keep it alive, which is what the
    // second attempt needs.
    auto book = std::make_shared<const testing::FakeSendBook>();
    ASSERT_TRUE(v.work.bind_native_packetization(1'200, 0, book));
  }
  EXPECT_FALSE(encoded_payload_with_context(reserve(v.work, 10, v.limit, receipt), payload, nullptr, kGrantAt));
  EXPECT_EQ(receipt->refusals, (std::vector{Branch::MissingPricing, Branch::FeedbackRetired}));
  EXPECT_EQ(v.work.snapshot().total, 0u);
}

TEST(RecoveryLimit, DeferredAdmissionComparesTheMaximumWithTheTotal) {
  in_virtual_time([] {
    const Instant now = platform::runtime::now();
    Viewer v(2'000'000, now);
    auto encoded = Encoded::complete_result(reserve(v.work, 1'000, v.limit), Completion{1'000, {}, 1'000, {}}, now);
    ASSERT_TRUE(encoded);
    auto packet = encoded->carve_original(1'000);
    ASSERT_TRUE(packet);
    auto test = packet->recovery_admission();
    ASSERT_TRUE(test);
    EXPECT_TRUE((*test)());
    {
      // 1,000 + 24,001 = 25,001 bytes, one over the maximum. The extra packet is never charged to
      // the limit, so it is the Work's total that fails the test.
      auto extra = v.work.independent_packet(24'001);
      EXPECT_FALSE((*test)()) << "the total passed the 25,000-byte maximum";
    }
    v.work.with_state([](State& s) { s.source_service->observed_at += seconds(0); });
    auto plain = v.work.independent_packet(5);
    EXPECT_FALSE(plain->recovery_admission()) << "no frame, no test";
  });
}

// The base target is 4,000,000 × 2 ÷ 8 = 1,000,000. Only the stronger pushback applies, not one
// after the other: 8 with 4 gives 1,000,000 − 250,000 = 750,000, and 2 with 4 gives 500,000.
TEST(RecoveryTarget, ScalesCapsAndReducesByBothPushbacks) {
  // Limit video IP 8 Mbit/s at encoder 4 Mbit/s; current rate 2 Mbit/s: t = 1,000,000.
  struct Case {
    std::optional<std::uint32_t> at_admission;
    std::optional<std::uint32_t> on_work;
    std::uint32_t target;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1'000'000},
      {8, std::nullopt, 875'000},
      {8, 4, 750'000},
      {2, 4, 500'000},
  };
  for (const Case& c : cases) {
    Viewer v(2'000'000);
    auto receipt = std::make_shared<testing::FakeReceipt>(9);
    // The Work's own pushback is set apart from the one passed to the reservation, so either can
    // be the stronger in a case.
    if (c.on_work) v.work.with_state([&](State& s) { s.pushback = pushback::Pushback::with_divisor(*c.on_work); });
    const auto push = c.at_admission ? pushback::Pushback::with_divisor(*c.at_admission) : pushback::Pushback::off();
    const std::vector<Encoding> submission = {reserve(v.work, 10, v.limit, receipt, push)};
    const auto target = recovery_encoder_target(submission, receipt, kGrantAt);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, std::optional<std::uint32_t>(c.target));
  }
}

// Reservations without a limit give an empty target whatever receipt is passed. A limited one must
// carry a receipt that matches the submission's, and only then does the missing service show.
TEST(RecoveryTarget, ReceiptsAndServiceMustMatch) {
  Viewer v(2'000'000);
  auto mine = std::make_shared<testing::FakeReceipt>(1);
  auto theirs = std::make_shared<testing::FakeReceipt>(2);
  const std::vector<Encoding> plain = {reserve(v.work, 10)};
  EXPECT_EQ(recovery_encoder_target(plain, nullptr, kGrantAt).value(), std::nullopt) << "nothing under a limit";
  EXPECT_EQ(recovery_encoder_target(plain, mine, kGrantAt).value(), std::nullopt);
  const std::vector<Encoding> limited = {reserve(v.work, 10, v.limit, mine)};
  EXPECT_EQ(recovery_encoder_target(limited, nullptr, kGrantAt).error(), "recovery native receipt mismatch");
  EXPECT_EQ(recovery_encoder_target(limited, theirs, kGrantAt).error(), "recovery native receipt mismatch");
  const std::vector<Encoding> unreceipted = {reserve(v.work, 10, v.limit)};
  EXPECT_EQ(recovery_encoder_target(unreceipted, mine, kGrantAt).error(), "recovery has no exact native receipt");
  // This Encoding is only a label with no ledger behind it, so no frame can be found for it.
  EXPECT_EQ(recovery_encoder_target({Encoding(3)}, mine, kGrantAt).error(), "recovery frame retired");
  // The service goes last because the receipt checks above need a viewer that is otherwise
  // complete.
  v.work.with_state([](State& s) { s.source_service.reset(); });
  EXPECT_EQ(recovery_encoder_target(limited, mine, kGrantAt).error(), "recovery encoder control unavailable");
}

}  // namespace
}  // namespace tavric_host::native_source_work
