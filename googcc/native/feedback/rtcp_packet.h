// The RTCP common header (RFC 3550) and what every RTCP message shares: the
// header writer, flushing a full buffer, and the sender/media SSRC pair of
// transport-layer feedback (RFC 4585). All multi-byte fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace webrtc::rtcp {

// One parsed 4-byte header and a view of the payload it announces.
class CommonHeader {
 public:
  static constexpr size_t kHeaderSizeBytes = 4;

  // Validates the version, the length against size and the padding; logs a
  // warning and returns false on any mismatch. Reads nothing past size.
  bool Parse(const uint8_t* buffer, size_t size);

  uint8_t type() const { return packet_type_; }
  uint8_t fmt() const { return count_or_format_; }
  uint8_t count() const { return count_or_format_; }
  size_t payload_size_bytes() const { return payload_size_; }
  size_t padding_size() const { return padding_size_; }
  const uint8_t* payload() const { return payload_; }
  size_t packet_size() const { return kHeaderSizeBytes + payload_size_ + padding_size_; }
  // The first byte after this packet (its payload and padding).
  const uint8_t* NextPacket() const { return payload_ + payload_size_ + padding_size_; }

 private:
  uint8_t packet_type_ = 0;
  uint8_t count_or_format_ = 0;
  uint8_t padding_size_ = 0;
  uint32_t payload_size_ = 0;
  const uint8_t* payload_ = nullptr;
};

class RtcpPacket {
 public:
  // Receives each finished run of bytes when a builder flushes.
  using PacketReadyCallback = std::function<void(std::span<const uint8_t>)>;

  virtual ~RtcpPacket() = default;

  // Bytes the message occupies on the wire, padding included.
  virtual size_t BlockLength() const = 0;
  // Writes the message at *index, flushing through callback when it does not
  // fit before max_length; false when it cannot be written.
  virtual bool Create(uint8_t* packet, size_t* index, size_t max_length, const PacketReadyCallback& callback) const = 0;

  // The message as one buffer (empty when there is nothing to write).
  std::vector<uint8_t> Build() const;

  static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length, bool padding, uint8_t* buffer,
                           size_t* index);
  static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length, uint8_t* buffer, size_t* index) {
    CreateHeader(count_or_format, packet_type, length, false, buffer, index);
  }

 protected:
  // The header's length field: 32-bit words minus one.
  size_t HeaderLength() const;
  // Hands the bytes written so far to callback and restarts at 0; false when
  // nothing was written yet (the message cannot fit at all).
  static bool OnBufferFull(uint8_t* packet, size_t* index, const PacketReadyCallback& callback);
};

// Sender and media SSRC at the start of every transport-layer feedback
// payload (packet type 205).
class Rtpfb : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  static constexpr size_t kCommonFeedbackLength = 8;

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint32_t media_ssrc() const { return media_ssrc_; }
  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }

 protected:
  // payload must hold at least kCommonFeedbackLength bytes.
  void ParseCommonFeedback(const uint8_t* payload);
  void CreateCommonFeedback(uint8_t* payload) const;

 private:
  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
};

// Big-endian field access shared by the RTCP readers and writers.
namespace wire {
inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Read24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t Read32(const uint8_t* p) { return (static_cast<uint32_t>(Read16(p)) << 16) | Read16(p + 2); }
inline void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Write24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void Write32(uint8_t* p, uint32_t v) {
  Write16(p, static_cast<uint16_t>(v >> 16));
  Write16(p + 2, static_cast<uint16_t>(v));
}
}  // namespace wire

}  // namespace webrtc::rtcp
