// The link state of one lane or one session, as the link-signal tick and the
// ladder controller read it. The byte ledger fills the lane fields; the link
// tick adds what only it knows (frame rate, cap, codec permissions) before
// handing the signal to a `LadderController`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace media_core::ladder {

struct LinkSignal {
  // Age of the freshest viewer feedback; 0 means none.
  std::uint64_t feedback_age_us = 0;
  std::uint64_t queue_age_ms = 0;
  std::uint64_t excess_queue_ms = 0;
  std::uint64_t undelivered_bytes = 0;
  // The lane ledger's own delivery estimate, bytes per second; the session
  // signal sums the lanes' rates into `delivery_bytes_per_s` below.
  std::uint64_t delivery_rate_bps = 0;
  std::uint64_t session_value = 0;
  std::uint64_t handed_units = 0;
  std::uint64_t received_age_us = 0;  // the 64-bit maximum when nothing was received
  std::optional<std::uint64_t> session_value2;
  std::uint64_t feedback_counter = 0;
  bool progress = false;
  bool busy = false;
  bool session_flags[3] = {false, false, false};

  // What the ladder controller reads besides the fields above.
  std::uint64_t undelivered_ms = 0;        // largest over lanes
  std::uint64_t backlog_ms = 0;            // how far delivery lags, largest over lanes
  std::uint64_t delivery_bytes_per_s = 0;  // sum over lanes
  std::uint64_t frame_interval_us = 0;
  std::uint64_t enc_frames_total = 0;    // monotonic
  std::uint64_t feedback_expected = 0;   // nonzero when feedback is expected on this link
  std::uint64_t congestion_signals = 0;  // nonzero when congestion was reported since the last tick
  std::size_t cap_rung = 0;              // highest rung (smallest index) the allocation allows
  bool ack_advanced = false;
  bool user_active = false;
  bool pin_cap = false;  // the step must equal the cap, upwards too
  bool av1_capable = false;
  bool av1_allowed = false;

  bool operator==(const LinkSignal&) const = default;
};

}  // namespace media_core::ladder
