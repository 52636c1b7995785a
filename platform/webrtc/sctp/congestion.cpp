/*
 * Sizes the send window from what SACKs and losses report. An acknowledgement first settles
 * whether fast recovery is over, then may grow the window; both kinds of loss go through
 * enter_loss, which cuts it and restarts the byte count used in congestion avoidance.
 */
#include "platform/webrtc/sctp/congestion.h"

#include <algorithm>

#include "platform/webrtc/sctp/serial.h"

namespace platform::webrtc::sctp {

Congestion::Congestion(std::size_t mtu, std::size_t peer_rwnd)
    : mtu_(mtu), cwnd_(std::min(4 * mtu, std::max<std::size_t>(2 * mtu, 4404))), ssthresh_(peer_rwnd) {}

void Congestion::on_sack(const AckedFlight& acked) {
  // Checked before growth, so the SACK that ends recovery can already widen the window.
  if (fast_recovery_ && tsn_at_or_before(fast_recovery_exit_, acked.cumulative_ack)) fast_recovery_ = false;
  if (acked.advanced && !fast_recovery_) {
    if (cwnd_ <= ssthresh_) {
      // Slow start (§7.2.1): grow by what was acked, at most an MTU, when
      // the window was in use.
      if (acked.window_was_full) cwnd_ += std::min(acked.acked_bytes, mtu_);
    } else {
      // Congestion avoidance (§7.2.2): one MTU per window acknowledged.
      partial_bytes_acked_ += acked.acked_bytes;
      if (partial_bytes_acked_ >= cwnd_ && acked.window_was_full) {
        // Keeps the excess: 10,500 acked against a 10,000 window carries 500 forward.
        partial_bytes_acked_ -= cwnd_;
        cwnd_ += mtu_;
      }
    }
  }
  if (acked.flight_empty) partial_bytes_acked_ = 0;
}

void Congestion::on_fast_retransmit(std::uint32_t highest_sent) {
  if (fast_recovery_) return;
  enter_loss(false);
  fast_recovery_ = true;
  // Losses up to this TSN belong to the same cut.
  fast_recovery_exit_ = highest_sent;
}

void Congestion::on_timeout() {
  enter_loss(true);
  fast_recovery_ = false;
}

void Congestion::enter_loss(bool timeout) {
  ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
  cwnd_ = timeout ? mtu_ : ssthresh_;
  partial_bytes_acked_ = 0;
}

}  // namespace platform::webrtc::sctp
