/*
 * Checks the optional limit at two levels and then the recovery padding gate. The first tests feed
 * hand-made facts to a stub quote, so they see the gate and the floor rule without a budget. The
 * snapshot tests run the real budget, which needs a source service before it grants anything. Each
 * test walks a table of cases and prints the inputs of a failing row.
 */
#include "host/policy/native_googcc_release/probe_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::native_googcc_release {
namespace {

// The quote gives the capacity it was asked with, so a test sees what was quoted.
const OptionalLimitQuote kEcho = [](const OptionalLimitFacts& f, platform::runtime::Instant) {
  return std::optional<std::uint64_t>(f.observed_capacity);
};

TEST(ProbeOptionalLimit, AFloorCountsAsObservedCapacity) {
  const platform::runtime::Instant now{};
  struct Case {
    std::optional<OptionalLimitFacts::Floors> floors;
    bool observed;
    std::uint64_t capacity, want;
  };
  // In the first row min(5000, 8000) = 5000 is above the observed 1000, so 5000 is quoted. In the
  // last row the minimum is 0, so the observed 1000 stands although the other floor is 8000.
  const std::vector<Case> cases = {
      {OptionalLimitFacts::Floors{5'000, 8'000}, true, 1'000, 5'000},   // the smaller floor
      {OptionalLimitFacts::Floors{9'000, 6'000}, true, 7'000, 7'000},   // already above it
      {OptionalLimitFacts::Floors{5'000, 8'000}, false, 1'000, 1'000},  // nothing observed yet
      {std::nullopt, true, 1'000, 1'000},
      {OptionalLimitFacts::Floors{0, 8'000}, true, 1'000, 1'000},
  };
  for (const Case& c : cases) {
    OptionalLimitFacts f{.floors = c.floors, .observed_capacity = c.capacity};
    // Left empty when nothing was observed, which must keep a floor from being applied.
    if (c.observed) f.observed_at = now;
    EXPECT_EQ(probe_optional_limit(f, kEcho, now), std::optional(c.want)) << c.capacity;
  }
}

TEST(ProbeOptionalLimit, ARestrictedSourceQuotesOnlyInItsOpenModes) {
  struct Case {
    std::uint8_t mode;
    std::uint32_t a, b;
    bool quoted;
  };
  // Mode 0 refuses even with both counts at zero, and mode 1 ignores the counts. Modes 2 and 3
  // share the limit of 7: 3 + 4 and 0 + 7 pass, 4 + 4 fails.
  const std::vector<Case> cases = {
      {0, 0, 0, false}, {1, 100, 100, true}, {2, 3, 4, true},
      {2, 4, 4, false}, {3, 0, 7, true},     {2, 0xFFFF'FFFF, 2, false},  // an overflowing sum is above 7
  };
  for (const Case& c : cases) {
    const OptionalLimitFacts f{
        .observed_capacity = 10, .restricted = true, .mode = c.mode, .first_count = c.a, .second_count = c.b};
    EXPECT_EQ(probe_optional_limit(f, kEcho, {}).has_value(), c.quoted) << int{c.mode} << " " << c.a << "+" << c.b;
  }
  // Mode 0 closes the gate just for a restricted source; an unrestricted one is still quoted.
  const OptionalLimitFacts open{.observed_capacity = 10, .mode = 0};
  EXPECT_EQ(probe_optional_limit(open, kEcho, {}), std::optional<std::uint64_t>(10));
  // With the gate open, a refusal from the quote itself must come back unchanged.
  EXPECT_EQ(probe_optional_limit(open, [](const auto&, auto) { return std::optional<std::uint64_t>(); }, {}),
            std::nullopt);
}

// A snapshot the optional budget quotes: a fresh source service and nothing held.
native_source_work::Snapshot served(platform::runtime::Instant now) {
  native_source_work::Snapshot s;
  // Observed at the same instant the test quotes at, so the service age is zero and cannot be the
  // reason for a refusal.
  s.source_service = native_source_work::Service{.observed_at = now, .encoder_bps = 2'000'000, .pacer_bps = 2'000'000};
  return s;
}

TEST(SnapshotOptionalLimit, ADependencyLimitedSourceQuotesOnlyWhileItsLossTailIsCleanOrShort) {
  const platform::runtime::Instant now{std::chrono::seconds(10)};
  struct Case {
    bool dependency_limit;
    std::uint32_t kind, tail, unsent;
    bool quoted;
  };
  // The third row has 60 frames in all and still quotes, because kind 1 skips the count check.
  const std::vector<Case> cases = {
      {false, 0, 0, 0, true}, {true, 0, 0, 0, false}, {true, 1, 30, 30, true},
      {true, 2, 3, 4, true},  {true, 2, 4, 4, false},
  };
  for (const Case& c : cases) {
    native_source_work::Snapshot s = served(now);
    s.dependency_limit = c.dependency_limit;
    s.loss_tail_kind = c.kind;
    s.loss_tail_count = c.tail;
    s.unsent_frames = c.unsent;
    EXPECT_EQ(snapshot_optional_limit(s, now).has_value(), c.quoted)
        << c.dependency_limit << " " << c.kind << " " << c.tail << "+" << c.unsent;
  }
  // Without a source service the budget itself refuses.
  EXPECT_EQ(snapshot_optional_limit(native_source_work::Snapshot{}, now), std::nullopt);
}

TEST(RecoveryPaddingGate, HoldsPaddingBackOverAPendingTailOfMoreThanSevenFramesUnderTheDependencyLimit) {
  struct Case {
    std::uint32_t kind;
    bool dependency_limit, closed;
    std::uint32_t tail, unsent;
    bool held;
  };
  // From the first row, which is held at 8 frames, the others vary the count, the kind, the
  // dependency limit or the closed flag. Each change releases the padding except the overflowing
  // count.
  const std::vector<Case> cases = {
      {2, true, false, 4, 4, true},           {2, true, false, 3, 4, false}, {1, true, false, 8, 8, false},
      {2, false, false, 8, 8, false},         {2, true, true, 8, 8, false},  {0, true, false, 8, 8, false},
      {2, true, false, 0xFFFF'FFFF, 2, true},  // an overflowing sum is above 7
  };
  for (const Case& c : cases) {
    native_source_work::Snapshot s;
    s.loss_tail_kind = c.kind;
    s.dependency_limit = c.dependency_limit;
    s.closed = c.closed;
    s.loss_tail_count = c.tail;
    s.unsent_frames = c.unsent;
    EXPECT_EQ(recovery_padding_held_back(s), c.held) << c.kind << " " << c.tail << "+" << c.unsent;
  }
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
