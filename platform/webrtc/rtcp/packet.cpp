/*
 * Translates RTCP datagrams into typed packets and back. On the way in, a compound is cut by each
 * packet's length field, header and padding are checked and stripped, and the packet type picks a
 * function that walks the body with a cursor, testing the room left before it reads. On the way
 * out, each body is written behind four reserved bytes, which are filled in once its count and
 * size are known. Failures leave nothing partial: one bad packet fails its entire compound, and a
 * refused append cuts the output back to where it began.
 */
#include "platform/webrtc/rtcp/packet.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform::webrtc::rtcp {
namespace {

constexpr std::size_t kHeaderSize = 4;
// The count shares the header's first byte with the version and the padding bit, which leaves it 5
// bits.
constexpr std::size_t kMaxCount = 31;

// Reading and writing failures both carry invalid_input; only the message tells them apart.
std::unexpected<Error> bad(std::string message) { return fail(ErrorCode::invalid_input, std::move(message)); }

// Reads big-endian fields from a bounded view; every caller checks room first.
struct Reader {
  // A view, not a copy: the bytes must outlive the reader.
  ByteView in;
  std::size_t at = 0;
  // Unsigned, so it is right only while the position never passes the end. An unchecked read would
  // make it wrap to a huge number and let later room checks pass.
  std::size_t left() const { return in.size() - at; }
  std::uint8_t u8() { return in[at++]; }
  std::uint16_t u16() {
    auto v = static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
    at += 2;
    return v;
  }
  std::uint32_t u24() {
    std::uint32_t v = (std::uint32_t{in[at]} << 16) | (std::uint32_t{in[at + 1]} << 8) | in[at + 2];
    at += 3;
    return v;
  }
  std::uint32_t u32() {
    // Each byte is widened before its shift; a plain byte promotes to signed int, where a top byte
    // of 0x80 or more would not fit after moving 24 bits.
    std::uint32_t v = (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) |
                      (std::uint32_t{in[at + 2]} << 8) | in[at + 3];
    at += 4;
    return v;
  }
  // Copies what is left and moves to the end, so nothing remains to be read afterwards.
  Bytes rest() {
    Bytes b(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
    at = in.size();
    return b;
  }
};

// Keeps the low 8 bits and drops the rest. The wider writers rely on this and pass their value on
// without masking it.
void put8(Bytes& o, std::uint32_t v) { o.push_back(static_cast<std::uint8_t>(v)); }
void put16(Bytes& o, std::uint32_t v) {
  put8(o, v >> 8);
  put8(o, v);
}
void put24(Bytes& o, std::uint32_t v) {
  put8(o, v >> 16);
  put16(o, v);
}
void put32(Bytes& o, std::uint32_t v) {
  put16(o, v >> 16);
  put16(o, v);
}

// Extends the sign of a 24-bit two's complement value: 0xFFFFFF becomes 16777215 - 16777216 = -1,
// and 0x800000 becomes -8388608. The input must have its top 8 bits clear, as u24 leaves them.
std::int32_t sign24(std::uint32_t v) {
  return (v & 0x800000) ? static_cast<std::int32_t>(v) - 0x1000000 : static_cast<std::int32_t>(v);
}

// Takes 24 bytes per announced block and leaves the reader just past them, so that the caller can
// keep the remainder as the profile extension. The room for all blocks is checked once up front,
// which is why the loop has no checks of its own.
Result<std::vector<ReportBlock>> read_reports(Reader& r, std::size_t count, const char* what) {
  if (r.left() < 24 * count)
    return bad(fmt::format("An RTCP {} announces {} report blocks but holds room for {}.", what, count, r.left() / 24));
  std::vector<ReportBlock> out(count);
  for (auto& b : out) {
    b.ssrc = r.u32();
    b.fraction_lost = r.u8();
    b.cumulative_lost = sign24(r.u24());
    b.extended_highest_sequence = r.u32();
    b.jitter = r.u32();
    b.last_sender_report = r.u32();
    b.delay_since_last_sender_report = r.u32();
  }
  return out;
}

Result<Packet> read_sender_report(std::uint8_t count, ByteView body) {
  Reader r{body};
  if (r.left() < 24)
    return bad(fmt::format("An RTCP sender report of {} bytes is shorter than its 24-byte sender info.", body.size()));
  SenderReport sr;
  sr.ssrc = r.u32();
  sr.ntp_time = (std::uint64_t{r.u32()} << 32);
  // A statement of its own, because the order in which the operands of | are evaluated is not
  // fixed: with both reads in one expression the two halves could swap.
  sr.ntp_time |= r.u32();
  sr.rtp_time = r.u32();
  sr.packet_count = r.u32();
  sr.octet_count = r.u32();
  auto reports = read_reports(r, count, "sender report");
  if (!reports) return std::unexpected(reports.error());
  sr.reports = std::move(*reports);
  // Whatever follows the announced blocks is not an error; it is kept and written back behind the
  // blocks.
  sr.profile_extension = r.rest();
  return sr;
}

Result<Packet> read_receiver_report(std::uint8_t count, ByteView body) {
  Reader r{body};
  if (r.left() < 4) return bad("An RTCP receiver report has no SSRC.");
  ReceiverReport rr;
  rr.ssrc = r.u32();
  auto reports = read_reports(r, count, "receiver report");
  if (!reports) return std::unexpected(reports.error());
  rr.reports = std::move(*reports);
  rr.profile_extension = r.rest();
  return rr;
}

Result<Packet> read_source_description(std::uint8_t count, ByteView body) {
  Reader r{body};
  SourceDescription sd;
  // A count of 0 runs no round and gives a description without chunks.
  for (std::size_t c = 0; c < count; ++c) {
    if (r.left() < 4)
      return bad(fmt::format("An RTCP source description ends before its chunk {} of {}.", c + 1, count));
    SdesChunk chunk{.ssrc = r.u32()};
    for (;;) {
      if (r.left() < 1) return bad("An RTCP source description chunk has no end item.");
      std::uint8_t item = r.u8();
      if (item == 0) break;
      if (r.left() < 1) return bad("An RTCP source description item has no length.");
      std::size_t len = r.u8();
      if (r.left() < len)
        return bad(fmt::format("An RTCP source description item of {} bytes runs past its packet.", len));
      // The text is taken from the body at the reader's position, which works because the reader
      // views that same body from its start. The position is then moved by hand.
      chunk.items.push_back({item, std::string(reinterpret_cast<const char*>(body.data() + r.at), len)});
      r.at += len;
    }
    // The end item is followed by zeros up to the next word.
    std::size_t pad = (4 - r.at % 4) % 4;
    if (r.left() < pad) return bad("An RTCP source description chunk is not padded to a word.");
    r.at += pad;
    sd.chunks.push_back(std::move(chunk));
  }
  return sd;
}

Result<Packet> read_goodbye(std::uint8_t count, ByteView body) {
  Reader r{body};
  if (r.left() < 4 * std::size_t{count})
    return bad(fmt::format("An RTCP goodbye announces {} sources but holds room for {}.", count, r.left() / 4));
  Goodbye bye;
  for (std::size_t i = 0; i < count; ++i) bye.sources.push_back(r.u32());
  // The reason is optional: a body that ends with its sources leaves it empty. Bytes after the
  // reason are ignored, since they pad it to a word.
  if (r.left() > 0) {
    std::size_t len = r.u8();
    if (r.left() < len) return bad(fmt::format("An RTCP goodbye's reason of {} bytes runs past its packet.", len));
    bye.reason.assign(reinterpret_cast<const char*>(body.data() + r.at), len);
  }
  return bye;
}

// Expects the reader just past the two SSRCs, which the caller has already taken; the body serves
// only for its size in messages. The status chunks are expanded to one status per packet first,
// since only these tell how many deltas follow and how wide each is.
Result<Packet> read_transport_feedback(Reader& r, std::uint32_t sender, std::uint32_t media, ByteView body) {
  TransportFeedback fb{.sender_ssrc = sender, .media_ssrc = media};
  if (r.left() < 8) return bad("An RTCP transport-wide feedback has no room for its base sequence and reference time.");
  fb.base_sequence = r.u16();
  std::size_t status_count = r.u16();
  fb.reference_time = sign24(r.u24());
  fb.feedback_count = r.u8();
  // Each chunk covers at least 7 packets, so a count the packet could
  // not describe is refused before anything is reserved for it.
  if (status_count > (r.left() / 2) * 8191)
    return bad(fmt::format("An RTCP transport-wide feedback announces {} packets, past what its {} bytes can hold.",
                           status_count, body.size()));
  fb.statuses.reserve(status_count);
  while (fb.statuses.size() < status_count) {
    if (r.left() < 2)
      return bad(fmt::format("An RTCP transport-wide feedback ends after {} of its {} packet statuses.",
                             fb.statuses.size(), status_count));
    std::uint16_t chunk = r.u16();
    // The last chunk may describe more packets than are left, so each branch stops at this number.
    // With 20 statuses in one-bit chunks, the first gives 14 and the second 6, and its other 8
    // bits are ignored.
    std::size_t want = status_count - fb.statuses.size();
    auto push = [&](unsigned symbol) -> Result<void> {
      // Reachable from run-length and two-bit chunks; a one-bit symbol can only be 0 or 1.
      if (symbol == 3) return bad("An RTCP transport-wide feedback uses the reserved status symbol 3.");
      fb.statuses.push_back(static_cast<PacketStatus>(symbol));
      return {};
    };
    if ((chunk & 0x8000) == 0) {  // run length
      // For 0x2005 the symbol is 1 and the run 5: five packets with a small delta.
      unsigned symbol = (chunk >> 13) & 3;
      std::size_t run = chunk & 0x1FFF;
      // An empty run would add no status. With it refused, each round of the outer loop adds at
      // least one.
      if (run == 0) return bad("An RTCP transport-wide feedback has a run-length chunk of 0 packets.");
      for (std::size_t i = 0; i < std::min(run, want); ++i)
        if (auto p = push(symbol); !p) return std::unexpected(p.error());
    } else if ((chunk & 0x4000) == 0) {  // 14 one-bit symbols
      // The highest symbol bit is the earliest packet: 0xA000 has bit 13 set, so the first packet
      // has a small delta and the next 13 were not received.
      for (std::size_t i = 0; i < std::min<std::size_t>(14, want); ++i)
        if (auto p = push((chunk >> (13 - i)) & 1); !p) return std::unexpected(p.error());
    } else {  // 7 two-bit symbols
      // Again the earliest packet comes first, in bits 13 and 12: 0xD800 reads as 1, 2, 0, 0, 0,
      // 0, 0.
      for (std::size_t i = 0; i < std::min<std::size_t>(7, want); ++i)
        if (auto p = push((chunk >> (12 - 2 * i)) & 3); !p) return std::unexpected(p.error());
    }
  }
  // The deltas start right after the last chunk read, in packet order. Packets not received have
  // none, so the deltas can be fewer than the statuses.
  for (PacketStatus s : fb.statuses) {
    if (s == PacketStatus::small_delta) {
      if (r.left() < 1) return bad("An RTCP transport-wide feedback ends inside its receive deltas.");
      fb.deltas.push_back(r.u8());
    } else if (s == PacketStatus::large_delta) {
      if (r.left() < 2) return bad("An RTCP transport-wide feedback ends inside its receive deltas.");
      // The cast restores the sign: 0xFFFF is a delta of -1.
      fb.deltas.push_back(static_cast<std::int16_t>(r.u16()));
    }
  }
  return fb;  // what is left is padding to the word
}

Result<Packet> read_feedback(std::uint8_t count, std::uint8_t type, ByteView body) {
  Reader r{body};
  // A known type is not enough, as the count field holds a format here. Other formats are kept
  // whole, with their SSRCs still in the body, and so are not held to the 8 bytes required below.
  bool known =
      (type == kTransportFeedbackType && (count == 1 || count == 15)) || (type == kPayloadFeedbackType && count == 1);
  if (!known) return UnknownPacket{count, type, Bytes(body.begin(), body.end())};
  if (r.left() < 8)
    return bad(fmt::format("An RTCP feedback packet of {} bytes has no room for its two SSRCs.", body.size()));
  std::uint32_t sender = r.u32();
  std::uint32_t media = r.u32();
  if (type == kPayloadFeedbackType)  // PLI has no FCI; anything after is ignored
    return PictureLossIndication{sender, media};
  if (count == 1) {
    if (r.left() < 4) return bad("An RTCP generic NACK names no packet.");
    Nack nack{.sender_ssrc = sender, .media_ssrc = media};
    // Takes whole pairs only; fewer than 4 bytes at the end are passed over.
    while (r.left() >= 4) {
      std::uint16_t id = r.u16();
      nack.pairs.push_back({id, r.u16()});
    }
    return nack;
  }
  return read_transport_feedback(r, sender, media, body);
}

Result<Packet> read_body(std::uint8_t count, std::uint8_t type, ByteView body) {
  switch (type) {
    case kSenderReportType: return read_sender_report(count, body);
    case kReceiverReportType: return read_receiver_report(count, body);
    case kSourceDescriptionType: return read_source_description(count, body);
    case kGoodbyeType: return read_goodbye(count, body);
    case kTransportFeedbackType:
    case kPayloadFeedbackType: return read_feedback(count, type, body);
    // The copy owns its bytes, so the packet can outlive the datagram it came from.
    default: return UnknownPacket{count, type, Bytes(body.begin(), body.end())};
  }
}

Result<void> check_count(std::size_t n, const char* what) {
  if (n > kMaxCount) return bad(fmt::format("An RTCP packet carries at most 31 {}, not {}.", what, n));
  return {};
}

void write_reports(Bytes& o, const std::vector<ReportBlock>& reports) {
  for (const auto& b : reports) {
    put32(o, b.ssrc);
    put8(o, b.fraction_lost);
    // The mask keeps the low 24 bits of the two's complement form: -1 goes out as 0xFFFFFF, which
    // sign24 turns back into -1.
    put24(o, static_cast<std::uint32_t>(b.cumulative_lost) & 0xFFFFFF);
    put32(o, b.extended_highest_sequence);
    put32(o, b.jitter);
    put32(o, b.last_sender_report);
    put32(o, b.delay_since_last_sender_report);
  }
}

// Checks everything first and writes after that: fixed fields, status chunks, then deltas. The
// reader has no other guide to the deltas than the statuses, so the two lists must agree exactly.
Result<void> write_feedback(Bytes& o, const TransportFeedback& fb) {
  if (fb.statuses.size() > 0xFFFF)
    return bad(
        fmt::format("An RTCP transport-wide feedback covers at most 65,535 packets, not {}.", fb.statuses.size()));
  if (fb.reference_time < -0x800000 || fb.reference_time > 0x7FFFFF)
    return bad(
        fmt::format("An RTCP transport-wide feedback's reference time {} is past 24 signed bits.", fb.reference_time));
  std::size_t received = 0;
  for (std::size_t i = 0; i < fb.statuses.size(); ++i) {
    PacketStatus s = fb.statuses[i];
    if (s == PacketStatus::not_received) continue;
    // Stops before reading past the deltas. It is no success: the count below then exceeds the
    // number of deltas and the packet is refused.
    if (received >= fb.deltas.size()) break;
    if (s == PacketStatus::small_delta && (fb.deltas[received] < 0 || fb.deltas[received] > 255))
      return bad(fmt::format("The receive delta {} of packet {} does not fit a small delta.", fb.deltas[received], i));
    if (static_cast<std::uint8_t>(s) > 2) return bad("An RTCP transport-wide feedback status must be 0, 1 or 2.");
    ++received;
  }
  std::size_t want = static_cast<std::size_t>(
      std::ranges::count_if(fb.statuses, [](PacketStatus s) { return s != PacketStatus::not_received; }));
  if (want != fb.deltas.size())
    return bad(
        fmt::format("An RTCP transport-wide feedback has {} received packets but {} deltas.", want, fb.deltas.size()));
  put32(o, fb.sender_ssrc);
  put32(o, fb.media_ssrc);
  put16(o, fb.base_sequence);
  put16(o, static_cast<std::uint32_t>(fb.statuses.size()));
  put24(o, static_cast<std::uint32_t>(fb.reference_time) & 0xFFFFFF);
  put8(o, fb.feedback_count);
  const auto& st = fb.statuses;
  for (std::size_t i = 0; i < st.size();) {
    std::size_t run = 1;
    while (i + run < st.size() && st[i + run] == st[i] && run < 0x1FFF) ++run;
    // A run of 7 or more covers at least as much as a two-bit chunk would, and a shorter one is
    // taken when it finishes the list in a single chunk.
    if (run >= 7 || i + run == st.size()) {
      put16(o, (static_cast<std::uint32_t>(st[i]) << 13) | run);
      i += run;
      continue;
    }
    std::size_t n = std::min<std::size_t>(14, st.size() - i);
    // One-bit symbols cannot express a large delta, so a single one among the next 14 statuses
    // calls for two-bit symbols.
    bool one_bit =
        std::all_of(st.begin() + static_cast<std::ptrdiff_t>(i), st.begin() + static_cast<std::ptrdiff_t>(i + n),
                    [](PacketStatus s) { return s != PacketStatus::large_delta; });
    std::uint32_t chunk = 0x8000;
    if (one_bit && n == 14) {
      for (std::size_t k = 0; k < 14; ++k) chunk |= static_cast<std::uint32_t>(st[i + k]) << (13 - k);
      i += 14;
    } else {
      // Also taken when fewer than 14 statuses are left. Three last ones of 0, 1, 0 give 0xC000 |
      // 1 << 10 = 0xC400; the unused symbols stay 0, and the reader skips them by the status
      // count.
      chunk |= 0x4000;
      n = std::min<std::size_t>(7, st.size() - i);
      for (std::size_t k = 0; k < n; ++k) chunk |= static_cast<std::uint32_t>(st[i + k]) << (12 - 2 * k);
      i += n;
    }
    put16(o, chunk);
  }
  std::size_t d = 0;
  // Walks the statuses again to choose each delta's width. The index stays in range because the
  // number of received packets was found equal to the number of deltas.
  for (PacketStatus s : st) {
    if (s == PacketStatus::small_delta)
      put8(o, static_cast<std::uint32_t>(fb.deltas[d++]));
    else if (s == PacketStatus::large_delta)
      put16(o, static_cast<std::uint16_t>(fb.deltas[d++]));
  }
  return {};
}

// Writes the body of `p` after a header placeholder and returns its count/format and type.
Result<std::pair<std::uint8_t, std::uint8_t>> write_body(Bytes& o, const Packet& packet) {
  // Picks the branch by the packet's type at compile time. A branch may fail with part of its body
  // already written; the caller removes it.
  return std::visit(
      [&o](const auto& p) -> Result<std::pair<std::uint8_t, std::uint8_t>> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          if (auto c = check_count(p.reports.size(), "report blocks"); !c) return std::unexpected(c.error());
          put32(o, p.ssrc);
          put32(o, static_cast<std::uint32_t>(p.ntp_time >> 32));
          put32(o, static_cast<std::uint32_t>(p.ntp_time));
          put32(o, p.rtp_time);
          put32(o, p.packet_count);
          put32(o, p.octet_count);
          write_reports(o, p.reports);
          o.insert(o.end(), p.profile_extension.begin(), p.profile_extension.end());
          return std::pair{static_cast<std::uint8_t>(p.reports.size()), kSenderReportType};
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          if (auto c = check_count(p.reports.size(), "report blocks"); !c) return std::unexpected(c.error());
          put32(o, p.ssrc);
          write_reports(o, p.reports);
          o.insert(o.end(), p.profile_extension.begin(), p.profile_extension.end());
          return std::pair{static_cast<std::uint8_t>(p.reports.size()), kReceiverReportType};
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          if (auto c = check_count(p.chunks.size(), "chunks"); !c) return std::unexpected(c.error());
          // Chunks are aligned from here and not from the start of the output, which may already
          // hold other packets.
          std::size_t start = o.size();
          for (const auto& chunk : p.chunks) {
            put32(o, chunk.ssrc);
            for (const auto& item : chunk.items) {
              if (item.type == 0) return bad("An RTCP source description item of type 0 would end its chunk.");
              if (item.text.size() > 255)
                return bad(fmt::format("An RTCP source description item of {} bytes is over 255.", item.text.size()));
              put8(o, item.type);
              put8(o, static_cast<std::uint32_t>(item.text.size()));
              o.insert(o.end(), item.text.begin(), item.text.end());
            }
            // The end item is written even for a chunk without items, so such a chunk takes its
            // SSRC and 4 zero bytes.
            put8(o, 0);
            while ((o.size() - start) % 4 != 0) put8(o, 0);
          }
          return std::pair{static_cast<std::uint8_t>(p.chunks.size()), kSourceDescriptionType};
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          if (auto c = check_count(p.sources.size(), "sources"); !c) return std::unexpected(c.error());
          if (p.reason.size() > 255)
            return bad(fmt::format("An RTCP goodbye's reason of {} bytes is over 255.", p.reason.size()));
          for (std::uint32_t s : p.sources) put32(o, s);
          // An empty reason is left out altogether, length byte included, and reads back as empty
          // too.
          if (!p.reason.empty()) {
            put8(o, static_cast<std::uint32_t>(p.reason.size()));
            o.insert(o.end(), p.reason.begin(), p.reason.end());
          }
          return std::pair{static_cast<std::uint8_t>(p.sources.size()), kGoodbyeType};
        } else if constexpr (std::is_same_v<T, Nack>) {
          if (p.pairs.empty()) return bad("An RTCP generic NACK must name at least one packet.");
          put32(o, p.sender_ssrc);
          put32(o, p.media_ssrc);
          for (const auto& pair : p.pairs) {
            put16(o, pair.packet_id);
            put16(o, pair.lost_bitmask);
          }
          return std::pair{std::uint8_t{1}, kTransportFeedbackType};
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          put32(o, p.sender_ssrc);
          put32(o, p.media_ssrc);
          return std::pair{std::uint8_t{1}, kPayloadFeedbackType};
        } else if constexpr (std::is_same_v<T, TransportFeedback>) {
          if (auto w = write_feedback(o, p); !w) return std::unexpected(w.error());
          return std::pair{std::uint8_t{15}, kTransportFeedbackType};
        } else {
          // The only count that comes straight from the caller's packet; a larger one would run
          // into the header's padding and version bits.
          if (p.count > 31) return bad(fmt::format("An RTCP count or format field is 5 bits, not {}.", p.count));
          o.insert(o.end(), p.body.begin(), p.body.end());
          return std::pair{p.count, p.type};
        }
      },
      packet);
}

}  // namespace

