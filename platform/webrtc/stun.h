// Strict framing check of STUN messages (RFC 8489) and the first-byte
// demultiplexing of one ICE component's datagrams (RFC 7983).
//
// libnice answers well-formed STUN itself and hands everything else up, so a
// malformed STUN message arrives beside DTLS. `classify_datagram` sends it
// here, where it is refused before the DTLS layer ever sees it.
//
//   switch (classify_datagram(d)) {
//     case DatagramKind::stun: if (!parse_stun(d)) ++dropped; break;
//     case DatagramKind::dtls: session.handle_datagram(d); break;
//     ...
//   }
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc {

enum class DatagramKind { stun, dtls, rtp, unknown };

// By the first byte: 0-3 STUN, 20-63 DTLS, 128-191 RTP/RTCP.
DatagramKind classify_datagram(platform::crypto::ByteView datagram) noexcept;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

struct StunAttribute {
  std::uint16_t type;
  platform::crypto::ByteView value;  // a view into the parsed datagram
};

struct StunMessage {
  std::uint16_t message_type;  // method and class bits as on the wire
  std::array<std::uint8_t, 12> transaction_id;
  std::vector<StunAttribute> attributes;
};

// Checks the header (two zero bits, length a multiple of four that matches
// the datagram, magic cookie) and walks every attribute with its padding;
// MESSAGE-INTEGRITY may be followed only by FINGERPRINT, and FINGERPRINT
// must be last. The views point into `datagram`.
Result<StunMessage> parse_stun(platform::crypto::ByteView datagram);

}  // namespace platform::webrtc
