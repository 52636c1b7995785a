/*
 * Turns a source-work snapshot into the ceiling on optional bytes, and into a yes or no on
 * recovery padding. The snapshot is first reduced to a few facts; a gate on those facts may refuse
 * outright, and otherwise a supplied quote function asks the admission budget. The
 * observed-capacity quote skips that gate and goes straight to the same budget. Nothing here keeps
 * state between calls.
 */
#include "host/policy/native_googcc_release/probe_limit.h"

#include <algorithm>
#include <chrono>

#include "host/policy/native_source_admission/budget.h"

namespace tavric_host::native_googcc_release {

std::optional<std::uint64_t> probe_optional_limit(const OptionalLimitFacts& facts, const OptionalLimitQuote& quote,
                                                  platform::runtime::Instant now) {
  if (facts.restricted) {
    std::uint32_t sum = 0;
    // The overflow flag is tested before the sum: 0xFFFFFFFF + 2 wraps to 1 and would pass as
    // small. 3 + 4 = 7 passes, 4 + 4 = 8 does not.
    const bool small = !__builtin_add_overflow(facts.first_count, facts.second_count, &sum) && sum <= 7;
    if (facts.mode == 0 || (facts.mode != 1 && !small)) return std::nullopt;
  }
  // The explicit 64-bit type lets std::min compare the 32-bit figure with the 64-bit one. A zero
  // in either makes the minimum zero, which counts as no floor.
  const std::uint64_t floor =
      facts.floors ? std::min<std::uint64_t>(facts.floors->narrow, facts.floors->wide) : std::uint64_t{0};
  if (floor > 0 && facts.observed_at && facts.observed_capacity < floor) {
    OptionalLimitFacts raised = facts;
    raised.observed_capacity = floor;
    return quote(raised, now);
  }
  return quote(facts, now);
}

namespace {

constexpr std::uint32_t kPendingTail = 2;
constexpr std::uint32_t kCountedTailFrames = 7;

// The budget of optional reservations: 16.666 ms frames, 60 ms horizon,
// 250 ms service age, 10 ms recheck, 6 encodes.
native_source_admission::Budget optional_budget() {
  using std::chrono::nanoseconds;
  return native_source_admission::Budget{nanoseconds(16'666'000), nanoseconds(60'000'000), nanoseconds(250'000'000),
                                         nanoseconds(10'000'000), 6};
}

// Saturates because a plain cast would turn 256 into mode 0 and 257 into mode 1, the mode that
// skips the count check.
std::uint8_t mode_of(std::uint32_t kind) { return kind > 0xFF ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(kind); }

}  // namespace

OptionalLimitFacts limit_facts(const native_source_work::Snapshot& snapshot) {
  OptionalLimitFacts facts{.restricted = snapshot.dependency_limit,
                           .mode = mode_of(snapshot.loss_tail_kind),
                           .first_count = snapshot.loss_tail_count,
                           .second_count = snapshot.unsent_frames};
  if (snapshot.source_service) {
    facts.observed_at = snapshot.source_service->observed_at;
    facts.observed_capacity = snapshot.source_service->encoder_bps;
  }
  return facts;
}

std::optional<std::uint64_t> observed_capacity_quote(const native_source_work::Snapshot& snapshot,
                                                     platform::runtime::Instant now) {
  auto granted = optional_budget().quote_observed_capped(snapshot, now, false, 0, std::nullopt);
  if (!granted) return std::nullopt;
  return granted->ceiling;
}

std::optional<std::uint64_t> snapshot_optional_limit(const native_source_work::Snapshot& snapshot,
                                                     platform::runtime::Instant now) {
  const native_source_admission::Budget budget = optional_budget();
  const OptionalLimitQuote quote = [&snapshot, &budget](const OptionalLimitFacts& facts,
                                                        platform::runtime::Instant at) -> std::optional<std::uint64_t> {
    // The budget reads a snapshot, not the facts, so a raised capacity has to be written into a
    // copy; the caller's snapshot stays as it was.
    native_source_work::Snapshot quoted = snapshot;
    // A floor raised the observed capacity: the budget quotes that rate.
    if (quoted.source_service && facts.observed_capacity > quoted.source_service->encoder_bps) {
      quoted.source_service->encoder_bps = facts.observed_capacity;
    }
    auto granted = budget.quote_observed_capped(quoted, at, false, 0, std::nullopt);
    if (!granted) return std::nullopt;
    return granted->ceiling;
  };
  return probe_optional_limit(limit_facts(snapshot), quote, now);
}

bool recovery_padding_held_back(const native_source_work::Snapshot& snapshot) {
  if (snapshot.loss_tail_kind != kPendingTail || !snapshot.dependency_limit || snapshot.closed) return false;
  std::uint32_t frames = 0;
  // A sum that overflows is above the limit by definition, so it holds padding back instead of
  // being compared after wrapping.
  return __builtin_add_overflow(snapshot.loss_tail_count, snapshot.unsent_frames, &frames) ||
         frames > kCountedTailFrames;
}

}  // namespace tavric_host::native_googcc_release
