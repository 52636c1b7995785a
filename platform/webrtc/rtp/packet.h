// One RTP packet (RFC 3550 §5.1) with header extensions in the one-byte or
// two-byte form of RFC 8285, addressed by the id the session negotiated.
//
//   Packet p;
//   p.header = {.payload_type = 111, .sequence_number = seq.next_sequence_number(), .ssrc = ssrc};
//   if (auto r = p.header.set_extension(twcc_id, placeholder); !r) return r.error();
//   p.payload = share(std::move(opus_frame));
//   Bytes wire = p.marshal().value();
//   auto back = Packet::unmarshal(wire);          // refuses truncated or inconsistent input
//
// The payload is held as shared bytes so a packet kept for retransmission
// costs a reference, not a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc::rtp {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;
// RFC 8285 §4.3: 0x100 followed by four "appbits"; we write them as zero.
inline constexpr std::uint16_t kTwoByteProfile = 0x1000;
inline constexpr std::size_t kMaxCsrcs = 15;

struct Extension {
  std::uint8_t id = 0;  // 0 only for the opaque block of an unknown profile
  Bytes value;
  friend bool operator==(const Extension&, const Extension&) = default;
};

struct Header {
  bool padding = false;  // as read; marshal sets it from the packet's padding size
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs{};
  // 0 while no extension is set; kOneByteProfile, kTwoByteProfile (any
  // appbits when read) or, when read, any other profile (0 included),
  // whose block is kept whole as one extension of id 0 and refuses
  // set_extension.
  std::uint16_t extension_profile = 0;
  std::vector<Extension> extensions{};

  // Adds or replaces extension `id`. The first extension picks the form:
  // one-byte when id 1..14 and 1..16 bytes fit it, two-byte otherwise. A
  // later one that does not fit the form already chosen is refused (the
  // form is not changed under the caller, whose sizes were measured with it).
  Result<void> set_extension(std::uint8_t id, ByteView value);
  std::optional<ByteView> get_extension(std::uint8_t id) const;
  // False when it was not there; removing the last drops the block.
  bool remove_extension(std::uint8_t id);

  std::size_t marshal_size() const;
  friend bool operator==(const Header&, const Header&) = default;
};

inline std::shared_ptr<const Bytes> share(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

struct Packet {
  Header header;
  std::shared_ptr<const Bytes> payload{};  // null reads as empty
  // Padding bytes after the payload (RFC 3550 §5.1), the last of them
  // holding the count; 0 for none.
  std::uint8_t padding_size = 0;

  ByteView payload_view() const { return payload ? ByteView(*payload) : ByteView(); }

  std::size_t marshal_size() const;
  // Writes into `out` (at least marshal_size() bytes) and returns the count.
  Result<std::size_t> marshal_to(std::span<std::uint8_t> out) const;
  Result<Bytes> marshal() const;
  static Result<Packet> unmarshal(ByteView wire);

  friend bool operator==(const Packet& a, const Packet& b) {
    return a.header == b.header && a.padding_size == b.padding_size &&
           std::ranges::equal(a.payload_view(), b.payload_view());
  }
};

// A packet carrying nothing but `padding` padding bytes (1..255), as a
// bandwidth probe sends them: no payload, the P bit set, the last byte the count.
Result<Packet> padding_only(Header header, std::size_t padding);

}  // namespace platform::webrtc::rtp
