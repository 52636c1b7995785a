// Matches transport-wide feedback to the packets the session sent: every
// packet handed to the wire is remembered under its unwrapped transport
// sequence number, stamped when its write is reported, counted in flight
// until a report covers it, and turned into a PacketResult with its receive
// time rebuilt from the report's base time and deltas.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_packet.h"

namespace webrtc {

struct PacketInfo {
  bool included_in_feedback = false;
  bool included_in_allocation = false;
  size_t packet_size_bytes = 0;
};

// What the session reports when a write completes.
struct SentPacketInfo {
  SentPacketInfo() = default;
  SentPacketInfo(int64_t packet_id, int64_t send_time_ms) : packet_id(packet_id), send_time_ms(send_time_ms) {}

  int64_t packet_id = -1;  // the 16-bit transport sequence number, or -1
  int64_t send_time_ms = -1;
  PacketInfo info;
};

struct RouteEndpoint {
  int32_t adapter_type = 0;
  uint16_t adapter_id = 0;
  uint16_t network_id = 0;
  bool relayed = false;
  friend auto operator<=>(const RouteEndpoint&, const RouteEndpoint&) = default;
};

struct NetworkRoute {
  bool connected = false;
  RouteEndpoint local;
  RouteEndpoint remote;
  int32_t last_sent_packet_id = -1;
  int32_t packet_overhead = 0;
  friend auto operator<=>(const NetworkRoute&, const NetworkRoute&) = default;
};

struct PacketFeedback {
  Timestamp creation_time = Timestamp::MinusInfinity();
  SentPacket sent;
  NetworkRoute network_route;
  uint32_t ssrc = 0;
  uint16_t rtp_sequence_number = 0;
  bool is_retransmission = false;
  // Another copy of this RTP packet went out under another transport
  // sequence number, so the receive time may be that copy's.
  bool ambiguous = false;
};

class InFlightBytesTracker {
 public:
  void AddInFlightPacketBytes(const PacketFeedback& packet);
  void RemoveInFlightPacketBytes(const PacketFeedback& packet);
  DataSize GetOutstandingData(const NetworkRoute& network_route) const;

 private:
  std::map<NetworkRoute, DataSize> in_flight_data_;
};

class TransportFeedbackAdapter {
 public:
  struct SsrcAndRtpSequencenumber {
    uint32_t ssrc;
    uint16_t rtp_sequence_number;
    friend auto operator<=>(const SsrcAndRtpSequencenumber&, const SsrcAndRtpSequencenumber&) = default;
  };

  // History entries older than this (against the newest packet) are dropped.
  static constexpr TimeDelta kSendTimeHistoryWindow = TimeDelta::Seconds(60);

  TransportFeedbackAdapter() = default;

  // Called for every packet before it is written.
  void AddPacket(const RtpPacketToSend& packet, const PacedPacketInfo& pacing_info, size_t overhead_bytes,
                 Timestamp creation_time);
  // Called when a write completes; the send record the first time a tracked
  // packet is reported, nothing otherwise.
  std::optional<SentPacket> ProcessSentPacket(const SentPacketInfo& sent_packet);
  std::optional<TransportPacketsFeedback> ProcessTransportFeedback(const rtcp::TransportFeedback& feedback,
                                                                   Timestamp feedback_receive_time);

  DataSize GetOutstandingData() const;

 private:
  // Unwraps the 16-bit transport sequence numbers of sends and feedback
  // alike into one increasing 64-bit space.
  class SequenceUnwrapper {
   public:
    int64_t Unwrap(uint16_t value);

   private:
    std::optional<int64_t> last_unwrapped_;
    uint16_t last_value_ = 0;
  };

  std::optional<PacketFeedback> RetrievePacketFeedback(int64_t seq_num, bool received);

  DataSize pending_untracked_size_ = DataSize::Zero();
  Timestamp last_send_time_ = Timestamp::MinusInfinity();
  Timestamp last_untracked_send_time_ = Timestamp::MinusInfinity();
  SequenceUnwrapper seq_num_unwrapper_;
  int64_t last_ack_seq_num_ = -1;
  InFlightBytesTracker in_flight_;
  NetworkRoute network_route_;
  Timestamp current_offset_ = Timestamp::MinusInfinity();
  Timestamp last_timestamp_ = Timestamp::MinusInfinity();
  std::map<SsrcAndRtpSequencenumber, int64_t> rtp_to_transport_sequence_number_;
  std::map<int64_t, PacketFeedback> history_;
};

}  // namespace webrtc
