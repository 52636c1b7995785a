/*
 * Sorts datagrams by their first byte and checks the framing of STUN messages. parse_stun settles
 * the fixed header first, then walks the attributes to the exact end of the datagram and returns
 * views into it. It checks where the integrity and fingerprint attributes stand, without computing
 * either value.
 */
#include "platform/webrtc/stun.h"

#include <fmt/format.h>

namespace platform::webrtc {
namespace {

constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
constexpr std::uint16_t kAttrMessageIntegritySha256 = 0x001C;
constexpr std::uint16_t kAttrFingerprint = 0x8028;

// Reads big-endian; the caller must have checked that at + 1 is inside the view.
std::uint16_t stun_u16(platform::crypto::ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

DatagramKind classify_datagram(platform::crypto::ByteView datagram) noexcept {
  if (datagram.empty()) return DatagramKind::unknown;
  std::uint8_t b = datagram[0];
  if (b <= 3) return DatagramKind::stun;
  if (b >= 20 && b <= 63) return DatagramKind::dtls;
  if (b >= 128 && b <= 191) return DatagramKind::rtp;
  return DatagramKind::unknown;
}

Result<StunMessage> parse_stun(platform::crypto::ByteView d) {
  // Comes first because the header reads below go up to byte 19 unchecked.
  if (d.size() < 20) return fail(ErrorCode::invalid_input, "The STUN message is shorter than its 20-byte header.");
  if ((d[0] & 0xC0) != 0)
    return fail(ErrorCode::invalid_input, "The STUN message type does not start with two zero bits.");
  std::size_t length = stun_u16(d, 2);
  if (length % 4 != 0) return fail(ErrorCode::invalid_input, "The STUN message length is not a multiple of four.");
  if (length + 20 != d.size()) {
    return fail(
        ErrorCode::invalid_input,
        fmt::format("The STUN message length {} does not match the {} bytes after its header.", length, d.size() - 20));
  }
  std::uint32_t cookie = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  if (cookie != kStunMagicCookie) return fail(ErrorCode::invalid_input, "The STUN message lacks the magic cookie.");

  StunMessage m{};
  m.message_type = stun_u16(d, 0);
  std::copy(d.begin() + 8, d.begin() + 20, m.transaction_id.begin());
  std::size_t at = 20;
  bool integrity_seen = false;
  bool fingerprint_seen = false;
  while (at < d.size()) {
    if (fingerprint_seen) return fail(ErrorCode::invalid_input, "A STUN attribute follows FINGERPRINT.");
    if (d.size() - at < 4) return fail(ErrorCode::invalid_input, "A STUN attribute header is cut short.");
    std::uint16_t type = stun_u16(d, at);
    std::size_t len = stun_u16(d, at + 2);
    // Rounds up to a multiple of four: 5 becomes 8, and 4 stays 4.
    std::size_t padded = (len + 3) & ~std::size_t{3};
    // The check above left at least four bytes, so this subtraction cannot wrap.
    if (padded > d.size() - at - 4) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("The STUN attribute 0x{:04X} claims {} bytes past the end of the message.", type, len));
    }
    // Tested before the flag is set below, so the integrity attribute itself gets through.
    if (integrity_seen && type != kAttrFingerprint) {
      return fail(ErrorCode::invalid_input, "Only FINGERPRINT may follow MESSAGE-INTEGRITY in a STUN message.");
    }
    if (type == kAttrFingerprint) {
      if (len != 4) return fail(ErrorCode::invalid_input, "The STUN FINGERPRINT attribute is not four bytes long.");
      fingerprint_seen = true;
    }
    if (type == kAttrMessageIntegrity || type == kAttrMessageIntegritySha256) integrity_seen = true;
    // The view has the unpadded length and is valid only as long as the caller's datagram.
    m.attributes.push_back(StunAttribute{type, d.subspan(at + 4, len)});
    // Each round moves at least four bytes and never past the end, so the loop finishes exactly at
    // d.size().
    at += 4 + padded;
  }
  return m;
}

}  // namespace platform::webrtc
