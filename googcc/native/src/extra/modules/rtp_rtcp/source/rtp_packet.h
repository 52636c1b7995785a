// An RTP packet serialised in place (RFC 3550 fixed header, RFC 8285
// one-byte and two-byte header extensions, padding), and the sending
// metadata the pacer and the feedback adapter read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/extra/modules/rtp_rtcp/source/copy_on_write_buffer.h"
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_header_extension_map.h"

namespace webrtc {

using RtpHeaderExtensionId = uint8_t;

class RtpPacket {
 public:
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr size_t kDefaultPacketSize = 1500;

  struct ExtensionInfo {
    uint8_t id;
    uint8_t length;
    uint16_t offset;
  };

  // `extensions` may be null (no extension registered). The map is copied.
  explicit RtpPacket(const RtpHeaderExtensionMap* extensions = nullptr, size_t capacity = kDefaultPacketSize);
  virtual ~RtpPacket() = default;
  RtpPacket(const RtpPacket&) = default;
  RtpPacket& operator=(const RtpPacket&) = default;

  bool Marker() const { return marker_; }
  uint8_t PayloadType() const { return payload_type_; }
  uint16_t SequenceNumber() const { return sequence_number_; }
  uint32_t Timestamp() const { return timestamp_; }
  uint32_t Ssrc() const { return ssrc_; }
  size_t headers_size() const { return payload_offset_; }
  size_t payload_size() const { return payload_size_; }
  size_t padding_size() const { return padding_size_; }
  size_t size() const { return buffer_.size(); }
  size_t capacity() const { return buffer_.capacity(); }
  const uint8_t* data() const { return buffer_.cdata(); }
  std::span<const uint8_t> payload() const { return {data() + payload_offset_, payload_size_}; }
  const std::vector<ExtensionInfo>& extension_entries() const { return extension_entries_; }
  const RtpHeaderExtensionMap& extension_map() const { return extensions_; }

  void SetMarker(bool marker_bit);
  void SetPayloadType(uint8_t payload_type);
  void SetSequenceNumber(uint16_t seq_no);
  void SetTimestamp(uint32_t timestamp);
  void SetSsrc(uint32_t ssrc);

  uint8_t* WriteAt(size_t offset) { return buffer_.MutableData() + offset; }
  // Sets the payload size (dropping any padding) and returns where to write it.
  uint8_t* SetPayloadSize(size_t size_bytes);
  bool SetPadding(uint8_t padding_bytes);

  // Writable room for the extension's data; empty on failure (logged).
  std::span<uint8_t> AllocateExtension(RTPExtensionType type, size_t length);
  std::span<uint8_t> AllocateRawExtension(int id, size_t length);
  // The data of the element written under `id`, empty when none.
  std::span<const uint8_t> FindExtension(int id) const;

 private:
  static constexpr uint16_t kOneByteExtensionProfileId = 0xBEDE;
  static constexpr uint16_t kTwoByteExtensionProfileId = 0x1000;

  size_t ExtensionsOffset() const { return kFixedHeaderSize + size_t{4} * (data()[0] & 0x0F) + 4; }
  void PromoteToTwoByteHeaderExtension();
  // Writes the length in words, zeroes the alignment and moves the payload offset.
  void FinishExtensionBlock(size_t extensions_offset);
  void WriteBigEndian16(size_t offset, uint16_t value);
  void WriteBigEndian32(size_t offset, uint32_t value);

  bool marker_ = false;
  uint8_t payload_type_ = 0;
  uint8_t padding_size_ = 0;
  uint16_t sequence_number_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  size_t payload_offset_ = kFixedHeaderSize;
  size_t payload_size_ = 0;
  RtpHeaderExtensionMap extensions_;
  std::vector<ExtensionInfo> extension_entries_;
  size_t extensions_size_ = 0;
  CopyOnWriteBuffer buffer_;
};

enum class RtpPacketMediaType : uint64_t {
  kAudio = 0,
  kVideo = 1,
  kRetransmission = 2,
  kForwardErrorCorrection = 3,
  kPadding = 4,
};

class RtpPacketToSend : public RtpPacket {
 public:
  enum class OriginalType : uint8_t { kAudio = 0, kVideo = 1 };

  explicit RtpPacketToSend(const RtpHeaderExtensionMap* extensions = nullptr, size_t capacity = kDefaultPacketSize)
      : RtpPacket(extensions, capacity) {}

  webrtc::Timestamp capture_time() const { return capture_time_; }
  void set_capture_time(webrtc::Timestamp time) { capture_time_ = time; }
  std::optional<RtpPacketMediaType> packet_type() const { return packet_type_; }
  // Remembers the audio or video type the packet had before.
  void set_packet_type(RtpPacketMediaType type);
  std::optional<OriginalType> original_packet_type() const { return original_packet_type_; }
  std::optional<uint32_t> original_ssrc() const { return original_ssrc_; }
  void set_original_ssrc(uint32_t ssrc) { original_ssrc_ = ssrc; }
  std::optional<uint16_t> transport_sequence_number() const { return transport_sequence_number_; }
  void set_transport_sequence_number(uint16_t number) { transport_sequence_number_ = number; }
  const std::shared_ptr<void>& additional_data() const { return additional_data_; }
  void set_additional_data(std::shared_ptr<void> data) { additional_data_ = std::move(data); }
  bool is_first_packet_of_frame() const { return is_first_packet_of_frame_; }
  void set_first_packet_of_frame(bool first) { is_first_packet_of_frame_ = first; }
  bool is_key_frame() const { return is_key_frame_; }
  void set_is_key_frame(bool key) { is_key_frame_ = key; }
  // When false the sender accounts for the packet but does not write it.
  bool transmit() const { return transmit_; }
  void set_transmit(bool transmit) { transmit_ = transmit; }
  std::optional<TimeDelta> time_in_send_queue() const { return time_in_send_queue_; }
  void set_time_in_send_queue(TimeDelta time) { time_in_send_queue_ = time; }

 private:
  webrtc::Timestamp capture_time_ = webrtc::Timestamp::Zero();
  std::optional<RtpPacketMediaType> packet_type_;
  std::optional<OriginalType> original_packet_type_;
  std::optional<uint32_t> original_ssrc_;
  std::optional<uint16_t> transport_sequence_number_;
  std::shared_ptr<void> additional_data_;
  bool is_first_packet_of_frame_ = false;
  bool is_key_frame_ = false;
  bool transmit_ = true;
  std::optional<TimeDelta> time_in_send_queue_;
};

class FieldTrialsView;

// Whether packets a key frame flushes from the pacer are still handed to the
// sender (to be accounted, not written), from "WebRTC-RetransmitFlushedPackets".
struct RetransmitFlushedPacketsSettings {
  static constexpr char kKey[] = "WebRTC-RetransmitFlushedPackets";

  RetransmitFlushedPacketsSettings() = default;
  explicit RetransmitFlushedPacketsSettings(const FieldTrialsView& field_trials);

  bool enabled = false;
  double rtt_multiplier = 2.0;
};

}  // namespace webrtc
