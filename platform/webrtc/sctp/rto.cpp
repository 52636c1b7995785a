/*
 * Smooths round-trip samples into a retransmission timeout; a backed-off value lasts until the
 * next sample recomputes it.
 */
#include "platform/webrtc/sctp/rto.h"

#include <algorithm>
#include <cmath>

namespace platform::webrtc::sctp {

void RtoEstimator::measure(std::uint64_t rtt_ms) {
  // With a clock granularity of 1 ms.
  auto r = static_cast<double>(rtt_ms);
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    // Must run before srtt_ changes: the deviation is measured against the old mean.
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(*srtt_ - r);
    srtt_ = 0.875 * *srtt_ + 0.125 * r;
  }
  // A first sample of 400 gives 400 + 4 * 200 = 1200 before clamping.
  auto rto = static_cast<std::uint64_t>(std::ceil(*srtt_ + std::max(1.0, 4 * rttvar_)));
  rto_ms_ = std::clamp(rto, min_ms_, max_ms_);
}

void RtoEstimator::back_off() { rto_ms_ = std::min(rto_ms_ * 2, max_ms_); }

}  // namespace platform::webrtc::sctp
