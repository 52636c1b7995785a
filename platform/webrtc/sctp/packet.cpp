/*
 * Turns SCTP packets into chunk structures and back, with the CRC32c that guards them.
 * decode_packet checks the checksum first, then decode_chunks cuts the body into chunks and
 * decode_one hands each to the decoder for its type; the first error rejects the whole packet.
 * Encoding runs the other way: encode_packet writes the header with a zero checksum, appends each
 * chunk through encode_chunk and fills in the sum last. Lengths on the wire leave out padding, so
 * both directions track the padded position separately. All decoded data is copied, and the result
 * does not refer to the input buffer.
 */
#include "platform/webrtc/sctp/packet.h"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "platform/webrtc/sctp/wire.h"

namespace platform::webrtc::sctp {
namespace {

using wire::get16;
using wire::get32;
using wire::put16;
using wire::put32;

// Slice-by-8 tables for the reflected Castagnoli polynomial.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  // t[0][i] is the effect of one byte i on the checksum; t[s][i] is the effect of that byte
  // followed by s zero bytes. That lets eight bytes be looked up independently and combined with
  // XOR.
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The reflected form works from the low bit: it shifts right, and folds in the polynomial when
    // a one falls out.
    for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? (c >> 1) ^ 0x82F63B78U : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t s = 1; s < 8; ++s) {
    // Advances the entry of the table before by one more zero byte, so the tables have to be built
    // in ascending order of s.
    for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFU];
  }
  return t;
}

constexpr auto kCrcTables = make_crc_tables();

// Takes and returns the raw running value without the inversions at start and end, so that a sum
// can be built over several pieces.
std::uint32_t crc32c_tables(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
  const auto& t = kCrcTables;
  while (n >= 8) {
    // The running value is mixed into the first four bytes only. They are assembled byte by byte,
    // least significant first, so the result does not depend on the host's byte order or on
    // alignment.
    std::uint32_t lo =
        crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    // The first byte has seven more after it in this step and so uses table 7; the eighth has none
    // and uses table 0.
    crc = t[7][lo & 0xFFU] ^ t[6][(lo >> 8) & 0xFFU] ^ t[5][(lo >> 16) & 0xFFU] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFFU];
  // The loop before this takes the last 0 to 7 bytes singly; an empty input gives back crc
  // unchanged.
  return crc;
}

#if defined(__x86_64__)
// SSE 4.2's CRC32 instruction computes this very polynomial (Castagnoli),
// eight bytes a step: every packet sent and received is summed, so it pays.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_instruction(std::uint32_t crc, const std::uint8_t* p,
                                                                   std::size_t n) noexcept {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v = 0;
    // memcpy makes the unaligned read legal. The instruction expects the first byte in the low
    // position, which is how x86 loads it.
    std::memcpy(&v, p, sizeof v);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  // The checksum is 32 bits wide; the 64-bit variable only suits the intrinsic's signature.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
#endif

// Both paths give the same value for the same input, so a sum begun on one machine's path can be
// checked on another's.
std::uint32_t crc32c_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
#if defined(__x86_64__)
  // The processor is asked once, on the first call; later calls only read the result. The
  // instruction must not run without this check, as a processor lacking SSE 4.2 would fault on it.
  static const bool kInstruction = __builtin_cpu_supports("sse4.2");
  if (kInstruction) return crc32c_instruction(crc, p, n);
#endif
  return crc32c_tables(crc, p, n);
}

