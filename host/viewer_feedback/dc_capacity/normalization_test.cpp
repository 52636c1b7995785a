/*
 * Checks how a reserved unit is re-sized to its real physical, framed and payload sizes, and what
 * capacity the book then reports. A source binding is set first, each unit is reserved with an
 * estimate, and normalize_dc_unit swaps that estimate for the measured size before the unit's
 * sending is recorded. normalized_capacity() then weighs the demonstrated rate against the target
 * and collects the codec profiles. The last test follows a source trial, whose validity depends on
 * the book that issued it.
 */
#include <gtest/gtest.h>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"

namespace tavric_host::dc_capacity {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
const Instant kT0 = Instant{} + std::chrono::hours(1);
const SourceBinding kBinding{1, 2, 3};

// Gives a fresh shared predicate that holds at every call, for tests where the predicates must
// exist but must not decide the outcome.
SharedPredicate yes() {
  return std::make_shared<const std::function<bool()>>([] { return true; });
}
DcCodecProfile profile(std::uint8_t flag = 0, std::string codec = "avc1") { return {{}, codec, 1, 2, flag, 0, 0}; }

TEST(Normalization, RefusalTable) {
  struct Case {
    const char* name;
    UnitId id;
    SourceBinding binding;
    std::uint64_t physical, framed, payload;
    bool with_profile, with_predicates;
    bool accepted;
  };
  // Accepted units satisfy payload <= framed <= physical, with physical fitting in 32 bits. Frames
  // carry a profile and both predicates; markers carry neither and have zero payload. Each refused
  // row departs from an accepted shape in one respect.
  const Case cases[] = {
      {"frame", UnitId::media(1), kBinding, 1000, 990, 900, true, true, true},
      {"marker", UnitId::marker(1), kBinding, 800, 780, 0, false, false, true},
      {"other binding", UnitId::media(1), {9, 9, 9}, 1000, 990, 900, true, true, false},
      {"payload above framed", UnitId::media(1), kBinding, 1000, 990, 991, true, true, false},
      {"framed zero", UnitId::marker(1), kBinding, 1000, 0, 0, false, false, false},
      {"framed above physical", UnitId::media(1), kBinding, 1000, 1001, 900, true, true, false},
      {"physical above 32 bits", UnitId::media(1), kBinding, 4'294'967'296, 990, 900, true, true, false},
      {"marker with payload", UnitId::marker(1), kBinding, 800, 780, 1, false, false, false},
      {"marker with profile", UnitId::marker(1), kBinding, 800, 780, 0, true, false, false},
      {"frame without predicates", UnitId::media(1), kBinding, 1000, 990, 900, true, false, false},
      {"frame without profile", UnitId::media(1), kBinding, 1000, 990, 900, false, true, false},
      {"unknown unit", UnitId::chroma(1), kBinding, 1000, 990, 900, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = *DcCapacityBook::create({0, 1, 1}, 5, 8'000'000);
    b.set_source_binding(kBinding);
    ASSERT_TRUE(b.reserve_inner(UnitId::media(1), 500, kT0, kT0));
    ASSERT_TRUE(b.reserve_inner(UnitId::marker(1), 500, kT0, kT0));
    const bool ok = b.normalize_dc_unit(c.id, c.binding, c.physical, c.framed, c.payload,
                                        c.with_profile ? std::optional(profile()) : std::nullopt,
                                        c.with_predicates ? yes() : nullptr, c.with_predicates ? yes() : nullptr);
    EXPECT_EQ(ok, c.accepted);
    // Success replaces the unit's 500 reserved bytes with its physical size, so the frame row
    // gives 500 + 1,000 = 1,500. A refusal leaves both reservations as they were, at 1,000.
    EXPECT_EQ(b.reserved_bytes(), c.accepted ? 500 + c.physical : 1000u);
  }
}

// Ten 10,000-byte frames over 300 ms demonstrate 2.4 Mbit/s.
DcCapacityBook normalized_train(std::uint32_t target, std::uint8_t second_flag = 0, std::string second_codec = "avc1") {
  auto b = *DcCapacityBook::create({0, 1, 1}, 5, target);
  b.set_source_binding(kBinding);
  for (std::uint32_t i = 0; i < 10; ++i) {
    const Instant s = kT0 + microseconds(i * 30'000);
    const Instant done = s + microseconds(30'000);
    EXPECT_TRUE(b.reserve_inner(UnitId::media(i), 5'000, std::nullopt, kT0));
    // Only the second frame can differ, which is enough to test whether profiles within one train
    // agree.
    const auto p = i == 1 ? profile(second_flag, second_codec) : profile();
    // Doubles the 5,000-byte estimate to 10,000 before the unit starts, so the completed and
    // receipted bytes follow the measured size.
    EXPECT_TRUE(b.normalize_dc_unit(UnitId::media(i), kBinding, 10'000, 9'990, 9'000, p, yes(), yes()));
    EXPECT_TRUE(b.start(UnitId::media(i), s));
    EXPECT_TRUE(b.complete(UnitId::media(i), done));
    EXPECT_TRUE(b.receipt(UnitId::media(i), 1'000'000 + (i + 1) * 30'000, done + milliseconds(1)));
  }
  return b;
}

TEST(NormalizedCapacity, NeedsNinetyFivePercentOfTheTarget) {
  // 95 % of 2,526,316 is 2,400,000.2, just above the demonstrated 2,400,000. One bit per second
  // less gives 2,399,999.25, which passes.
  EXPECT_FALSE(normalized_train(2'526'316).normalized_capacity().has_value());  // just under 95 %
  const auto cap = normalized_train(2'526'315).normalized_capacity();
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->demonstrated_bps, 2'400'000u);
  EXPECT_EQ(cap->payload_bytes, 90'000u);
  EXPECT_EQ(cap->physical_bytes, 100'000u);
  // The payload's share of the physical bytes scales the rate: 2,400,000 × 90,000 / 100,000 =
  // 2,160,000. Both totals cover all ten frames, unlike the 90,000 bytes behind the demonstrated
  // rate.
  EXPECT_EQ(cap->payload_bps, 2'160'000u);
  EXPECT_EQ(cap->rate_bound_bps, 2'160'000u);
  EXPECT_EQ(cap->profile_count, 1u);
  EXPECT_EQ(cap->ones.size(), 10u);
  EXPECT_EQ(cap->valid_until - cap->latest_receipt_at, std::chrono::seconds(5));
}

TEST(NormalizedCapacity, ProfilesPerFlagMustAgree) {
  // Flag 0 would have both "avc1" and "hvc1", so no capacity is given. With flag 1 on the second
  // frame the two codecs belong to different flags and both profiles are reported. The target
  // equals the demonstrated rate, so the 95 % rule cannot cause the refusal.
  EXPECT_FALSE(normalized_train(2'400'000, 0, "hvc1").normalized_capacity().has_value());
  const auto two = normalized_train(2'400'000, 1, "hvc1").normalized_capacity();
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->profiles.size(), 2u);
  EXPECT_EQ(two->profiles[0].flag, 0);
  EXPECT_EQ(two->profiles[1].codec, "hvc1");
}

TEST(SourceTrial, FollowsTheBook) {
  auto b = *DcCapacityBook::create({0, 1, 1}, 5, 1'000'000);
  const auto window = TrialWindow::starting_at(kT0);
  bool bound = true;
  // Captures the local by reference, so changing it later is visible through a trial already
  // handed out.
  const auto predicate = std::make_shared<const std::function<bool()>>([&bound] { return bound; });
  EXPECT_FALSE(b.source_trial(5, 1'000'000, 0, window, predicate).has_value());  // no binding yet
  b.set_source_binding(kBinding);
  b.set_plan_revision(3);
  EXPECT_FALSE(b.source_trial(5, 1'000'000, 2, window, predicate).has_value());  // other plan
  EXPECT_FALSE(b.source_trial(6, 1'000'000, 3, window, predicate).has_value());  // other trial
  const auto trial = b.source_trial(5, 1'000'000, 3, window, predicate);
  ASSERT_TRUE(trial.has_value());
  EXPECT_TRUE(trial->binding_current());
  bound = false;
  EXPECT_FALSE(trial->binding_current());
  bound = true;
  ASSERT_TRUE(b.reserve_inner(UnitId::media(1), 10, kT0, kT0));
  // Abandoning a reserved unit ends the book. The predicate still returns true at this point, so
  // the trial's refusal shows that it checks the book as well.
  b.abandon(UnitId::media(1));
  EXPECT_FALSE(trial->binding_current());  // the book is no longer live
  EXPECT_FALSE(b.source_trial(5, 1'000'000, 3, window, predicate).has_value());
}

}  // namespace
}  // namespace tavric_host::dc_capacity
