/*
 * Turns channel-establishment messages into bytes and back. Encoding writes a fixed 12-byte OPEN
 * header followed by the label and protocol bytes; decoding reads the same offsets and returns a
 * variant that holds either an OPEN or an ACK. Both directions are plain functions without shared
 * state, and multi-byte integers go most significant byte first.
 */
#include "platform/webrtc/datachannel/dcep.h"

#include <fmt/format.h>

namespace platform::webrtc::datachannel {

namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Does not check bounds: the caller must know that b[at] and b[at + 1] exist, as decode_dcep does
// after its 12-byte test.
std::uint16_t get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint16_t{b[at]} << 8 | b[at + 1]);
}

}  // namespace

bool known_channel_type(std::uint8_t type) {
  switch (type) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82: return true;
    default: return false;
  }
}

Result<Bytes> encode_open(const DcepOpen& open) {
  // The header gives each length 16 bits. A longer string would have its length cut by the casts
  // below, and the receiver would split the text in the wrong place.
  if (open.label.size() > 0xFFFF || open.protocol.size() > 0xFFFF) {
    return fail(ErrorCode::invalid_input, "A data channel's label and protocol are each at most 65,535 bytes.");
  }
  Bytes out;
  out.reserve(12 + open.label.size() + open.protocol.size());
  out.push_back(kMessageOpen);
  out.push_back(static_cast<std::uint8_t>(open.channel_type));
  put16(out, open.priority);
  // Most significant byte first: 0x00000102 goes out as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(open.reliability >> shift));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

Bytes encode_ack() { return Bytes{kMessageAck}; }

Result<DcepMessage> decode_dcep(ByteView m) {
  if (m.empty()) return fail(ErrorCode::invalid_input, "The channel-establishment message is empty.");
  if (m[0] == kMessageAck) return DcepMessage{DcepAck{}};
  if (m[0] != kMessageOpen) {
    return fail(ErrorCode::invalid_input, fmt::format("The channel-establishment message type {} is unknown.", m[0]));
  }
  // An ACK has already returned, so this minimum applies to an OPEN alone. It covers the fixed
  // reads at offsets 1 to 11.
  if (m.size() < 12) {
    return fail(ErrorCode::invalid_input,
                fmt::format("A channel OPEN of {} bytes is shorter than its 12-byte header.", m.size()));
  }
  if (!known_channel_type(m[1])) {
    return fail(ErrorCode::invalid_input, fmt::format("The channel type {:#04x} is unknown.", m[1]));
  }
  DcepOpen open;
  open.channel_type = static_cast<ChannelType>(m[1]);
  open.priority = get16(m, 2);
  open.reliability = std::uint32_t{get16(m, 4)} << 16 | get16(m, 6);
  std::size_t label_len = get16(m, 8);
  std::size_t protocol_len = get16(m, 10);
  // Both lengths are at most 65,535, so the sum cannot wrap. A label of 5 and a protocol of 3 need
  // 20 bytes in all.
  if (12 + label_len + protocol_len > m.size()) {
    return fail(ErrorCode::invalid_input,
                fmt::format("A channel OPEN's label ({} bytes) and protocol ({} bytes) run past its {} bytes.",
                            label_len, protocol_len, m.size()));
  }
  const auto* p = reinterpret_cast<const char*>(m.data()) + 12;
  open.label.assign(p, label_len);
  open.protocol.assign(p + label_len, protocol_len);
  return DcepMessage{std::move(open)};
}

}  // namespace platform::webrtc::datachannel
