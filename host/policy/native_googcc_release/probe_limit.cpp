#include "host/policy/native_googcc_release/probe_limit.h"

#include <algorithm>

namespace tavric_host::native_googcc_release {

std::optional<std::uint64_t> probe_optional_limit(const OptionalLimitFacts& facts, const OptionalLimitQuote& quote,
                                                  platform::runtime::Instant now) {
  if (facts.restricted) {
    std::uint32_t sum = 0;
    const bool small = !__builtin_add_overflow(facts.first_count, facts.second_count, &sum) && sum <= 7;
    if (facts.mode == 0 || (facts.mode != 1 && !small)) return std::nullopt;
  }
  const std::uint64_t floor =
      facts.floors ? std::min<std::uint64_t>(facts.floors->narrow, facts.floors->wide) : std::uint64_t{0};
  if (floor > 0 && facts.observed_at && facts.observed_capacity < floor) {
    OptionalLimitFacts raised = facts;
    raised.observed_capacity = floor;
    return quote(raised, now);
  }
  return quote(facts, now);
}

}  // namespace tavric_host::native_googcc_release