// Rounds up to a multiple of four: 17 becomes 20, and 20 stays 20.
constexpr std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void put8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void put_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Rewrites the 16-bit length at `at`.
void patch16(Bytes& out, std::size_t at, std::size_t v) {
  // High byte first, as on the wire. A value above 65,535 loses its upper bits here, so callers
  // must check the real length themselves.
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// Pads to four bytes from the start of the chunk being written.
void pad_from(Bytes& out, std::size_t chunk_start) {
  while ((out.size() - chunk_start) % 4 != 0) out.push_back(0);
}

// A parameter or cause: the pad of the one before, then type/code, length
// and value. The chunk length so leaves out only the last one's pad, as
// RFC 9260 §3.2 has it.
void put_tlv(Bytes& out, std::size_t chunk_start, std::uint16_t type, ByteView value) {
  // Padding is counted from the chunk's start, not from the start of `out`, so a chunk can be
  // written at any offset in the buffer.
  pad_from(out, chunk_start);
  put16(out, type);
  // The length covers the 4-byte header and the value but no padding: a 2-byte value gives 6.
  put16(out, static_cast<std::uint16_t>(4 + value.size()));
  put_bytes(out, value);
}

// Messages are whole sentences, as every webrtc error is.
std::unexpected<Error> bad(std::string message) {
  // Callers write the message as a lowercase phrase without a full stop. The first letter is
  // raised and the stop added here; a message that starts with a digit keeps its start.
  if (!message.empty() && message[0] >= 'a' && message[0] <= 'z')
    message[0] = static_cast<char>(message[0] - 'a' + 'A');
  message += '.';
  return fail(ErrorCode::invalid_input, std::move(message));
}

// Walks type-length-value items (parameters or causes) filling `body`. Each
// item's length covers its 4-byte header; its pad must be inside `body`,
// except after the last, whose pad a sender may leave out of the chunk
// length (RFC 9260 §3.2).
template <typename F>
Result<void> walk_tlvs(ByteView body, std::string_view what, F&& on_item) {
  // `at` is always the start of an item, and body.size() - at cannot underflow because `at` never
  // passes the end. An empty body is accepted with no items, so callers that need one must check
  // for it.
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) return bad(fmt::format("a {} header runs past the end of its chunk", what));
    std::uint16_t type = get16(body.data() + at);
    std::size_t length = get16(body.data() + at + 2);
    // A length under 4 would also make the subspan length below wrap around, and a length of 0
    // would never move the loop on.
    if (length < 4) return bad(fmt::format("a {} length of {} is shorter than its header", what, length));
    if (length > body.size() - at) {
      return bad(fmt::format("a {} of {} bytes runs past the end of its chunk", what, length));
    }
    // The handler sees the value without header or pad; an error it returns stops the walk and
    // becomes the result.
    if (auto r = on_item(type, body.subspan(at + 4, length - 4)); !r) return r;
    // An item of length 6 moves on by 8. If only 6 or 7 bytes are left, it must have been the last
    // one, and the walk ends at the body's end.
    std::size_t padded = pad4(length);
    if (padded > body.size() - at) {
      // Only the last item may lack its pad.
      at = body.size();
    } else {
      at += padded;
    }
  }
  return {};
}

// Decoders use this for every variable-length field, because a view would dangle once the caller's
// packet buffer is gone.
Bytes copy(ByteView b) { return {b.begin(), b.end()}; }

// `v` is the chunk without its 4-byte header, as in all the decoders here, so the 16-byte DATA
// header leaves 12 bytes to check for.
Result<DataChunk> decode_data(std::uint8_t flags, ByteView v) {
  if (v.size() < kDataChunkHeaderSize - 4) return bad("a DATA chunk is shorter than its 16-byte header");
  // Exactly 12 bytes would mean an empty message fragment, which is refused; one byte of data is
  // the minimum.
  if (v.size() == kDataChunkHeaderSize - 4) return bad("a DATA chunk carries no user data");
  DataChunk d;
  d.tsn = get32(v.data());
  d.stream_id = get16(v.data() + 4);
  d.ssn = get16(v.data() + 6);
  d.ppid = get32(v.data() + 8);
  // These four bits must stay in step with the ones encode_body returns for a DATA chunk. Other
  // flag bits are ignored.
  d.ending = (flags & 0x01U) != 0;
  d.beginning = (flags & 0x02U) != 0;
  d.unordered = (flags & 0x04U) != 0;
  d.immediate = (flags & 0x08U) != 0;
  d.user_data = copy(v.subspan(12));
  return d;
}

