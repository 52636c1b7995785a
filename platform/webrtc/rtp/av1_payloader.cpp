/*
 * Turns one AV1 temporal unit into RTP payloads within a byte limit. The parser first cuts the
 * unit into views of its OBUs; the payloader then copies those to be sent into buffers of their
 * own with the size flag cleared, and packs views of these buffers into payloads. A flush writes
 * the aggregation header and the collected elements, then resets the room for the next payload.
 * Nothing is kept between calls.
 */
#include "platform/webrtc/rtp/av1_payloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace platform::webrtc::rtp {
namespace av1 {

// Seven bits fit in a byte, so 127 takes one byte and 128 takes two; zero still takes one. Packing
// relies on this matching what append_leb128 writes, or payloads would exceed the limit.
std::size_t leb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Writes the low seven bits first, with the top bit set while more follow: 300 becomes AC 02.
void append_leb128(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// The returned views point into the unit, which must outlive them. An empty unit gives an empty
// list, and an error discards the OBUs already found.
Result<std::vector<Obu>> parse_temporal_unit(ByteView unit) {
  std::vector<Obu> out;
  std::size_t at = 0;
  while (at < unit.size()) {
    std::uint8_t h = unit[at];
    if ((h & 0x80) != 0)
      return fail(ErrorCode::invalid_input, fmt::format("The AV1 OBU at byte {} has its forbidden bit set.", at));
    std::size_t header_size = (h & 0x04) != 0 ? 2 : 1;
    if (unit.size() - at < header_size)
      return fail(ErrorCode::invalid_input, fmt::format("The AV1 OBU header at byte {} is cut short.", at));
    Obu obu{.type = static_cast<std::uint8_t>((h >> 3) & 0x0F), .header = unit.subspan(at, header_size)};
    std::size_t body = at + header_size;
    if ((h & 0x02) == 0) {  // no size field: the OBU runs to the end of the unit
      obu.payload = unit.subspan(body);
      at = unit.size();
    } else {
      std::uint64_t size = 0;
      std::size_t i = 0;
      for (;; ++i) {
        // Tested before the byte is read, so the shift below is at most 7 * 7 = 49 bits.
        if (i == 8)
          return fail(ErrorCode::invalid_input, fmt::format("The AV1 OBU size at byte {} runs past 8 bytes.", body));
        if (body + i >= unit.size())
          return fail(ErrorCode::invalid_input, fmt::format("The AV1 OBU size at byte {} is cut short.", body));
        std::uint8_t b = unit[body + i];
        size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
      }
      // The loop ended on a byte inside the unit, so start is at most the unit's size and the
      // subtractions below cannot wrap. Comparing the size with what remains also avoids an
      // overflowing sum.
      std::size_t start = body + i + 1;
      if (size > std::numeric_limits<std::uint32_t>::max() || size > unit.size() - start)
        return fail(ErrorCode::invalid_input,
                    fmt::format("The AV1 OBU at byte {} claims {} bytes; {} remain.", at, size, unit.size() - start));
      obu.payload = unit.subspan(start, static_cast<std::size_t>(size));
      at = start + static_cast<std::size_t>(size);
    }
    out.push_back(obu);
  }
  return out;
}

}  // namespace av1

Result<std::vector<Bytes>> Av1Payloader::payload(std::size_t limit, ByteView frame) {
  // The aggregation header and one byte of an element.
  if (limit < 2)
    return fail(ErrorCode::invalid_input,
                fmt::format("An AV1 payload limit of {} cannot carry an OBU element.", limit));
  auto obus = av1::parse_temporal_unit(frame);
  if (!obus) return std::unexpected(obus.error());

  // The OBUs as sent: the size flag cleared, since the element length or the
  // packet's end bounds each one.
  std::vector<Bytes> units;
  bool sequence_header = false;
  for (const av1::Obu& obu : *obus) {
    if (obu.type == av1::kObuTemporalDelimiter || obu.type == av1::kObuTileList || obu.type == av1::kObuPadding)
      continue;
    sequence_header = sequence_header || obu.type == av1::kObuSequenceHeader;
    Bytes u;
    u.reserve(obu.header.size() + obu.payload.size());
    u.push_back(static_cast<std::uint8_t>(obu.header[0] & ~0x02));
    // Keeps the extension byte when the header has two bytes.
    u.insert(u.end(), obu.header.begin() + 1, obu.header.end());
    u.insert(u.end(), obu.payload.begin(), obu.payload.end());
    units.push_back(std::move(u));
  }

  struct Piece {
    ByteView bytes;
  };
  std::vector<Bytes> out;
  std::vector<Piece> packet;
  // One byte of each payload goes to the aggregation header.
  std::size_t room = limit - 1;
  bool continues = false;  // Z of the next payload
  // Closes the current payload. The argument becomes Y here and, through continues, Z of the next
  // payload, so the two flags stay paired.
  auto flush = [&](bool goes_on) {
    std::size_t count = packet.size();
    std::uint8_t w = count <= 3 ? static_cast<std::uint8_t>(count) : 0;
    Bytes p;
    p.reserve(limit);
    p.push_back(static_cast<std::uint8_t>((continues ? av1::kZ : 0) | (goes_on ? av1::kY : 0) | (w << 4) |
                                          (out.empty() && sequence_header ? av1::kN : 0)));
    for (std::size_t i = 0; i < count; ++i) {
      // With W from 1 to 3 the last element ends where the payload ends; with W = 0 even the last
      // one needs its length.
      if (w == 0 || i + 1 < count) av1::append_leb128(p, packet[i].bytes.size());
      p.insert(p.end(), packet[i].bytes.begin(), packet[i].bytes.end());
    }
    out.push_back(std::move(p));
    packet.clear();
    room = limit - 1;
    continues = goes_on;
  };

  // The elements are views into units, so units must not change until the last flush. With a limit
  // of 5, an OBU of 11 bytes is sent as 4, 4 and 3 bytes.
  for (const Bytes& u : units) {
    std::size_t at = 0;
    while (at < u.size()) {
      std::size_t rest = u.size() - at;
      ByteView bytes(u);
      // Whole, with its length, so more may follow (the last one's length is
      // dropped again when the payload ends with three elements or fewer).
      if (av1::leb128_size(rest) + rest <= room) {
        packet.push_back({bytes.subspan(at, rest)});
        room -= av1::leb128_size(rest) + rest;
        break;
      }
      std::size_t take = 0;
      if (packet.size() < 3) {
        // It can be the last element, without a length.
        take = std::min(rest, room);
      } else {
        // A fourth element or later needs its length too (W = 0).
        for (take = room; take > 0 && av1::leb128_size(take) + take > room;) --take;
      }
      // No room is left beside the elements already there, so the payload is closed and the same
      // bytes are tried again. An empty payload has room for at least one byte, so the loop moves
      // on.
      if (take == 0) {
        flush(false);
        continue;
      }
      packet.push_back({bytes.subspan(at, take)});
      at += take;
      // Y is set only if bytes remain. An OBU that fitted just because its length was left out
      // ends here without it.
      flush(at < u.size());
    }
  }
  if (!packet.empty()) flush(false);
  return out;
}

}  // namespace platform::webrtc::rtp
