/*
 * Keeps a record of each packet from the time it is added until a report says it arrived or it
 * grows too old, and turns reports into per-packet results. AddPacket must come first: a write
 * report or feedback for a number not in the history gives no result. ProcessSentPacket stamps the
 * send time and starts counting the bytes in flight; RetrievePacketFeedback stops counting them.
 * Sends, write reports and feedback share one sequence unwrapper, so they meet on the same 64-bit
 * key.
 */
#include "googcc/native/feedback/transport_feedback_adapter.h"

#include <algorithm>
#include <vector>

#include "googcc/native/src/rtc_base/checks.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {

namespace {
// Feedback works in whole milliseconds: a delta is truncated toward zero.
TimeDelta TruncatedToMillis(TimeDelta delta) {
  if (delta.IsInfinite()) return delta;
  // Integer division drops the rest on both sides of zero: 1999 us gives 1 ms and -1999 us gives
  // -1 ms.
  return TimeDelta::Millis(delta.us() / 1000);
}
}  // namespace

void InFlightBytesTracker::AddInFlightPacketBytes(const PacketFeedback& packet) {
  GOOGCC_CHECK(packet.sent.send_time.IsFinite());
  auto [it, inserted] = in_flight_data_.try_emplace(packet.network_route, DataSize::Zero());
  it->second += packet.sent.size;
}

void InFlightBytesTracker::RemoveInFlightPacketBytes(const PacketFeedback& packet) {
  // A packet never reported sent was never added to the total, so there is nothing to take off.
  if (packet.sent.send_time.IsInfinite()) return;
  auto it = in_flight_data_.find(packet.network_route);
  if (it == in_flight_data_.end()) return;
  // Adds and removes come in pairs, so a total smaller than the packet would mean that some packet
  // was taken off twice.
  GOOGCC_CHECK(it->second >= packet.sent.size);
  it->second -= packet.sent.size;
  if (it->second.IsZero()) in_flight_data_.erase(it);
}

DataSize InFlightBytesTracker::GetOutstandingData(const NetworkRoute& network_route) const {
  auto it = in_flight_data_.find(network_route);
  return it != in_flight_data_.end() ? it->second : DataSize::Zero();
}

// The first value is taken as it is; later ones move the last result the shorter way round the
// 16-bit circle. After 65535, a 0 is a step of 1 and gives 65536; a 65535 after that has a forward
// distance of 65535, so the step becomes -1 and the result is 65535 again. Each call moves the
// state, even when it serves a lookup.
int64_t TransportFeedbackAdapter::SequenceUnwrapper::Unwrap(uint16_t value) {
  if (!last_unwrapped_) {
    last_unwrapped_ = value;
  } else {
    const auto forward = static_cast<uint16_t>(value - last_value_);
    int64_t step = forward;
    // A step of exactly half the range counts forward only when the new
    // value is the larger one.
    if (forward > 0x8000 || (forward == 0x8000 && value < last_value_)) step -= 0x10000;
    *last_unwrapped_ += step;
  }
  last_value_ = value;
  return *last_unwrapped_;
}

