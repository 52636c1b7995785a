// The Data Channel Establishment Protocol (RFC 8832) and the payload
// protocol identifiers data channels put on their SCTP messages (RFC 8831):
// DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK, encoded and decoded, every length
// checked before it is read.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc::datachannel {

// SCTP payload protocol identifiers.
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kMessageOpen = 0x03;
inline constexpr std::uint8_t kMessageAck = 0x02;

// The channel type byte: the high bit is unordered delivery, the low bits
// the reliability the reliability parameter qualifies.
enum class ChannelType : std::uint8_t {
  reliable = 0x00,
  reliable_unordered = 0x80,
  partial_reliable_rexmit = 0x01,
  partial_reliable_rexmit_unordered = 0x81,
  partial_reliable_timed = 0x02,
  partial_reliable_timed_unordered = 0x82,
};

bool known_channel_type(std::uint8_t type);
inline bool unordered(ChannelType t) { return (static_cast<std::uint8_t>(t) & 0x80) != 0; }

// W3C priorities as RFC 8832 §6.4 maps them.
inline constexpr std::uint16_t kPriorityVeryLow = 128;
inline constexpr std::uint16_t kPriorityLow = 256;
inline constexpr std::uint16_t kPriorityMedium = 512;
inline constexpr std::uint16_t kPriorityHigh = 1024;

struct DcepOpen {
  ChannelType channel_type = ChannelType::reliable;
  std::uint16_t priority = kPriorityLow;
  // Retransmissions or milliseconds by the channel type; 0 and ignored for
  // the reliable types.
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  friend bool operator==(const DcepOpen&, const DcepOpen&) = default;
};

struct DcepAck {
  friend bool operator==(const DcepAck&, const DcepAck&) = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Fails for a label or protocol longer than 65,535 bytes.
Result<Bytes> encode_open(const DcepOpen& open);
Bytes encode_ack();

// Refuses (invalid_input, a sentence naming the fault) an empty message, an
// unknown message type, an unknown channel type, and a label or protocol
// running past the end. Bytes after an ACK or after the protocol are
// ignored, as a later revision may add fields.
Result<DcepMessage> decode_dcep(ByteView message);

}  // namespace platform::webrtc::datachannel
