// The arithmetic of native admission, from one Work's snapshot: how many
// bytes one frame may cost (the quantum), how many the Work may already hold
// when one more frame is reserved (the ceiling), and when it must wait for
// pushback. Pure functions: no lock, no allocation, no clock.
//
//   Budget b = Budget::source(20ms);                 // 60 ms horizon, 6 encodes
//   auto q = b.quote_observed_capped(snapshot, now, false, 0, std::nullopt);
//   if (q) reserve(q->quantum) when snapshot.total <= q->ceiling;
//
// Bytes of a rate r over a duration d are ⌈r × d_µs ÷ 8,000,000⌉, with the
// part of d below a microsecond not counted; products are 128-bit and a
// result above 64 bits is an overflow (code 9).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "host/media/native_source_work/encoding.h"
#include "host/media/native_source_work/ledger.h"

namespace tavric_host::native_source_admission {

using native_source_work::Duration;
using native_source_work::Instant;

// Why a frame was not reserved; 0 is an admission.
enum class AdmissionOutcome : std::uint8_t {
  Reserved = 0,
  DependencyLimit = 1,
  InvalidBudget = 2,
  Closed = 3,
  TooManyEncodes = 4,
  MissingService = 5,
  FromTheFuture = 6,
  Stale = 7,
  ZeroRate = 8,
  Overflow = 9,
  QueueFull = 10,
  OverCeiling = 11,
  Refused = 12,
  PushbackHold = 13,
};

struct Quote {
  std::uint64_t quantum = 0;
  std::uint64_t ceiling = 0;
  bool operator==(const Quote&) const = default;
};

struct Budget {
  Duration frame_interval{};
  Duration queue_horizon{};
  Duration max_service_age{};
  Duration recheck{};
  std::uint32_t max_encodes = 0;

  // The budget of a source frame: 60 ms horizon, 250 ms service age, 10 ms
  // recheck, 6 open encodings.
  static Budget source(Duration frame_interval);

  std::expected<Quote, AdmissionOutcome> quote_observed_capped(const native_source_work::Snapshot& snapshot,
                                                               Instant now, bool capped, std::uint64_t cap,
                                                               std::optional<Instant> deadline) const;
  // The byte limit a discovery reservation may be retargeted under.
  std::optional<std::uint64_t> discovery_retarget_limit(const native_source_work::Snapshot& snapshot,
                                                        Instant now) const;
};

// ⌈bps × d_µs ÷ 8,000,000⌉, none when it does not fit 64 bits.
std::optional<std::uint64_t> bytes_over(std::uint64_t bps, Duration d);

// The strongest pushback stored in one submission's reservations.
native_source_work::pushback::Pushback reserved_pushback(const std::vector<native_source_work::Encoding>& encodings);
// The strongest fresh pushback among `works` (the stream's primary works):
// Works without a service, closed, or with a service from the future or
// older than 250 ms do not count.
native_source_work::pushback::Pushback primary_pushback(const std::vector<native_source_work::Work>& works,
                                                        Instant now);

}  // namespace tavric_host::native_source_admission