// Each pair names its own packet and up to 16 after it. The cast wraps the sum: id 65535 with mask
// 0b101 gives 65535, 0 and 2. Overlapping pairs yield duplicates.
std::vector<std::uint16_t> Nack::lost_sequence_numbers() const {
  std::vector<std::uint16_t> out;
  for (const auto& pair : pairs) {
    out.push_back(pair.packet_id);
    for (unsigned i = 0; i < 16; ++i)
      if (pair.lost_bitmask & (1u << i)) out.push_back(static_cast<std::uint16_t>(pair.packet_id + i + 1));
  }
  return out;
}

Result<Packet> parse_packet(ByteView packet) {
  if (packet.size() < kHeaderSize)
    return bad(fmt::format("An RTCP packet of {} bytes is shorter than its 4-byte header.", packet.size()));
  if ((packet[0] >> 6) != 2) return bad(fmt::format("RTCP version {} is not 2.", packet[0] >> 6));
  // The length field counts words less one, so a value of 2 means 4 * (2 + 1) = 12 bytes. It must
  // match the view exactly; splitting off one packet is the compound's job.
  std::size_t length = 4 * (std::size_t{static_cast<std::uint16_t>((packet[2] << 8) | packet[3])} + 1);
  if (length != packet.size())
    return bad(fmt::format("An RTCP packet's length field says {} bytes but it has {}.", length, packet.size()));
  std::size_t end = packet.size();
  if (packet[0] & 0x20) {
    // The last byte tells how many bytes to drop and counts itself, so 0 is refused. A 12-byte
    // packet ending in 4 keeps a body of 4 bytes; a count above 8 would reach into the header.
    std::size_t pad = packet[end - 1];
    if (pad == 0 || pad > end - kHeaderSize)
      return bad(
          fmt::format("An RTCP packet's padding count {} does not fit its {}-byte body.", pad, end - kHeaderSize));
    end -= pad;
  }
  return read_body(packet[0] & 0x1F, packet[1], packet.subspan(kHeaderSize, end - kHeaderSize));
}

