// What one capacity probe window showed: bytes completed by the sender and
// receipted by the viewer over their spans, and whether the receipts were
// complete and timely. `demonstrated_bps` is the rate the window proves, if
// any; `qualifies` says whether it proves at least 95 % of a probed rate.
//
// A window is valid with every receipt back in time, at most 15 ms of delay
// growth, a send span of 250..=300 ms, a receive span of 250..=1,000 ms and
// some bytes received.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace media_core::ladder {

struct ProbeWindowEvidence {
  // The capacity plan's trial, which is the id of the ladder's probe the
  // window answers; `probe_id` below is the lanes' number for their train.
  std::uint64_t trial_id = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t receipted_bytes = 0;
  std::uint64_t send_span_us = 0;
  std::uint64_t receive_span_us = 0;
  std::uint64_t delay_growth_us = 0;
  std::uint32_t probe_id = 0;
  std::uint32_t target_bps = 0;
  bool all_receipts = false;
  bool feedback_timely = false;

  bool operator==(const ProbeWindowEvidence&) const = default;

  std::optional<std::uint32_t> demonstrated_bps() const {
    if (!all_receipts || !feedback_timely || delay_growth_us > 15'000) return std::nullopt;
    if (send_span_us < 250'000 || send_span_us > 300'000) return std::nullopt;
    if (receive_span_us < 250'000 || receive_span_us > 1'000'000 || receipted_bytes == 0) return std::nullopt;
    const auto rate = [](std::uint64_t bytes, std::uint64_t span) {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      const std::uint64_t bits = bytes > kMax / 8'000'000 ? kMax : bytes * 8'000'000;
      return bits / span;
    };
    const std::uint64_t bps = std::min(rate(completed_bytes, send_span_us), rate(receipted_bytes, receive_span_us));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, 4'294'967'295u));
  }

  bool qualifies(std::uint32_t target) const {
    if (target_bps != target) return false;
    const std::optional<std::uint32_t> bps = demonstrated_bps();
    return bps && std::uint64_t{*bps} * 100 >= std::uint64_t{target} * 95;
  }
};

}  // namespace media_core::ladder
