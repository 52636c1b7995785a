/*
 * Implements the feedback views and the pacer budget calculation. Lost packets are filtered out
 * before sorting, so an infinite receive time never reaches the sorted view.
 */
#include "googcc/native/src/api/transport/network_types.h"

#include <algorithm>
#include <tuple>

namespace webrtc {

// Tying the three keys compares them lexicographically, giving the strict weak ordering that
// std::sort requires; a later key matters only when the earlier ones are equal.
bool ReceiveTimeOrder::operator()(const PacketResult& lhs, const PacketResult& rhs) const {
  return std::tie(lhs.receive_time, lhs.sent_packet.send_time, lhs.sent_packet.sequence_number) <
         std::tie(rhs.receive_time, rhs.sent_packet.send_time, rhs.sent_packet.sequence_number);
}

std::vector<PacketResult> TransportPacketsFeedback::ReceivedWithSendInfo() const {
  std::vector<PacketResult> received;
  received.reserve(packet_feedbacks.size());
  for (const PacketResult& result : packet_feedbacks) {
    if (result.IsReceived()) received.push_back(result);
  }
  return received;
}

std::vector<PacketResult> TransportPacketsFeedback::SortedByReceiveTime() const {
  std::vector<PacketResult> sorted = ReceivedWithSendInfo();
  std::sort(sorted.begin(), sorted.end(), ReceiveTimeOrder());
  return sorted;
}

PacerConfig PacerConfig::Create(Timestamp at_time, DataRate pacing_rate, DataRate padding_rate, TimeDelta time_window) {
  // Without this substitution a zero window would make both budgets zero and lose the requested
  // rates.
  const TimeDelta window = time_window.IsZero() ? TimeDelta::Seconds(1) : time_window;
  PacerConfig config;
  config.at_time = at_time;
  config.data_window = pacing_rate * window;
  config.pad_window = padding_rate * window;
  config.time_window = time_window;
  return config;
}

}  // namespace webrtc
