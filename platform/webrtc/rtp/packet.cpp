/*
 * Reads, edits and writes RTP packets. Reading checks each length against the bytes left before
 * using it and copies extensions and payload out of the input. Writing computes the total size
 * first and fills a buffer only after its checks pass. The size functions and the writer must
 * agree byte for byte, so a change to the layout of extension elements has to be made in both.
 */
#include "platform/webrtc/rtp/packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace platform::webrtc::rtp {
namespace {

// The low four bits of the two-byte profile are left to the application, so they are masked out
// here but kept in the header.
bool is_two_byte(std::uint16_t profile) { return (profile & 0xFFF0) == kTwoByteProfile; }

// The one-byte form stores the size minus one in four bits, which gives 1 to 16 bytes. Id 0 means
// padding and 15 is reserved.
bool fits_one_byte(std::uint8_t id, std::size_t size) { return id >= 1 && id <= 14 && size >= 1 && size <= 16; }

// These helpers use network byte order and do no bounds check; callers make sure that the bytes
// exist.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
  // Widened before the shift, since a byte promoted to int could be shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Bytes of the extension elements, before the block is padded to 32 bits.
std::size_t elements_size(const Header& h) {
  // Counts one byte of id and length per element in the one-byte form, two in the two-byte form,
  // and none for a block under another profile.
  std::size_t n = 0;
  if (h.extension_profile == kOneByteProfile) {
    for (const auto& e : h.extensions) n += 1 + e.value.size();
  } else if (is_two_byte(h.extension_profile)) {
    for (const auto& e : h.extensions) n += 2 + e.value.size();
  } else {
    for (const auto& e : h.extensions) n += e.value.size();
  }
  return n;
}

// The 4-byte head plus the elements rounded up to whole words: 5 bytes of elements give 4 + 8 =
// 12. A profile other than 0 without elements still takes its head, so an empty block that was
// read is written again.
std::size_t extension_block_size(const Header& h) {
  if (h.extension_profile == 0 && h.extensions.empty()) return 0;
  return 4 + (elements_size(h) + 3) / 4 * 4;
}

// Appends the elements of one block to the header. On an error some may already have been added,
// so the caller has to discard the header, as unmarshal does.
Result<void> parse_elements(Header& h, ByteView block) {
  if (h.extension_profile == kOneByteProfile) {
    for (std::size_t i = 0; i < block.size();) {
      std::uint8_t b = block[i];
      if (b == 0) {  // padding between elements
        ++i;
        continue;
      }
      std::uint8_t id = b >> 4;
      if (id == 15) break;  // RFC 8285 §4.2: stop at the reserved id
      // The stored value is one less than the length, so 0 means one byte.
      std::size_t len = (b & 0x0F) + 1u;
      if (i + 1 + len > block.size())
        return fail(ErrorCode::invalid_input, fmt::format("RTP one-byte extension {} runs {} bytes past its block.", id,
                                                          i + 1 + len - block.size()));
      h.extensions.push_back({id, Bytes(block.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                        block.begin() + static_cast<std::ptrdiff_t>(i + 1 + len))});
      i += 1 + len;
    }
  } else if (is_two_byte(h.extension_profile)) {
    for (std::size_t i = 0; i < block.size();) {
      std::uint8_t id = block[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (i + 2 > block.size())
        return fail(ErrorCode::invalid_input, fmt::format("RTP two-byte extension {} has no length byte.", id));
      // Unlike the one-byte form, this one stores the length itself, so 0 is an empty value.
      std::size_t len = block[i + 1];
      if (i + 2 + len > block.size())
        return fail(ErrorCode::invalid_input, fmt::format("RTP two-byte extension {} runs {} bytes past its block.", id,
                                                          i + 2 + len - block.size()));
      h.extensions.push_back({id, Bytes(block.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                        block.begin() + static_cast<std::ptrdiff_t>(i + 2 + len))});
      i += 2 + len;
    }
  } else {
    // Keeps an unknown block whole under id 0, which the get, set and remove calls refuse, so it
    // can be written back as it was, even when empty.
    h.extensions.push_back({0, Bytes(block.begin(), block.end())});
  }
  return {};
}

}  // namespace

// The first element decides the form: id 5 with 3 bytes takes the one-byte form, while id 20 or an
// empty value takes the two-byte form. Later elements must fit that form, because existing ones
// are not converted.
Result<void> Header::set_extension(std::uint8_t id, ByteView value) {
  if (id == 0) return fail(ErrorCode::invalid_input, "RTP header extension id 0 is reserved for padding.");
  // Only an empty header picks the form: a block read under profile 0 or
  // any other unknown profile is kept whole, never rewritten as elements.
  if (extensions.empty() &&
      (extension_profile == 0 || extension_profile == kOneByteProfile || is_two_byte(extension_profile)))
    extension_profile = fits_one_byte(id, value.size()) ? kOneByteProfile : kTwoByteProfile;
  if (extension_profile == kOneByteProfile) {
    if (!fits_one_byte(id, value.size()))
      return fail(
          ErrorCode::invalid_input,
          fmt::format("RTP header extension {} of {} bytes does not fit the one-byte form (id 1-14, 1-16 bytes) "
                      "this packet already uses.",
                      id, value.size()));
  } else if (is_two_byte(extension_profile)) {
    if (value.size() > 255)
      return fail(
          ErrorCode::invalid_input,
          fmt::format("RTP header extension {} of {} bytes is over the two-byte form's 255.", id, value.size()));
  } else {
    return fail(
        ErrorCode::invalid_input,
        fmt::format("RTP header extension profile {:#06x} is not one-byte or two-byte; cannot set extension {}.",
                    extension_profile, id));
  }
  // An id already present gets the new value in its old place, so the order of elements on the
  // wire does not change.
  for (auto& e : extensions) {
    if (e.id == id) {
      e.value.assign(value.begin(), value.end());
      return {};
    }
  }
  extensions.push_back({id, Bytes(value.begin(), value.end())});
  return {};
}

// The view points into the header's own storage, so it is valid only until that extension is
// changed or removed. If a packet that was read repeats an id, the first value is returned.
std::optional<ByteView> Header::get_extension(std::uint8_t id) const {
  if (id == 0) return std::nullopt;
  for (const auto& e : extensions)
    if (e.id == id) return ByteView(e.value);
  return std::nullopt;
}

bool Header::remove_extension(std::uint8_t id) {
  if (id == 0) return false;
  // Removes all elements with this id, since a packet that was read may repeat it.
  bool removed = std::erase_if(extensions, [id](const Extension& e) { return e.id == id; }) > 0;
  // With the last one gone the header drops its extension block.
  if (removed && extensions.empty()) extension_profile = 0;
  return removed;
}

std::size_t Header::marshal_size() const { return kFixedHeaderSize + 4 * csrcs.size() + extension_block_size(*this); }

std::size_t Packet::marshal_size() const { return header.marshal_size() + payload_view().size() + padding_size; }

// All checks come before the first write, so a refusal leaves the buffer as it was. Returns the
// bytes used, which may be fewer than the buffer holds.
Result<std::size_t> Packet::marshal_to(std::span<std::uint8_t> out) const {
  const Header& h = header;
  if (h.csrcs.size() > kMaxCsrcs)
    return fail(ErrorCode::invalid_input,
                fmt::format("An RTP header carries at most 15 CSRCs, not {}.", h.csrcs.size()));
  if (h.payload_type > 127)
    return fail(ErrorCode::invalid_input, fmt::format("RTP payload type {} is over 127.", h.payload_type));
  // The element bytes before padding; the word count and the zero fill below are both derived from
  // this number.
  std::size_t elements = elements_size(h);
  if (extension_block_size(h) > 0 && (elements + 3) / 4 > 0xFFFF)
    return fail(ErrorCode::invalid_input, "The RTP header extension block is over 65,535 words.");
  std::size_t total = marshal_size();
  if (out.size() < total)
    return fail(ErrorCode::invalid_input,
                fmt::format("An RTP packet of {} bytes does not fit a buffer of {}.", total, out.size()));
  std::uint8_t* p = out.data();
  bool ext = extension_block_size(h) > 0;
  // 0x80 is version 2. The padding bit follows padding_size and not the header's padding flag, so
  // the bit and the count byte cannot disagree.
  p[0] = static_cast<std::uint8_t>(0x80 | (padding_size > 0 ? 0x20 : 0) | (ext ? 0x10 : 0) | h.csrcs.size());
  p[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type);
  write16(p + 2, h.sequence_number);
  write32(p + 4, h.timestamp);
  write32(p + 8, h.ssrc);
  std::size_t at = kFixedHeaderSize;
  for (std::uint32_t c : h.csrcs) {
    write32(p + at, c);
    at += 4;
  }
  if (ext) {
    std::uint16_t profile = h.extension_profile;
    write16(p + at, profile);
    // Counts only the words after the 4-byte head, so a block with no elements writes 0.
    write16(p + at + 2, static_cast<std::uint16_t>((elements + 3) / 4));
    at += 4;
    std::size_t start = at;
    for (const auto& e : h.extensions) {
      if (profile == kOneByteProfile) {
        // Needs a value of 1 to 16 bytes, as set_extension and parse_elements provide: id 3 with 4
        // bytes writes 0x33.
        p[at++] = static_cast<std::uint8_t>((e.id << 4) | (e.value.size() - 1));
      } else if (is_two_byte(profile)) {
        p[at++] = e.id;
        p[at++] = static_cast<std::uint8_t>(e.value.size());
      }
      // An empty value may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!e.value.empty()) std::memcpy(p + at, e.value.data(), e.value.size());
      at += e.value.size();
    }
    // The fill up to the word boundary must be zero, because a reader skips zero bytes between
    // elements as padding.
    std::size_t padded = start + (elements + 3) / 4 * 4;
    std::fill(p + at, p + padded, std::uint8_t{0});
    at = padded;
  }
  ByteView body = payload_view();
  if (!body.empty()) std::memcpy(p + at, body.data(), body.size());
  at += body.size();
  if (padding_size > 0) {
    // Zeros, then the count as the last byte, and the count includes itself: a padding of 4 is
    // written as 0, 0, 0, 4.
    std::fill(p + at, p + at + padding_size - 1, std::uint8_t{0});
    at += padding_size;
    p[at - 1] = padding_size;
  }
  return at;
}

Result<Bytes> Packet::marshal() const {
  // Sized by the same function that marshal_to checks against, so the buffer is filled exactly.
  Bytes out(marshal_size());
  auto n = marshal_to(out);
  if (!n) return std::unexpected(n.error());
  return out;
}

// Goes through the packet from the front, with at marking the first byte not yet read; padding is
// then taken off the end.
Result<Packet> Packet::unmarshal(ByteView wire) {
  if (wire.size() < kFixedHeaderSize)
    return fail(ErrorCode::invalid_input,
                fmt::format("An RTP packet of {} bytes is shorter than the 12-byte header.", wire.size()));
  const std::uint8_t* p = wire.data();
  if ((p[0] >> 6) != 2) return fail(ErrorCode::invalid_input, fmt::format("RTP version {} is not 2.", p[0] >> 6));
  Packet pkt;
  Header& h = pkt.header;
  h.padding = (p[0] & 0x20) != 0;
  bool ext = (p[0] & 0x10) != 0;
  std::size_t cc = p[0] & 0x0F;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7F;
  h.sequence_number = read16(p + 2);
  h.timestamp = read32(p + 4);
  h.ssrc = read32(p + 8);
  std::size_t at = kFixedHeaderSize;
  // The count comes from the packet, up to 15, so it is checked before any CSRC is read.
  if (at + 4 * cc > wire.size())
    return fail(ErrorCode::invalid_input,
                fmt::format("An RTP packet of {} bytes cannot hold its {} CSRCs.", wire.size(), cc));
  for (std::size_t i = 0; i < cc; ++i, at += 4) h.csrcs.push_back(read32(p + at));
  if (ext) {
    if (at + 4 > wire.size())
      return fail(ErrorCode::invalid_input, "An RTP packet ends inside its header extension's head.");
    h.extension_profile = read16(p + at);
    std::size_t words = read16(p + at + 2);
    at += 4;
    if (at + 4 * words > wire.size())
      return fail(
          ErrorCode::invalid_input,
          fmt::format("An RTP header extension of {} words runs past the packet's {} bytes.", words, wire.size()));
    if (auto r = parse_elements(h, wire.subspan(at, 4 * words)); !r) return std::unexpected(r.error());
    // Moves by the announced length and not by what the elements used, so the payload starts in
    // the right place even when parsing stopped early at id 15.
    at += 4 * words;
  }
  std::size_t end = wire.size();
  if (h.padding) {
    // Without this check the next line would take a header byte for the count.
    if (end == at) return fail(ErrorCode::invalid_input, "An RTP packet has the padding bit but no padding.");
    std::size_t count = p[end - 1];
    if (count == 0) return fail(ErrorCode::invalid_input, "An RTP packet's padding count is 0.");
    // A count equal to the body is allowed and leaves an empty payload, which is how a
    // padding-only packet reads. A larger one would put the payload's end before its start.
    if (count > end - at)
      return fail(ErrorCode::invalid_input,
                  fmt::format("An RTP packet's {} padding bytes run past its {}-byte body.", count, end - at));
    pkt.padding_size = static_cast<std::uint8_t>(count);
    end -= count;
  }
  // The payload gets a copy of its own, so the packet does not depend on the input buffer
  // afterwards.
  pkt.payload =
      share(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(end)));
  return pkt;
}

// The range is checked on the wide type, since 256 cut down to one byte would become 0 and mean no
// padding at all.
Result<Packet> padding_only(Header header, std::size_t padding) {
  if (padding < 1 || padding > 255)
    return fail(ErrorCode::invalid_input,
                fmt::format("A padding-only RTP packet carries 1 to 255 padding bytes, not {}.", padding));
  Packet p;
  p.header = std::move(header);
  // Sets the flag to match padding_size, as unmarshal does for a padded packet.
  p.header.padding = true;
  p.padding_size = static_cast<std::uint8_t>(padding);
  return p;
}

}  // namespace platform::webrtc::rtp