void TransportFeedbackAdapter::AddPacket(const RtpPacketToSend& packet, const PacedPacketInfo& pacing_info,
                                         size_t overhead_bytes, Timestamp creation_time) {
  PacketFeedback feedback;
  feedback.creation_time = creation_time;
  const std::optional<uint16_t> transport_seq = packet.transport_sequence_number();
  feedback.sent.sequence_number = seq_num_unwrapper_.Unwrap(transport_seq.value_or(0));
  feedback.sent.size =
      DataSize::Bytes(packet.headers_size() + packet.payload_size() + packet.padding_size() + overhead_bytes);
  feedback.sent.audio = packet.packet_type() == RtpPacketMediaType::kAudio;
  feedback.sent.pacing_info = pacing_info;
  feedback.network_route = network_route_;
  feedback.ssrc = packet.Ssrc();
  feedback.rtp_sequence_number = packet.SequenceNumber();
  feedback.is_retransmission = packet.packet_type() == RtpPacketMediaType::kRetransmission;

  // Entries are visited in sequence order and the loop stops at the first one young enough. An
  // entry exactly 60 s old stays.
  while (!history_.empty() && creation_time - history_.begin()->second.creation_time > kSendTimeHistoryWindow) {
    const PacketFeedback& oldest = history_.begin()->second;
    // Numbers up to last_ack_seq_num_ already left the in-flight total when a report passed them;
    // taking them off again would break the count.
    if (oldest.sent.sequence_number > last_ack_seq_num_) in_flight_.RemoveInFlightPacketBytes(oldest);
    rtp_to_transport_sequence_number_.erase({oldest.ssrc, oldest.rtp_sequence_number});
    history_.erase(history_.begin());
  }

  const SsrcAndRtpSequencenumber key{feedback.ssrc, feedback.rtp_sequence_number};
  // The first copy's number is the one stored. With copies sent as 1, 3 and 5 and no report in
  // between, 3 marks itself and 1, then 5 marks itself and 1 again, so all three end up marked.
  auto [existing, inserted] = rtp_to_transport_sequence_number_.try_emplace(key, feedback.sent.sequence_number);
  if (inserted) {
    if (feedback.is_retransmission &&
        (!packet.original_ssrc().has_value() || *packet.original_ssrc() == packet.Ssrc())) {
      // A retransmission on the media SSRC itself cannot be told apart from
      // its original by the receiver.
      feedback.ambiguous = true;
    }
  } else {
    feedback.ambiguous = true;
    auto earlier = history_.find(existing->second);
    if (earlier != history_.end()) earlier->second.ambiguous = true;
  }
  // The record goes in without a send time, which ProcessSentPacket fills in. An entry already
  // under this number is kept and the new one dropped.
  history_.try_emplace(feedback.sent.sequence_number, feedback);
}

std::optional<SentPacket> TransportFeedbackAdapter::ProcessSentPacket(const SentPacketInfo& sent_packet) {
  const Timestamp send_time = Timestamp::Millis(sent_packet.send_time_ms);
  if (sent_packet.info.included_in_feedback || sent_packet.packet_id != -1) {
    const int64_t unwrapped = seq_num_unwrapper_.Unwrap(static_cast<uint16_t>(sent_packet.packet_id));
    auto it = history_.find(unwrapped);
    if (it != history_.end()) {
      // A finite send time means an earlier write report. The time is still updated, but the bytes
      // are not counted again and the caller gets nothing.
      const bool packet_retransmit = it->second.sent.send_time.IsFinite();
      it->second.sent.send_time = send_time;
      last_send_time_ = std::max(last_send_time_, send_time);
      if (!pending_untracked_size_.IsZero()) {
        if (send_time < last_untracked_send_time_) {
          GOOGCC_LOG(LS_WARNING) << "appending acknowledged data for out of order packet. (Diff: "
                                 << (last_untracked_send_time_ - send_time).ms() << " ms.)";
        }
        it->second.sent.prior_unacked_data += pending_untracked_size_;
        pending_untracked_size_ = DataSize::Zero();
      }
      if (!packet_retransmit) {
        // If a report has already passed this number, no later sweep would take its bytes off, so
        // they must not be added.
        if (it->second.sent.sequence_number > last_ack_seq_num_) in_flight_.AddInFlightPacketBytes(it->second);
        it->second.sent.data_in_flight = GetOutstandingData();
        return it->second.sent;
      }
    }
  } else if (sent_packet.info.included_in_allocation) {
    if (send_time < last_send_time_) {
      GOOGCC_LOG(LS_WARNING) << "ignoring untracked data for out of order packet.";
    }
    // The bytes wait here for the next tracked packet, which takes the whole sum into
    // prior_unacked_data.
    pending_untracked_size_ += DataSize::Bytes(sent_packet.info.packet_size_bytes);
    last_untracked_send_time_ = std::max(last_untracked_send_time_, send_time);
  }
  return std::nullopt;
}

