// Generic NACK (RFC 4585, RTPFB format 1): lost RTP sequence numbers as
// items of a first lost number and a 16-bit mask of the following ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "googcc/native/feedback/rtcp_packet.h"

namespace webrtc::rtcp {

class Nack : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;

  Nack() = default;

  // Builder: the lost sequence numbers, in sending order.
  void SetPacketIds(const uint16_t* nack_list, size_t length);
  void SetPacketIds(std::vector<uint16_t> nack_list);
  const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }

  // Parses a packet whose header says RTPFB format 1.
  bool Parse(const CommonHeader& packet);

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length, const PacketReadyCallback& callback) const override;

 private:
  static constexpr size_t kNackItemLength = 4;
  struct PackedNack {
    uint16_t first_pid;
    uint16_t bitmask;
  };

  void Pack();
  void Unpack();

  std::vector<PackedNack> packed_;
  std::vector<uint16_t> packet_ids_;
};

}  // namespace webrtc::rtcp
