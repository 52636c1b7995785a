// The transport-wide congestion-control feedback message (RTPFB format 15):
// which transport sequence numbers arrived and when, relative to a 24-bit
// reference time in 64 ms units, with per-packet deltas in 250 us units.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "googcc/native/feedback/rtcp_packet.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc::rtcp {

class TransportFeedback : public Rtpfb {
 public:
  struct ReceivedPacket {
    uint16_t sequence_number;
    int16_t delta_ticks;  // 250 us units since the previous received packet
    TimeDelta delta() const { return kDeltaTick * delta_ticks; }
  };

  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr TimeDelta kDeltaTick = TimeDelta::Micros(250);
  static constexpr TimeDelta kBaseTimeTick = TimeDelta::Millis(64);
  // The 24-bit reference time wraps after 2^24 ticks of 64 ms.
  static constexpr TimeDelta kTimeWrapPeriod = kBaseTimeTick * (int64_t{1} << 24);
  // Common part and fixed fields, before the first status chunk.
  static constexpr size_t kMinPayloadSizeBytes = 8 + 8 + 2;
  static constexpr size_t kMaxSizeBytes = (size_t{1} << 16) * 4;

  TransportFeedback() = default;

  // Builder: the reference time and the first sequence number the message
  // covers; call before AddReceivedPacket.
  void SetBase(uint16_t base_sequence, Timestamp ref_timestamp);
  void SetFeedbackSequenceNumber(uint8_t feedback_sequence) { feedback_seq_ = feedback_sequence; }
  // Adds a received packet, marking the numbers skipped since the previous
  // one as not received. False (nothing added) when its delta does not fit
  // 16 bits of 250 us or the message would grow past its limits.
  bool AddReceivedPacket(uint16_t sequence_number, Timestamp timestamp);

  // Parses a packet whose header says RTPFB format 15. False, with no packet
  // list left behind, when a length or a symbol does not hold.
  bool Parse(const CommonHeader& packet);

  uint16_t GetBaseSequence() const { return base_seq_no_; }
  size_t GetPacketStatusCount() const { return num_seq_no_; }
  uint8_t GetFeedbackSequenceNumber() const { return feedback_seq_; }
  int32_t GetBaseTimeTicks() const { return base_time_ticks_; }
  bool IncludeTimestamps() const { return include_timestamps_; }
  const std::vector<ReceivedPacket>& GetReceivedPackets() const { return received_packets_; }

  // The reference time, one wrap period above zero so that a step back from
  // the first report stays positive.
  Timestamp BaseTime() const;
  // This report's base time minus previous, taken across the 24-bit wrap as
  // the step of smallest magnitude.
  TimeDelta GetBaseDelta(Timestamp prev_timestamp) const;
  // Calls handler for every covered sequence number in order, with the time
  // since BaseTime() for a received packet and plus infinity for a lost one.
  void ForAllPackets(const std::function<void(uint16_t, TimeDelta)>& handler) const;

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length, const PacketReadyCallback& callback) const override;

 private:
  // The chunk being filled (builder) or the last chunk read (parser), kept as
  // its symbols: 0 not received, 1 one-byte delta, 2 two-byte delta.
  class LastChunk {
   public:
    static constexpr size_t kMaxRunLengthCapacity = 0x1FFF;
    static constexpr size_t kMaxOneBitCapacity = 14;
    static constexpr size_t kMaxTwoBitCapacity = 7;

    bool Empty() const { return size_ == 0; }
    void Clear();
    bool CanAdd(uint8_t delta_size) const;
    void Add(uint8_t delta_size);
    // Encodes the front of a full chunk and keeps what did not fit.
    uint16_t Emit();
    // Encodes whatever is held, for the end of the message.
    uint16_t EncodeLast() const;
    // Reads one chunk, taking at most max_size symbols from it.
    void Decode(uint16_t chunk, size_t max_size);
    void AppendTo(std::vector<uint8_t>* deltas) const;

   private:
    uint16_t EncodeOneBit() const;
    uint16_t EncodeTwoBit(size_t size) const;
    uint16_t EncodeRunLength() const;

    std::array<uint8_t, kMaxOneBitCapacity> delta_sizes_{};
    size_t size_ = 0;
    bool all_same_ = true;
    bool has_large_delta_ = false;
  };

  void Clear();
  bool AddDeltaSize(uint8_t delta_size);

  uint16_t base_seq_no_ = 0;
  uint16_t num_seq_no_ = 0;
  int32_t base_time_ticks_ = 0;
  uint8_t feedback_seq_ = 0;
  bool include_timestamps_ = true;
  Timestamp last_timestamp_ = Timestamp::Zero();
  std::vector<ReceivedPacket> received_packets_;
  std::vector<uint16_t> encoded_chunks_;
  LastChunk last_chunk_;
  size_t size_bytes_ = 20;  // an empty message: header, common part, fixed fields
};

}  // namespace webrtc::rtcp
