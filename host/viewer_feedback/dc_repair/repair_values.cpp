/*
 * Converts repair refusals to names for diagnostics, and to and from a single byte in which a
 * reserved value stands for no refusal.
 */
#include "host/viewer_feedback/dc_repair/repair_values.h"

namespace tavric_host::dc_repair {

std::string_view refusal_name(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::Owner: return "Owner";
    case Refusal::Closed: return "Closed";
    case Refusal::Missing: return "Missing";
    case Refusal::Expired: return "Expired";
    case Refusal::Acknowledged: return "Acknowledged";
    case Refusal::WrittenOff: return "WrittenOff";
    case Refusal::Attempted: return "Attempted";
    case Refusal::InvalidIndexes: return "InvalidIndexes";
    case Refusal::Budget: return "Budget";
    case Refusal::AbandonedBudget: return "AbandonedBudget";
    case Refusal::Send: return "Send";
    case Refusal::Cancelled: return "Cancelled";
  }
  // Reached only by a value that matches no enumerator, such as one cast from a raw number.
  return "unknown";
}

std::uint8_t refusal_to_byte(std::optional<Refusal> refusal) noexcept {
  return refusal ? static_cast<std::uint8_t>(*refusal) : kNoRefusal;
}

std::optional<Refusal> refusal_from_byte(std::uint8_t byte) noexcept {
  // The bound relies on the enumerators running from 0 to `Cancelled` without gaps: 11 converts,
  // 12 does not. A refusal added after `Cancelled` has to become the new bound.
  if (byte > static_cast<std::uint8_t>(Refusal::Cancelled)) return std::nullopt;
  return static_cast<Refusal>(byte);
}

}  // namespace tavric_host::dc_repair
