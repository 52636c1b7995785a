/*
 * Turns per-packet feedback into one throughput figure. IncomingPacketFeedbackVector inserts each
 * usable packet into window_ by receive time, then trims the front for as long as
 * FirstPacketOutsideWindow says so. bitrate() recomputes its result from the window on each call
 * and changes no state. The two sides also share latest_discarded_send_time_, which trimming
 * raises and bitrate() uses to decide which packets may count as sent.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator.h"

#include <algorithm>
#include <utility>

#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
// A packet landing more than this far behind the newest receive time empties the window; exactly
// one second is still tolerated.
constexpr TimeDelta kMaxReorderingSpan = TimeDelta::Seconds(1);

// The prior unacked part is already weighted here, since the weight is applied once as a packet
// enters the window.
DataSize Amount(const PacketResult& packet) { return packet.sent_packet.size + packet.sent_packet.prior_unacked_data; }
}  // namespace

RobustThroughputEstimator::RobustThroughputEstimator(const RobustThroughputEstimatorSettings& settings)
    : settings_(settings) {}

// Either hard cap evicts alone, but the two soft limits must both be exceeded. With the defaults,
// 25 packets 100 ms apart span 2.4 s and shrink to 20, which stay although they still span 1.9 s.
bool RobustThroughputEstimator::FirstPacketOutsideWindow() const {
  if (window_.empty()) return false;
  if (window_.size() > settings_.max_window_packets) return true;
  const TimeDelta span = window_.back().receive_time - window_.front().receive_time;
  if (span > settings_.max_window_duration) return true;
  return window_.size() > settings_.window_packets && span > settings_.window_duration;
}

void RobustThroughputEstimator::IncomingPacketFeedbackVector(const std::vector<PacketResult>& packet_feedback_vector) {
  for (const PacketResult& packet : packet_feedback_vector) {
    if (!packet.receive_time.IsFinite() || !packet.sent_packet.send_time.IsFinite()) continue;

    window_.push_back(packet);
    window_.back().sent_packet.prior_unacked_data = packet.sent_packet.prior_unacked_data * settings_.unacked_weight;
    // Keep the window sorted by receive time; equal times keep arrival order.
    for (size_t i = window_.size() - 1; i > 0 && window_[i].receive_time < window_[i - 1].receive_time; --i) {
      std::swap(window_[i], window_[i - 1]);
    }
    const TimeDelta reordering = window_.back().receive_time - packet.receive_time;
    if (reordering > kMaxReorderingSpan) {
      GOOGCC_LOG(LS_WARNING) << "Severe packet re-ordering or timestamps offset changed: " << ToString(reordering);
      // The packet just inserted goes too, and later ones in the same vector start the new window.
      // Without resetting the discard mark, send times from the abandoned window would still
      // exclude packets.
      window_.clear();
      latest_discarded_send_time_ = Timestamp::MinusInfinity();
    }
  }

  while (FirstPacketOutsideWindow()) {
    // The front is the earliest received, not necessarily the latest sent, so max keeps the mark
    // from moving backwards.
    latest_discarded_send_time_ = std::max(latest_discarded_send_time_, window_.front().sent_packet.send_time);
    window_.pop_front();
  }
}

std::optional<DataRate> RobustThroughputEstimator::bitrate() const {
  if (window_.empty() || window_.size() < settings_.required_packets) return std::nullopt;

  // Gaps of 10, 40 and 200 ms shrink the span from 250 to 90 ms. Two equal largest gaps fill both
  // slots and cut nothing.
  TimeDelta largest_recv_gap = TimeDelta::Zero();
  TimeDelta second_largest_recv_gap = TimeDelta::Zero();
  for (size_t i = 1; i < window_.size(); ++i) {
    const TimeDelta gap = window_[i].receive_time - window_[i - 1].receive_time;
    if (gap > largest_recv_gap) {
      second_largest_recv_gap = largest_recv_gap;
      largest_recv_gap = gap;
    } else if (gap > second_largest_recv_gap) {
      second_largest_recv_gap = gap;
    }
  }

  Timestamp first_recv_time = Timestamp::PlusInfinity();
  DataSize first_recv_amount = DataSize::Zero();
  Timestamp last_recv_time = Timestamp::MinusInfinity();
  DataSize recv_total = DataSize::Zero();
  Timestamp first_send_time = Timestamp::PlusInfinity();
  Timestamp last_send_time = Timestamp::MinusInfinity();
  DataSize last_send_amount = DataSize::Zero();
  DataSize send_total = DataSize::Zero();
  size_t sent_in_window = 0;
  for (const PacketResult& packet : window_) {
    const DataSize amount = Amount(packet);
    if (packet.receive_time < first_recv_time) {
      first_recv_time = packet.receive_time;
      first_recv_amount = amount;
    }
    last_recv_time = std::max(last_recv_time, packet.receive_time);
    recv_total += amount;

    // Packets sent before something already dropped from the window would
    // stretch the send interval backwards; they only count as received.
    if (packet.sent_packet.send_time >= latest_discarded_send_time_) {
      ++sent_in_window;
      first_send_time = std::min(first_send_time, packet.sent_packet.send_time);
      if (packet.sent_packet.send_time > last_send_time) {
        last_send_time = packet.sent_packet.send_time;
        last_send_amount = amount;
      }
      send_total += amount;
    }
  }

  // The first packet only opens the interval, so its bytes are left out below. The 1 ms floor
  // avoids dividing by zero when all receive times are equal.
  const TimeDelta recv_duration =
      std::max(TimeDelta::Millis(1), last_recv_time - first_recv_time - largest_recv_gap + second_largest_recv_gap);
  const DataRate recv_rate = (recv_total - first_recv_amount) / recv_duration;
  // Too few packets count as sent to give a send rate, so the receive rate stands alone.
  if (sent_in_window < settings_.required_packets) return recv_rate;

  const TimeDelta send_duration = std::max(TimeDelta::Millis(1), last_send_time - first_send_time);
  // The last sent packet leaves as the interval ends, so its bytes do not belong to it.
  const DataRate send_rate = (send_total - last_send_amount) / send_duration;
  return std::min(send_rate, recv_rate);
}

}  // namespace webrtc