Result<std::vector<Packet>> parse_compound(ByteView datagram) {
  if (datagram.empty()) return bad("An RTCP datagram is empty.");
  std::vector<Packet> out;
  for (std::size_t at = 0; at < datagram.size();) {
    if (datagram.size() - at < kHeaderSize)
      return bad(fmt::format("An RTCP datagram ends {} bytes into the header of its packet {}.", datagram.size() - at,
                             out.size() + 1));
    // At least 4 even for a length field of 0, so the loop always moves on.
    std::size_t length = 4 * (std::size_t{static_cast<std::uint16_t>((datagram[at + 2] << 8) | datagram[at + 3])} + 1);
    // Must come before the subspan below, which requires the range to lie inside the datagram.
    if (length > datagram.size() - at)
      return bad(fmt::format("RTCP packet {} says {} bytes but the datagram has {} left.", out.size() + 1, length,
                             datagram.size() - at));
    auto p = parse_packet(datagram.subspan(at, length));
    // Prefixes the packet's position, counted from 1. The packets parsed before it are discarded
    // along with the result.
    if (!p) return bad(fmt::format("RTCP packet {}: {}", out.size() + 1, p.error().message));
    out.push_back(std::move(*p));
    at += length;
  }
  return out;
}

// Adds one packet behind whatever the output already holds, and on failure cuts it back to its
// former size. The header is reserved first because its count and length are known only once the
// body is written.
Result<void> append_packet(Bytes& out, const Packet& packet) {
  std::size_t start = out.size();
  out.resize(start + kHeaderSize);
  auto kind = write_body(out, packet);
  if (!kind) {
    out.resize(start);
    return std::unexpected(kind.error());
  }
  // Bodies that are not whole words (goodbye reasons, feedback deltas) are
  // padded with zeros, which readers skip as padding of the structure.
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  // Whole words less one, the form the length field wants: a sender report without blocks is 28
  // bytes and gives 6.
  std::size_t words = (out.size() - start) / 4 - 1;
  if (words > 0xFFFF) {
    out.resize(start);
    return bad(fmt::format("An RTCP packet of {} bytes is over the length field's 65,536 words.", out.size() - start));
  }
  // Version 2 in the top two bits, with the padding bit left clear. The count was held to 31
  // before this, so it cannot touch either.
  out[start] = static_cast<std::uint8_t>(0x80 | kind->first);
  out[start + 1] = kind->second;
  out[start + 2] = static_cast<std::uint8_t>(words >> 8);
  out[start + 3] = static_cast<std::uint8_t>(words);
  return {};
}

// Stops at the first packet that cannot be written and returns its error, not the bytes so far. No
// packets give an empty result, which parse_compound would refuse.
Result<Bytes> marshal_compound(std::span<const Packet> packets) {
  Bytes out;
  for (const auto& p : packets)
    if (auto r = append_packet(out, p); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace platform::webrtc::rtcp