// Reads INIT and INIT-ACK, which share a layout; `ack` changes the wording of errors and the rule
// on the cookie: forbidden in an INIT, required exactly once in an INIT-ACK.
Result<InitChunk> decode_init(bool ack, ByteView v) {
  std::string_view name = ack ? "INIT-ACK" : "INIT";
  // The 16 bytes checked here cover every fixed field below, up to the TSN at offsets 12 to 15.
  if (v.size() < 16) return bad(fmt::format("an {} chunk is shorter than its 20-byte header", name));
  InitChunk c;
  c.ack = ack;
  c.initiate_tag = get32(v.data());
  c.a_rwnd = get32(v.data() + 4);
  c.outbound_streams = get16(v.data() + 8);
  c.inbound_streams = get16(v.data() + 10);
  c.initial_tsn = get32(v.data() + 12);
  // RFC 9260 §3.3.2: a zero tag, or zero stream counts, make the INIT void.
  if (c.initiate_tag == 0) return bad(fmt::format("an {} has an initiate tag of zero", name));
  if (c.outbound_streams == 0 || c.inbound_streams == 0) {
    return bad(fmt::format("an {} offers zero inbound or outbound streams", name));
  }
  auto r = walk_tlvs(v.subspan(16), "parameter", [&](std::uint16_t type, ByteView value) -> Result<void> {
    switch (type) {
      case kParamStateCookie:
        if (!ack) return bad("an INIT carries a state cookie");
        // Without this check a second cookie would silently replace the first, and the one echoed
        // back would depend on parameter order.
        if (c.state_cookie) return bad("an INIT-ACK carries two state cookies");
        c.state_cookie = copy(value);
        return {};
      case kParamSupportedExtensions:
        if (c.supported_extensions) return bad(fmt::format("an {} lists its supported extensions twice", name));
        c.supported_extensions = copy(value);
        return {};
      case kParamForwardTsnSupported:
        if (!value.empty()) return bad("a Forward-TSN-Supported parameter has a value");
        c.forward_tsn_supported = true;
        return {};
      // Unknown parameters are kept in order rather than refused, and encode_body writes them back
      // after the known ones.
      default: c.other_parameters.push_back(Parameter{type, copy(value)}); return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  // on_init_ack in the handshake dereferences the cookie without a check and relies on this rule.
  if (ack && !c.state_cookie) return bad("an INIT-ACK carries no state cookie");
  return c;
}

Result<SackChunk> decode_sack(ByteView v) {
  if (v.size() < 12) return bad("a SACK chunk is shorter than its 16-byte header");
  SackChunk s;
  s.cumulative_tsn_ack = get32(v.data());
  s.a_rwnd = get32(v.data() + 4);
  std::size_t gaps = get16(v.data() + 8);
  std::size_t dups = get16(v.data() + 10);
  // The length must match the two counts exactly. With 2 gap blocks and 1 duplicate that is 12
  // bytes after the fixed part, a chunk of 28. Checking before the reserves below also means that
  // memory is set aside only for entries really present.
  if (v.size() - 12 != 4 * (gaps + dups)) {
    return bad(fmt::format("a SACK announcing {} gap blocks and {} duplicate TSNs is {} bytes long, not {}", gaps, dups,
                           v.size() + 4, 16 + 4 * (gaps + dups)));
  }
  const std::uint8_t* p = v.data() + 12;
  s.gap_blocks.reserve(gaps);
  for (std::size_t i = 0; i < gaps; ++i, p += 4) {
    GapBlock g{get16(p), get16(p + 2)};
    // Bounds are offsets from the cumulative ack, so 0 would name a TSN already acknowledged. A
    // block with start equal to end is valid and covers one TSN.
    if (g.start == 0 || g.end < g.start) {
      return bad(
          fmt::format("a SACK gap block from {} to {} is empty or starts at the cumulative ack", g.start, g.end));
    }
    s.gap_blocks.push_back(g);
  }
  s.duplicate_tsns.reserve(dups);
  // `p` carries on from where the gap loop left it, so the gap blocks have to be read first.
  for (std::size_t i = 0; i < dups; ++i, p += 4) s.duplicate_tsns.push_back(get32(p));
  return s;
}

Result<HeartbeatChunk> decode_heartbeat(bool ack, ByteView v) {
  HeartbeatChunk h;
  h.ack = ack;
  bool seen = false;
  auto r = walk_tlvs(v, "parameter", [&](std::uint16_t type, ByteView value) -> Result<void> {
    // One test refuses both a foreign parameter and a second Heartbeat Info, so at most one value
    // ever reaches h.info.
    if (type != kParamHeartbeatInfo || seen) {
      return bad("a HEARTBEAT carries something besides its one Heartbeat Info parameter");
    }
    seen = true;
    h.info = copy(value);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!seen) return bad("a HEARTBEAT carries no Heartbeat Info parameter");
  return h;
}

// Shared by ABORT and ERROR. No causes at all is valid and gives an empty list, and codes are not
// checked against a known set.
Result<std::vector<ErrorCause>> decode_causes(ByteView v) {
  std::vector<ErrorCause> causes;
  auto r = walk_tlvs(v, "error cause", [&](std::uint16_t code, ByteView info) -> Result<void> {
    causes.push_back(ErrorCause{code, copy(info)});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return causes;
}

Result<ForwardTsnChunk> decode_forward_tsn(ByteView v) {
  if (v.size() < 4) return bad("a FORWARD-TSN chunk is shorter than its 8-byte header");
  // Each entry is a stream number and a sequence number of two bytes each. This check is what
  // keeps the 4-byte reads in the loop inside `v`.
  if ((v.size() - 4) % 4 != 0) return bad("a FORWARD-TSN chunk's stream list is not whole stream entries");
  ForwardTsnChunk f;
  f.new_cumulative_tsn = get32(v.data());
  f.streams.reserve((v.size() - 4) / 4);
  for (std::size_t at = 4; at < v.size(); at += 4) {
    f.streams.push_back(ForwardTsnStream{get16(v.data() + at), get16(v.data() + at + 2)});
  }
  return f;
}

// An empty list decodes without error; what it means is left to whoever reads the request. The
// odd-length check keeps the last get16 in bounds.
Result<std::vector<std::uint16_t>> decode_stream_list(ByteView v, std::string_view what) {
  if (v.size() % 2 != 0) return bad(fmt::format("an {} has half a stream number", what));
  std::vector<std::uint16_t> streams;
  streams.reserve(v.size() / 2);
  for (std::size_t at = 0; at < v.size(); at += 2) streams.push_back(get16(v.data() + at));
  return streams;
}

// `v` excludes the parameter's own 4-byte header, so the minimum sizes in the messages are 4
// greater than the ones tested.
Result<ReconfigParameter> decode_reconfig_parameter(std::uint16_t type, ByteView v) {
  switch (type) {
    case kParamOutgoingResetRequest: {
      if (v.size() < 12) return bad("an outgoing reset request is shorter than its 16-byte header");
      // The fixed part is three 32-bit numbers; the rest is stream numbers. One stream gives 14
      // bytes here, a parameter length of 18.
      OutgoingResetRequest q{get32(v.data()), get32(v.data() + 4), get32(v.data() + 8), {}};
      auto streams = decode_stream_list(v.subspan(12), "outgoing reset request");
      if (!streams) return std::unexpected(streams.error());
      q.streams = std::move(*streams);
      return q;
    }
    case kParamIncomingResetRequest: {
      if (v.size() < 4) return bad("an incoming reset request is shorter than its 8-byte header");
      IncomingResetRequest q{get32(v.data()), {}};
      auto streams = decode_stream_list(v.subspan(4), "incoming reset request");
      if (!streams) return std::unexpected(streams.error());
      q.streams = std::move(*streams);
      return q;
    }
    case kParamReconfigResponse: {
      // The two TSNs come together or not at all, so only 8 or 16 bytes after the header are
      // possible.
      if (v.size() != 8 && v.size() != 16) return bad("a reconfiguration response is neither 12 nor 20 bytes long");
      ReconfigResponse r{get32(v.data()), get32(v.data() + 4), std::nullopt, std::nullopt};
      if (v.size() == 16) {
        r.sender_next_tsn = get32(v.data() + 8);
        r.receiver_next_tsn = get32(v.data() + 12);
      }
      return r;
    }
    // A type not known here is kept as raw bytes instead of failing the chunk, and is written back
    // unchanged.
    default: return Parameter{type, copy(v)};
  }
}

Result<ReconfigChunk> decode_reconfig(ByteView v) {
  ReconfigChunk c;
  auto r = walk_tlvs(v, "parameter", [&](std::uint16_t type, ByteView value) -> Result<void> {
    // Checked before decoding, so a third parameter is refused whatever its type.
    if (c.parameters.size() == 2) return bad("a RE-CONFIG chunk carries more than two parameters");
    auto p = decode_reconfig_parameter(type, value);
    if (!p) return std::unexpected(p.error());
    c.parameters.push_back(std::move(*p));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (c.parameters.empty()) return bad("a RE-CONFIG chunk carries no parameter");
  return c;
}

// Lets each decoder return its own chunk type while decode_one returns the variant; the value is
// moved, and an error passes through unchanged.
template <typename T>
Result<Chunk> widen(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Chunk{std::move(*r)};
}

// Picks the decoder by type. `v` starts after the chunk header and ends at the chunk's length, so
// padding never reaches a decoder.
Result<Chunk> decode_one(std::uint8_t type, std::uint8_t flags, ByteView v) {
  // For chunks that are a header only: even one byte of body is an error.
  auto empty = [&](std::string_view name, Chunk c) -> Result<Chunk> {
    if (!v.empty()) return bad(fmt::format("a {} chunk has a body", name));
    return c;
  };
  switch (static_cast<ChunkType>(type)) {
    case ChunkType::data: return widen(decode_data(flags, v));
    case ChunkType::init: return widen(decode_init(false, v));
    case ChunkType::init_ack: return widen(decode_init(true, v));
    case ChunkType::sack: return widen(decode_sack(v));
    case ChunkType::heartbeat: return widen(decode_heartbeat(false, v));
    case ChunkType::heartbeat_ack: return widen(decode_heartbeat(true, v));
    case ChunkType::abort: {
      auto causes = decode_causes(v);
      if (!causes) return std::unexpected(causes.error());
      // Bit 0 marks a reflected tag: the sender used the receiver's tag for want of its own, and
      // the handshake then compares it with the peer's tag.
      return Chunk{AbortChunk{(flags & 0x01U) != 0, std::move(*causes)}};
    }
    case ChunkType::error: {
      auto causes = decode_causes(v);
      if (!causes) return std::unexpected(causes.error());
      return Chunk{ErrorChunk{std::move(*causes)}};
    }
    case ChunkType::shutdown:
      if (v.size() != 4) return bad("a SHUTDOWN chunk is not 8 bytes long");
      return Chunk{ShutdownChunk{get32(v.data())}};
    case ChunkType::shutdown_ack: return empty("SHUTDOWN-ACK", ShutdownAckChunk{});
    case ChunkType::shutdown_complete: return empty("SHUTDOWN-COMPLETE", ShutdownCompleteChunk{(flags & 0x01U) != 0});
    case ChunkType::cookie_echo:
      if (v.empty()) return bad("a COOKIE-ECHO chunk carries no cookie");
      return Chunk{CookieEchoChunk{copy(v)}};
    case ChunkType::cookie_ack: return empty("COOKIE-ACK", CookieAckChunk{});
    case ChunkType::forward_tsn: return widen(decode_forward_tsn(v));
    case ChunkType::reconfig: return widen(decode_reconfig(v));
  }
  // A type that matches no case falls out of the switch and is kept whole, flags included, so that
  // newer chunk types do not make the packet undecodable.
  return Chunk{UnknownChunk{type, flags, copy(v)}};
}

// Chunks RFC 9260 §6.10 forbids bundling with any other.
bool travels_alone(std::uint8_t type) {
  return type == static_cast<std::uint8_t>(ChunkType::init) || type == static_cast<std::uint8_t>(ChunkType::init_ack) ||
         type == static_cast<std::uint8_t>(ChunkType::shutdown_complete);
}

// Serves error messages only. It takes the raw byte because decode_chunks needs a name before the
// chunk has been decoded.
std::string_view chunk_name(std::uint8_t type) {
  switch (static_cast<ChunkType>(type)) {
    case ChunkType::data: return "DATA";
    case ChunkType::init: return "INIT";
    case ChunkType::init_ack: return "INIT-ACK";
    case ChunkType::sack: return "SACK";
    case ChunkType::heartbeat: return "HEARTBEAT";
    case ChunkType::heartbeat_ack: return "HEARTBEAT-ACK";
    case ChunkType::abort: return "ABORT";
    case ChunkType::shutdown: return "SHUTDOWN";
    case ChunkType::shutdown_ack: return "SHUTDOWN-ACK";
    case ChunkType::error: return "ERROR";
    case ChunkType::cookie_echo: return "COOKIE-ECHO";
    case ChunkType::cookie_ack: return "COOKIE-ACK";
    case ChunkType::shutdown_complete: return "SHUTDOWN-COMPLETE";
    case ChunkType::reconfig: return "RE-CONFIG";
    case ChunkType::forward_tsn: return "FORWARD-TSN";
  }
  return "unknown";
}

// put_tlv pads before each cause and not after it, so the last cause's pad stays out of the chunk
// length.
void encode_causes(const std::vector<ErrorCause>& causes, Bytes& out, std::size_t start) {
  for (const auto& c : causes) put_tlv(out, start, c.code, c.info);
}

void encode_stream_list(const std::vector<std::uint16_t>& streams, Bytes& out) {
  for (auto s : streams) put16(out, s);
}

// The body after the 4-byte chunk header, and the flags byte.
std::uint8_t encode_body(const Chunk& chunk, Bytes& out, std::size_t start) {
  // Appends the body to `out` and returns the flags, which write_chunk stores. `start` is the
  // offset of the chunk's header, from which the padding between items is measured.
  return std::visit(
      [&](const auto& c) -> std::uint8_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DataChunk>) {
          put32(out, c.tsn);
          put16(out, c.stream_id);
          put16(out, c.ssn);
          put32(out, c.ppid);
          put_bytes(out, c.user_data);
          return static_cast<std::uint8_t>((c.ending ? 0x01U : 0U) | (c.beginning ? 0x02U : 0U) |
                                           (c.unordered ? 0x04U : 0U) | (c.immediate ? 0x08U : 0U));
        } else if constexpr (std::is_same_v<T, InitChunk>) {
          put32(out, c.initiate_tag);
          put32(out, c.a_rwnd);
          put16(out, c.outbound_streams);
          put16(out, c.inbound_streams);
          put32(out, c.initial_tsn);
          // An INIT with two extension types and Forward-TSN support comes to 20 bytes of header,
          // 6 for the list, 2 of pad and 4 for the empty parameter: 32 in all.
          if (c.state_cookie) put_tlv(out, start, kParamStateCookie, *c.state_cookie);
          if (c.supported_extensions) put_tlv(out, start, kParamSupportedExtensions, *c.supported_extensions);
          if (c.forward_tsn_supported) put_tlv(out, start, kParamForwardTsnSupported, {});
          for (const auto& p : c.other_parameters) put_tlv(out, start, p.type, p.value);
          return 0;
        } else if constexpr (std::is_same_v<T, SackChunk>) {
          put32(out, c.cumulative_tsn_ack);
          put32(out, c.a_rwnd);
          // The count wraps only from 65,536 entries on. Those would take 262,144 bytes, a length
          // encode_chunk refuses.
          put16(out, static_cast<std::uint16_t>(c.gap_blocks.size()));
          put16(out, static_cast<std::uint16_t>(c.duplicate_tsns.size()));
          for (const auto& g : c.gap_blocks) {
            put16(out, g.start);
            put16(out, g.end);
          }
          for (auto d : c.duplicate_tsns) put32(out, d);
          return 0;
        } else if constexpr (std::is_same_v<T, HeartbeatChunk>) {
          put_tlv(out, start, kParamHeartbeatInfo, c.info);
          return 0;
        } else if constexpr (std::is_same_v<T, AbortChunk>) {
          encode_causes(c.causes, out, start);
          return c.tag_reflected ? 1 : 0;
        } else if constexpr (std::is_same_v<T, ErrorChunk>) {
          encode_causes(c.causes, out, start);
          return 0;
        } else if constexpr (std::is_same_v<T, ShutdownChunk>) {
          put32(out, c.cumulative_tsn_ack);
          return 0;
        } else if constexpr (std::is_same_v<T, ShutdownCompleteChunk>) {
          return c.tag_reflected ? 1 : 0;
        } else if constexpr (std::is_same_v<T, CookieEchoChunk>) {
          put_bytes(out, c.cookie);
          return 0;
        } else if constexpr (std::is_same_v<T, ForwardTsnChunk>) {
          put32(out, c.new_cumulative_tsn);
          for (const auto& s : c.streams) {
            put16(out, s.stream_id);
            put16(out, s.ssn);
          }
          return 0;
        } else if constexpr (std::is_same_v<T, ReconfigChunk>) {
          for (const auto& param : c.parameters) {
            // The pad belongs between parameters, so it is written before param_start is taken and
            // never counted in a parameter's length.
            pad_from(out, start);
            std::size_t param_start = out.size();
            std::visit(
                [&](const auto& p) {
                  using P = std::decay_t<decltype(p)>;
                  if constexpr (std::is_same_v<P, OutgoingResetRequest>) {
                    put16(out, kParamOutgoingResetRequest);
                    // A placeholder: the length depends on how many streams follow and is patched
                    // in once the parameter is written.
                    put16(out, 0);
                    put32(out, p.request_sequence);
                    put32(out, p.response_sequence);
                    put32(out, p.sender_last_tsn);
                    encode_stream_list(p.streams, out);
                  } else if constexpr (std::is_same_v<P, IncomingResetRequest>) {
                    put16(out, kParamIncomingResetRequest);
                    put16(out, 0);
                    put32(out, p.request_sequence);
                    encode_stream_list(p.streams, out);
                  } else if constexpr (std::is_same_v<P, ReconfigResponse>) {
                    put16(out, kParamReconfigResponse);
                    put16(out, 0);
                    put32(out, p.response_sequence);
                    put32(out, p.result);
                    // Written only as a pair, giving 20 bytes, or left out, giving 12; those are
                    // the two lengths the decoder accepts.
                    if (p.sender_next_tsn && p.receiver_next_tsn) {
                      put32(out, *p.sender_next_tsn);
                      put32(out, *p.receiver_next_tsn);
                    }
                  } else {
                    put16(out, p.type);
                    put16(out, 0);
                    put_bytes(out, p.value);
                  }
                },
                param);
            // The length field sits two bytes into the parameter. An outgoing request for one
            // stream gets 4 + 12 + 2 = 18, and a following parameter starts at offset 20.
            patch16(out, param_start + 2, out.size() - param_start);
          }
          return 0;
        } else if constexpr (std::is_same_v<T, UnknownChunk>) {
          put_bytes(out, c.value);
          // Returning the stored flags, with chunk_type returning the stored type, makes an
          // unknown chunk encode as it was received.
          return c.flags;
        } else {
          return 0;  // SHUTDOWN-ACK, COOKIE-ACK: header only
        }
      },
      chunk);
}

// Writes the chunk, padded, and gives its length before the pad, which the
// length field holds only when it is 65,535 or less.
std::size_t write_chunk(const Chunk& chunk, Bytes& out) {
  // An offset is kept rather than a pointer, since `out` may reallocate while the body is
  // appended.
  std::size_t start = out.size();
  put8(out, chunk_type(chunk));
  put8(out, 0);
  put16(out, 0);
  // In an assignment the right side is evaluated first (since C++17), so out[start + 1] is looked
  // up after the body has grown the buffer.
  out[start + 1] = encode_body(chunk, out, start);
  // Taken before the final pad. A DATA chunk with 1 byte of user data has length 17 and occupies
  // 20 bytes.
  std::size_t length = out.size() - start;
  patch16(out, start + 2, length);
  pad_from(out, start);
  return length;
}

}  // namespace

// CRC32c starts from all ones and inverts the result; crc32c_update does neither, so both happen
// here.
std::uint32_t crc32c(ByteView data) noexcept { return ~crc32c_update(~0U, data.data(), data.size()); }

// Gives the number that goes on the wire. It has to agree with the ChunkType values decode_one
// switches on, or a chunk would come back as a different kind.
std::uint8_t chunk_type(const Chunk& chunk) noexcept {
  return std::visit(
      [](const auto& c) -> std::uint8_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DataChunk>) return 0;
        // INIT and INIT-ACK share one struct, as do the two heartbeats, so `ack` alone decides the
        // number.
        if constexpr (std::is_same_v<T, InitChunk>) return c.ack ? 2 : 1;
        if constexpr (std::is_same_v<T, SackChunk>) return 3;
        if constexpr (std::is_same_v<T, HeartbeatChunk>) return c.ack ? 5 : 4;
        if constexpr (std::is_same_v<T, AbortChunk>) return 6;
        if constexpr (std::is_same_v<T, ShutdownChunk>) return 7;
        if constexpr (std::is_same_v<T, ShutdownAckChunk>) return 8;
        if constexpr (std::is_same_v<T, ErrorChunk>) return 9;
        if constexpr (std::is_same_v<T, CookieEchoChunk>) return 10;
        if constexpr (std::is_same_v<T, CookieAckChunk>) return 11;
        if constexpr (std::is_same_v<T, ShutdownCompleteChunk>) return 14;
        if constexpr (std::is_same_v<T, ReconfigChunk>) return 130;
        if constexpr (std::is_same_v<T, ForwardTsnChunk>) return 192;
        if constexpr (std::is_same_v<T, UnknownChunk>) return c.type;
      },
      chunk);
}

std::size_t encoded_size(const Chunk& chunk) noexcept {
  // DATA is sized by arithmetic, without copying its payload. Other chunks are written to a
  // scratch buffer and measured, which keeps their size in step with the encoder.
  if (const auto* d = std::get_if<DataChunk>(&chunk)) return pad4(kDataChunkHeaderSize + d->user_data.size());
  Bytes scratch;
  std::size_t length = write_chunk(chunk, scratch);
  // The result includes the pad, so sizes of several chunks can be added up to fill a packet.
  return pad4(length);
}

// Appends to `out`, which may already hold other chunks.
Result<void> encode_chunk(const Chunk& chunk, Bytes& out) {
  std::size_t start = out.size();
  std::size_t length = write_chunk(chunk, out);
  // Every parameter, cause and count lies inside the chunk, so a chunk
  // whose length fits its field has nothing else that could wrap.
  if (length > kMaxChunkLength) {
    // On failure `out` is cut back to what it held before, so the caller can go on using it.
    out.resize(start);
    return bad(fmt::format("a {} chunk of {} bytes is longer than its length field can hold ({} bytes)",
                           chunk_name(chunk_type(chunk)), length, kMaxChunkLength));
  }
  return {};
}

Result<Bytes> encode_packet(const Packet& packet) {
  Bytes out;
  std::size_t size = kCommonHeaderSize;
  // Only DATA is counted, as it makes up the bulk; the figure is a reservation, and other chunks
  // simply let the buffer grow.
  for (const auto& c : packet.chunks) {
    if (const auto* d = std::get_if<DataChunk>(&c)) size += pad4(kDataChunkHeaderSize + d->user_data.size());
  }
  out.reserve(size);
  put16(out, packet.header.source_port);
  put16(out, packet.header.destination_port);
  put32(out, packet.header.verification_tag);
  // The checksum is computed with its own field set to zero, so the zero must be in place before
  // the sum is taken.
  put32(out, 0);
  for (const auto& c : packet.chunks) {
    // One chunk that is too long fails the whole packet, and the bytes built so far are dropped.
    if (auto r = encode_chunk(c, out); !r) return std::unexpected(std::move(r.error()));
  }
  // The checksum goes on the wire in the byte order it is computed in
  // (RFC 9260 Appendix A): least significant byte first.
  std::uint32_t crc = crc32c(out);
  out[8] = static_cast<std::uint8_t>(crc);
  out[9] = static_cast<std::uint8_t>(crc >> 8);
  out[10] = static_cast<std::uint8_t>(crc >> 16);
  out[11] = static_cast<std::uint8_t>(crc >> 24);
  return out;
}

// Expects the packet after its common header. Every branch that continues moves `at` forward by at
// least 4, so the loop ends.
Result<std::vector<Chunk>> decode_chunks(ByteView body) {
  std::vector<Chunk> chunks;
  std::size_t at = 0;
  // Holds the type of a chunk that may not be bundled, once one has been seen.
  std::optional<std::uint8_t> lone;
  while (at < body.size()) {
    if (body.size() - at < kChunkHeaderSize) {
      return bad(fmt::format("{} bytes after the last chunk are too few for a chunk header", body.size() - at));
    }
    std::uint8_t type = body[at];
    std::uint8_t flags = body[at + 1];
    std::size_t length = get16(body.data() + at + 2);
    if (length < kChunkHeaderSize) {
      return bad(fmt::format("a {} chunk's length of {} is shorter than its header", chunk_name(type), length));
    }
    // Also guards the subspan below, which must not reach past the body.
    if (length > body.size() - at) {
      return bad(fmt::format("a {} chunk of {} bytes runs past the end of the packet ({} bytes left)", chunk_name(type),
                             length, body.size() - at));
    }
    // Unlike the last parameter inside a chunk, the last chunk in a packet must have its pad: a
    // chunk of 17 bytes with only 17 left is refused.
    if (pad4(length) > body.size() - at) {
      return bad(fmt::format("a {} chunk's padding runs past the end of the packet", chunk_name(type)));
    }
    if (travels_alone(type) || lone) {
      // Catches both orders. DATA then INIT fails because chunks is not empty; INIT then DATA
      // fails because lone is set, and the message names the INIT in both cases.
      if (!chunks.empty() || lone) {
        return bad(fmt::format("a {} chunk is bundled with other chunks", chunk_name(lone.value_or(type))));
      }
      lone = type;
    }
    auto chunk = decode_one(type, flags, body.subspan(at + kChunkHeaderSize, length - kChunkHeaderSize));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    chunks.push_back(std::move(*chunk));
    // Steps over the pad as well. The check above has shown that it lies inside the body, so `at`
    // ends at most at body.size().
    at += pad4(length);
  }
  if (chunks.empty()) return bad("a packet carries no chunk");
  return chunks;
}

// The checksum comes before any field is interpreted, so a damaged packet is reported as such and
// not as a malformed chunk.
Result<Packet> decode_packet(ByteView packet) {
  if (packet.size() < kCommonHeaderSize) {
    return bad(fmt::format("a packet of {} bytes is shorter than the 12-byte common header", packet.size()));
  }
  // Least significant byte first, unlike every other field in the header, to match how
  // encode_packet stores it.
  std::uint32_t stored = std::uint32_t{packet[8]} | std::uint32_t{packet[9]} << 8 | std::uint32_t{packet[10]} << 16 |
                         std::uint32_t{packet[11]} << 24;
  // Stands in for the checksum field, so the input can be summed in three pieces without copying
  // or changing it.
  static constexpr std::array<std::uint8_t, 4> kZero{};
  // The first piece is the 8 bytes of ports and tag; then come the four zeros and everything from
  // byte 12 on. Only the last step inverts.
  std::uint32_t crc = crc32c_update(~0U, packet.data(), 8);
  crc = crc32c_update(crc, kZero.data(), kZero.size());
  crc = ~crc32c_update(crc, packet.data() + kCommonHeaderSize, packet.size() - kCommonHeaderSize);
  if (crc != stored) return bad(fmt::format("the packet's CRC32c is {:08x}, not {:08x}", stored, crc));
  Packet p;
  p.header.source_port = get16(packet.data());
  p.header.destination_port = get16(packet.data() + 2);
  p.header.verification_tag = get32(packet.data() + 4);
  // A packet with nothing after the common header fails here, so front() below has a chunk to look
  // at.
  auto chunks = decode_chunks(packet.subspan(kCommonHeaderSize));
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  p.chunks = std::move(*chunks);
  // RFC 9260 §8.5.1: an INIT always travels under a zero tag.
  if (std::holds_alternative<InitChunk>(p.chunks.front()) && !std::get<InitChunk>(p.chunks.front()).ack &&
      p.header.verification_tag != 0) {
    return bad("an INIT travels under a nonzero verification tag");
  }
  return p;
}

}  // namespace platform::webrtc::sctp
