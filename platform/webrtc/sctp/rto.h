// The data path's retransmission timeout (RFC 9260 §6.3.1): SRTT and
// RTTVAR from the RTTs measured, the RTO clamped to [min, max], doubled
// when T3-rtx expires.
//
//   RtoEstimator rto(1000, 1000, 60000);
//   rto.measure(rtt_ms);
//   t3_deadline = now + rto.rto_ms();
#pragma once

#include <cstdint>
#include <optional>

namespace platform::webrtc::sctp {

class RtoEstimator {
 public:
  RtoEstimator(std::uint64_t initial_ms, std::uint64_t min_ms, std::uint64_t max_ms)
      : min_ms_(min_ms), max_ms_(max_ms), rto_ms_(initial_ms) {}

  void measure(std::uint64_t rtt_ms);
  void back_off();

  std::uint64_t rto_ms() const { return rto_ms_; }
  std::optional<double> srtt_ms() const { return srtt_; }

 private:
  std::uint64_t min_ms_;
  std::uint64_t max_ms_;
  std::uint64_t rto_ms_;
  std::optional<double> srtt_;
  double rttvar_ = 0;
};

}  // namespace platform::webrtc::sctp
