// The data path's congestion window (RFC 9260 §7.2): slow start, congestion
// avoidance, the collapse on loss, and fast recovery after a fast
// retransmit. It holds the window only; what is in flight is the sender's.
//
//   Congestion c(mtu, peer_a_rwnd);
//   c.on_sack({.advanced = true, .acked_bytes = n, .window_was_full = full, .cumulative_ack = ack});
//   if (flight_bytes < c.cwnd()) send_more();
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::webrtc::sctp {

// What one SACK did to the flight, as the window grows on it.
struct AckedFlight {
  bool advanced = false;  // the cumulative ack moved
  std::size_t acked_bytes = 0;
  bool window_was_full = false;  // the flight filled the window before the SACK
  std::uint32_t cumulative_ack = 0;
  bool flight_empty = false;  // nothing in flight after it
};

class Congestion {
 public:
  // RFC 9260 §7.2.1: cwnd min(4 MTU, max(2 MTU, 4,404)), ssthresh the
  // peer's window.
  Congestion(std::size_t mtu, std::size_t peer_rwnd);

  void on_sack(const AckedFlight& acked);
  // A fast retransmit: the window halves once, and stays there until the
  // cumulative ack reaches `highest_sent`.
  void on_fast_retransmit(std::uint32_t highest_sent);
  // T3-rtx expired: the window collapses to one MTU.
  void on_timeout();

  std::size_t cwnd() const { return cwnd_; }
  std::size_t ssthresh() const { return ssthresh_; }

 private:
  void enter_loss(bool timeout);

  std::size_t mtu_;
  std::size_t cwnd_;
  std::size_t ssthresh_;
  std::size_t partial_bytes_acked_ = 0;
  bool fast_recovery_ = false;
  std::uint32_t fast_recovery_exit_ = 0;
};

}  // namespace platform::webrtc::sctp
