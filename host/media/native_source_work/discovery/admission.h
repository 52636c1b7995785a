// Whether the session's source work may pay for feedback discovery now, and
// how much its total may reach: the quote the release owner hands to
// `reserve_discovery` and to a retarget. Under the dependency limit the
// work's loss tail decides first: an unknown tail refuses; a clean one
// admits; a pending one admits only while its frames and the unsent frames
// together stay within 7. What the budget quotes from observed capacity is
// the caller's (the source admission's budget), given as `observed`.
//
//   auto quote = [&](Instant at, const Snapshot& s) { return discovery::admission_quote(s, at, observed); };
//   auto r = discovery::reserve_discovery(work, 8 * ip_bytes, now, quote);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "host/media/native_source_work/ledger.h"

namespace tavric_host::native_source_work::discovery {

inline constexpr std::uint32_t kTailUnknown = 0;
inline constexpr std::uint32_t kTailClean = 1;
inline constexpr std::uint32_t kCountedFrames = 7;

// The observed-capacity quote of a snapshot at an instant; none refuses.
using ObservedQuote = std::function<std::optional<std::uint64_t>(const Snapshot&, Instant)>;

std::optional<std::uint64_t> admission_quote(const Snapshot& snapshot, Instant now, const ObservedQuote& observed);

}  // namespace tavric_host::native_source_work::discovery
