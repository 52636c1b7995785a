// The delay detector's verdict on the link. The integer values are part of
// the contract between the estimators and the event log.
#pragma once

#include <cstdint>

namespace webrtc {

enum class BandwidthUsage : std::uint8_t {
  kBwNormal = 0,
  kBwUnderusing = 1,
  kBwOverusing = 2,
};

// Which limit currently caps the send-side target.
enum class BandwidthLimitedCause : std::uint8_t {
  kLossLimitedBweIncreasing = 0,
  kLossLimitedBwe = 1,
  kDelayBasedLimited = 2,
  kDelayBasedLimitedDelayIncreased = 3,
  kRttBasedBackOffHighRtt = 4,
};

}  // namespace webrtc
