/*
 * Computes packet timing arithmetically instead of running a clock. The link keeps the time its
 * bottleneck falls idle plus the end time and size of each packet it holds, and each send first
 * removes what has finished. The sender spaces packets by size over rate. The batcher keeps
 * deliveries pending until a report time covers them, then releases them as feedback.
 */
#include "googcc/native/testing/link_simulator.h"

#include <algorithm>
#include <cstdlib>

namespace tavric_googcc::testing {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

LinkSimulator::LinkSimulator(LinkConfig config) : config_(config) {}

// End times never decrease along the queue, so the scan can stop at the first packet still in
// service. One ending exactly at `at` has left and frees its room.
void LinkSimulator::Drain(Timestamp at) {
  while (!in_queue_.empty() && in_queue_.front().first <= at) {
    queued_bytes_ -= in_queue_.front().second;
    in_queue_.pop_front();
  }
}

LinkDelivery LinkSimulator::Send(Timestamp send_time, DataSize size) {
  if (send_time < last_send_time_) std::abort();  // a test driver bug, not a link condition
  last_send_time_ = send_time;
  Drain(send_time);

  LinkDelivery delivery;
  delivery.sequence_number = next_sequence_number_++;
  delivery.send_time = send_time;
  delivery.size = size;
  delivery.queued_before = queued_bytes_;
  // A refused packet has used up a sequence number but adds no bytes and no busy time. An exact
  // fit is accepted.
  if (queued_bytes_ + size > config_.queue_limit) return delivery;

  // Service starts on sending or when the previous packet ends, whichever is later. At 1000 kbps,
  // three 1200-byte packets sent at time 0 start at 0, 9.6 and 19.2 ms.
  const Timestamp start = std::max(send_time, busy_until_);
  const Timestamp end = start + size / config_.capacity;
  busy_until_ = end;
  in_queue_.emplace_back(end, size);
  queued_bytes_ += size;
  delivery.queue_delay = start - send_time;
  // With a period of 4, sequence numbers 3 and 7 are lost. Checking for zero first avoids a modulo
  // by zero.
  const bool lost =
      config_.loss_period > 0 && delivery.sequence_number % config_.loss_period == config_.loss_period - 1;
  if (!lost) delivery.arrival_time = end + config_.propagation_delay;
  return delivery;
}

// Filters by end time without removing anything, so asking about a later time does not disturb the
// queue. Packets drained by an earlier send are no longer counted.
DataSize LinkSimulator::QueuedBytes(Timestamp at) const {
  DataSize bytes = DataSize::Zero();
  for (const auto& [end, size] : in_queue_) {
    if (end > at) bytes += size;
  }
  return bytes;
}

ConstantRateSender::ConstantRateSender(DataRate rate, DataSize packet_size, Timestamp start)
    : rate_(rate), packet_size_(packet_size), next_send_time_(start) {}

Timestamp ConstantRateSender::Next() {
  const Timestamp send_time = next_send_time_;
  // The gap is fixed here with the current rate, so a later rate change moves the packet after the
  // one already scheduled.
  next_send_time_ = send_time + packet_size_ / rate_;
  return send_time;
}

FeedbackBatcher::FeedbackBatcher(TimeDelta interval, TimeDelta return_delay, Timestamp first_report)
    : interval_(interval), return_delay_(return_delay), next_report_(first_report) {}

void FeedbackBatcher::Add(const LinkDelivery& delivery) {
  webrtc::PacketResult result;
  result.sent_packet.send_time = delivery.send_time;
  result.sent_packet.size = delivery.size;
  result.sent_packet.sequence_number = delivery.sequence_number;
  result.receive_time = delivery.arrival_time.value_or(Timestamp::PlusInfinity());
  pending_.push_back(result);
}

std::vector<webrtc::TransportPacketsFeedback> FeedbackBatcher::Collect(Timestamp now) {
  std::vector<webrtc::TransportPacketsFeedback> reports;
  // A late call catches up with one pass per elapsed interval. The interval must be positive for
  // this to end.
  while (next_report_ + return_delay_ <= now) {
    webrtc::TransportPacketsFeedback report;
    report.feedback_time = next_report_ + return_delay_;
    // A packet is reported once it arrived; a lost one once a packet sent
    // after it has arrived.
    Timestamp latest_received_send = Timestamp::MinusInfinity();
    // Found in a pass of its own because a loss can be judged only against the newest packet that
    // has arrived. If none has, the value stays at minus infinity and no loss is reported.
    for (const auto& result : pending_) {
      if (result.IsReceived() && result.receive_time <= next_report_) {
        latest_received_send = std::max(latest_received_send, result.sent_packet.send_time);
      }
    }
    auto reported = [&](const webrtc::PacketResult& result) {
      return result.IsReceived() ? result.receive_time <= next_report_
                                 : result.sent_packet.send_time < latest_received_send;
    };
    std::vector<webrtc::PacketResult> remaining;
    for (auto& result : pending_) {
      if (reported(result)) {
        report.packet_feedbacks.push_back(result);
      } else {
        remaining.push_back(result);
      }
    }
    pending_ = std::move(remaining);
    // An empty interval yields no report, yet the schedule still moves on.
    if (!report.packet_feedbacks.empty()) reports.push_back(std::move(report));
    next_report_ += interval_;
  }
  return reports;
}

}  // namespace tavric_googcc::testing
