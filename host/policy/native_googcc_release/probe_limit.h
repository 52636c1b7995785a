// How many bytes of optional probe padding a session may spend now, asked
// of the source admission budget. The source work calls it under its state
// lock when it grants an optional reservation, so it takes no lock itself.
//
//   auto limit = probe_optional_limit(facts, quote, now);   // none: no optional bytes now
//
// A floor the session was promised counts as observed capacity; a
// restricted source quotes only in mode 1, or in another non-zero mode
// while its two counts stay within 7.
//
// A source work's snapshot reads as those facts: its dependency limit is the
// restricted flag, its loss tail's kind the mode (0 unknown, 1 clean, 2
// pending), the tail's frames and the unsent frames the two counts, and its
// source service what was observed. The same facts close the recovery
// padding gate: a pending tail under the dependency limit that spans more
// than 7 frames holds padding back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "host/media/native_source_work/ledger.h"
#include "platform/runtime/clock.h"

namespace tavric_host::native_googcc_release {

// The figures of the source-work snapshot the limit reads.
struct OptionalLimitFacts {
  struct Floors {
    std::uint32_t narrow = 0;
    std::uint64_t wide = 0;
  };
  std::optional<Floors> floors;
  std::optional<platform::runtime::Instant> observed_at;
  std::uint64_t observed_capacity = 0;
  bool restricted = false;
  std::uint8_t mode = 0;
  std::uint32_t first_count = 0, second_count = 0;
};

// The budget's quote for these facts at an instant; none when it refuses.
using OptionalLimitQuote =
    std::function<std::optional<std::uint64_t>(const OptionalLimitFacts&, platform::runtime::Instant)>;

std::optional<std::uint64_t> probe_optional_limit(const OptionalLimitFacts& facts, const OptionalLimitQuote& quote,
                                                  platform::runtime::Instant now);

// The facts a snapshot gives; it carries no floor figures.
OptionalLimitFacts limit_facts(const native_source_work::Snapshot& snapshot);

// The optional bytes the source admission budget of optional reservations
// (16.666 ms frames, 60 ms horizon, 250 ms service age, 10 ms recheck, 6
// encodes) grants `snapshot` now, through `probe_optional_limit`; none to
// refuse.
std::optional<std::uint64_t> snapshot_optional_limit(const native_source_work::Snapshot& snapshot,
                                                     platform::runtime::Instant now);

// The source admission budget's observed-capacity quote alone (the same
// budget), uncapped and without a deadline: the ceiling, none to refuse.
std::optional<std::uint64_t> observed_capacity_quote(const native_source_work::Snapshot& snapshot,
                                                     platform::runtime::Instant now);

// Whether the recovery padding gate holds padding back for `snapshot`.
bool recovery_padding_held_back(const native_source_work::Snapshot& snapshot);

}  // namespace tavric_host::native_googcc_release
