// The values that pass between a data-channel lane's repair handle, its
// requests, budget and outage handling, and the lane's byte ledger: the
// ticket naming one retained unit, the reason a repair was refused, and the
// receipt a finished request hands its waiter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavric_host::dc_repair {

// One retained unit. The first five fields are the identity of the repair
// handle that retained it.
struct Ticket {
  std::uint64_t feedback_inc = 0;
  std::uint64_t lane_inc = 0;
  std::uint64_t source_gen = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint64_t wire_generation = 0;
  std::uint32_t seq = 0;  // the unit's sequence number on the wire (its chunk id)
  std::uint32_t fid = 0;  // the encoder frame id

  bool operator==(const Ticket&) const = default;
};

enum class Refusal : std::uint8_t {
  Owner = 0,
  Closed = 1,
  Missing = 2,
  Expired = 3,
  Acknowledged = 4,
  WrittenOff = 5,
  Attempted = 6,
  InvalidIndexes = 7,
  Budget = 8,
  AbandonedBudget = 9,
  Send = 10,
  Cancelled = 11,
};

// The one-byte form of an optional refusal: 255 is none.
inline constexpr std::uint8_t kNoRefusal = 255;

// The variant's name, for diagnostics.
std::string_view refusal_name(Refusal refusal) noexcept;

std::uint8_t refusal_to_byte(std::optional<Refusal> refusal) noexcept;
// 255 and any byte that names no variant read as none.
std::optional<Refusal> refusal_from_byte(std::uint8_t byte) noexcept;

struct Receipt {
  std::uint64_t sent_bytes = 0;
  // Charged when the dispatch finished without a write confirmation.
  std::uint64_t charged_unconfirmed_bytes = 0;
  std::optional<Refusal> outcome;  // none: every chunk was sent

  bool operator==(const Receipt&) const = default;
};

}  // namespace tavric_host::dc_repair