std::optional<TransportPacketsFeedback> TransportFeedbackAdapter::ProcessTransportFeedback(
    const rtcp::TransportFeedback& feedback, Timestamp feedback_receive_time) {
  if (feedback.GetPacketStatusCount() == 0) {
    GOOGCC_LOG(LS_INFO) << "Empty transport feedback packet received.";
    return std::nullopt;
  }

  // Receive times are placed on the local clock: the first report pins its base to the local
  // receive time, and later ones move that offset by the change in base time. Bases of 640 and 704
  // ms, with the first report received at 10000 ms, give offsets of 10000 and 10064.
  if (last_timestamp_.IsFinite()) {
    const TimeDelta delta = TruncatedToMillis(feedback.GetBaseDelta(last_timestamp_));
    // A base time that steps back past the first report restarts the
    // receive-time base at the local receive time.
    if (delta < Timestamp::Zero() - current_offset_) {
      GOOGCC_LOG(LS_WARNING) << "Unexpected feedback timestamp received.";
      current_offset_ = feedback_receive_time;
    } else {
      current_offset_ += delta;
    }
  } else {
    current_offset_ = feedback_receive_time;
  }
  // Saved even when the report yields no result below, since the next delta is measured from it.
  last_timestamp_ = feedback.BaseTime();

  std::vector<PacketResult> packet_result_vector;
  // At most one result per remembered packet, whatever the report claims.
  packet_result_vector.reserve(std::min(feedback.GetPacketStatusCount(), history_.size()));
  size_t failed_lookups = 0;
  size_t ignored = 0;
  feedback.ForAllPackets([&](uint16_t sequence_number, TimeDelta delta_since_base) {
    const int64_t seq_num = seq_num_unwrapper_.Unwrap(sequence_number);
    // The lookup comes before the route test, so a received packet from another route still leaves
    // the history and its bytes leave the total.
    std::optional<PacketFeedback> packet_feedback = RetrievePacketFeedback(seq_num, delta_since_base.IsFinite());
    if (!packet_feedback) {
      ++failed_lookups;
      return;
    }
    if (packet_feedback->network_route != network_route_) {
      ++ignored;
      return;
    }
    PacketResult result;
    result.sent_packet = packet_feedback->sent;
    if (delta_since_base.IsFinite()) result.receive_time = current_offset_ + TruncatedToMillis(delta_since_base);
    result.rtp_info = PacketResult::RtpPacketInfo{packet_feedback->ssrc, packet_feedback->rtp_sequence_number,
                                                  packet_feedback->is_retransmission};
    result.ambiguous_receive_time = packet_feedback->ambiguous;
    packet_result_vector.push_back(result);
  });

  if (failed_lookups > 0) {
    GOOGCC_LOG(LS_WARNING) << "Failed to lookup send time for " << failed_lookups << " packet"
                           << (failed_lookups > 1 ? "s" : "") << ". Packets reordered or send time history too small?";
  }
  if (ignored > 0) {
    GOOGCC_LOG(LS_INFO) << "Ignoring " << ignored << " packets because they were sent on a different route.";
  }
  if (packet_result_vector.empty()) return std::nullopt;

  TransportPacketsFeedback msg;
  msg.feedback_time = feedback_receive_time;
  msg.packet_feedbacks = std::move(packet_result_vector);
  msg.data_in_flight = GetOutstandingData();
  return msg;
}

DataSize TransportFeedbackAdapter::GetOutstandingData() const { return in_flight_.GetOutstandingData(network_route_); }

std::optional<PacketFeedback> TransportFeedbackAdapter::RetrievePacketFeedback(int64_t seq_num, bool received) {
  if (seq_num > last_ack_seq_num_) {
    // Everything up to this number is no longer in flight, received or not.
    const auto end = history_.upper_bound(seq_num);
    // Sweeps the numbers after the old mark up to seq_num: with 9 acknowledged before, a report on
    // 12 takes off 10, 11 and 12. The mark then moves up and never goes back, so no packet is
    // swept twice.
    for (auto it = history_.upper_bound(last_ack_seq_num_); it != end; ++it) {
      in_flight_.RemoveInFlightPacketBytes(it->second);
    }
    last_ack_seq_num_ = seq_num;
  }
  auto it = history_.find(seq_num);
  if (it == history_.end()) {
    GOOGCC_LOG(LS_INFO) << "Failed to lookup send time for packet with " << seq_num
                        << ". Send time history too small or packet was reported as received twice.";
    return std::nullopt;
  }
  if (it->second.sent.send_time.IsInfinite()) return std::nullopt;  // never reported sent

  PacketFeedback packet_feedback = it->second;
  if (received) {
    // A lost packet stays: a later report may still cover it.
    rtp_to_transport_sequence_number_.erase({packet_feedback.ssrc, packet_feedback.rtp_sequence_number});
    history_.erase(it);
  }
  return packet_feedback;
}

}  // namespace webrtc
