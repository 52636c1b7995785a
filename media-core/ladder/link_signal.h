// The link state of one lane or one session, as the link-signal tick reads it.
#pragma once

#include <cstdint>
#include <optional>

namespace media_core::ladder {

struct LinkSignal {
  std::uint64_t feedback_age_us = 0;
  std::uint64_t queue_age_ms = 0;
  std::uint64_t excess_queue_ms = 0;
  std::uint64_t undelivered_bytes = 0;
  std::uint64_t delivery_rate_bps = 0;  // bytes per second
  std::uint64_t session_value = 0;
  std::uint64_t handed_units = 0;
  std::uint64_t received_age_us = 0;  // the 64-bit maximum when nothing was received
  std::optional<std::uint64_t> session_value2;
  std::uint64_t feedback_counter = 0;
  bool progress = false;
  bool busy = false;
  bool session_flags[3] = {false, false, false};

  bool operator==(const LinkSignal&) const = default;
};

}  // namespace media_core::ladder
