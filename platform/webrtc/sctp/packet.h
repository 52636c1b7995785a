// SCTP packets and chunks as they travel inside DTLS (RFC 9260, RFC 8261),
// with FORWARD-TSN (RFC 3758) and stream reconfiguration (RFC 6525).
//
// `decode_packet` checks the CRC32c and every length before it reads a byte:
// a chunk or parameter running past its container, a missing pad, a field
// list that does not fill its chunk, or a chunk that must travel alone but is
// bundled are refused with a sentence saying which. Decoded chunks own their
// bytes, so they outlive the datagram. `encode_packet` writes the padding and
// the checksum.
//
//   Packet p{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = tag}};
//   p.chunks.push_back(SackChunk{.cumulative_tsn_ack = cum, .a_rwnd = window});
//   Result<Bytes> wire = encode_packet(p);   // refused if a chunk is over 65,535 bytes
//   auto back = decode_packet(wire);   // back.error().message says why not
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc::sctp {

struct CustodyFragment;  // custody.h

using platform::crypto::Bytes;
using platform::crypto::ByteView;

// CRC32c (Castagnoli, reflected, as SCTP uses it): the check value of
// "123456789" is 0xE3069283.
std::uint32_t crc32c(ByteView data) noexcept;

enum class ChunkType : std::uint8_t {
  data = 0,
  init = 1,
  init_ack = 2,
  sack = 3,
  heartbeat = 4,
  heartbeat_ack = 5,
  abort = 6,
  shutdown = 7,
  shutdown_ack = 8,
  error = 9,
  cookie_echo = 10,
  cookie_ack = 11,
  shutdown_complete = 14,
  reconfig = 130,
  forward_tsn = 192,
};

// Parameter types of INIT and INIT-ACK this stack reads.
inline constexpr std::uint16_t kParamStateCookie = 7;
inline constexpr std::uint16_t kParamSupportedExtensions = 0x8008;
inline constexpr std::uint16_t kParamForwardTsnSupported = 0xC000;
inline constexpr std::uint16_t kParamHeartbeatInfo = 1;

// Reconfiguration parameter types (RFC 6525).
inline constexpr std::uint16_t kParamOutgoingResetRequest = 13;
inline constexpr std::uint16_t kParamIncomingResetRequest = 14;
inline constexpr std::uint16_t kParamReconfigResponse = 16;

struct CommonHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t verification_tag = 0;

  friend bool operator==(const CommonHeader&, const CommonHeader&) = default;
};

// A type-length-value parameter kept as it came, for the association to act
// on by the two high bits of its type.
struct Parameter {
  std::uint16_t type = 0;
  Bytes value;

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct DataChunk {
  std::uint32_t tsn = 0;
  std::uint16_t stream_id = 0;
  std::uint16_t ssn = 0;
  std::uint32_t ppid = 0;
  bool unordered = false;
  bool beginning = false;
  bool ending = false;
  bool immediate = false;  // I bit: the receiver should SACK at once
  Bytes user_data;         // never empty on the wire
  // Not on the wire: the carrier's custody of a chunk we send, and whether
  // this copy of it is a retransmission. Equality ignores both.
  std::shared_ptr<const CustodyFragment> custody;
  bool retransmission = false;

  friend bool operator==(const DataChunk& a, const DataChunk& b) {
    return a.tsn == b.tsn && a.stream_id == b.stream_id && a.ssn == b.ssn && a.ppid == b.ppid &&
           a.unordered == b.unordered && a.beginning == b.beginning && a.ending == b.ending &&
           a.immediate == b.immediate && a.user_data == b.user_data;
  }
};

// INIT and INIT-ACK share one layout; `ack` tells which.
struct InitChunk {
  bool ack = false;
  std::uint32_t initiate_tag = 0;
  std::uint32_t a_rwnd = 0;
  std::uint16_t outbound_streams = 0;
  std::uint16_t inbound_streams = 0;
  std::uint32_t initial_tsn = 0;
  bool forward_tsn_supported = false;
  std::optional<Bytes> supported_extensions;  // chunk types, one byte each
  std::optional<Bytes> state_cookie;          // INIT-ACK only
  std::vector<Parameter> other_parameters;    // in wire order, after the ones above

  friend bool operator==(const InitChunk&, const InitChunk&) = default;
};

struct GapBlock {
  std::uint16_t start = 0;  // offsets from the cumulative TSN ack
  std::uint16_t end = 0;

  friend bool operator==(const GapBlock&, const GapBlock&) = default;
};

struct SackChunk {
  std::uint32_t cumulative_tsn_ack = 0;
  std::uint32_t a_rwnd = 0;
  std::vector<GapBlock> gap_blocks;
  std::vector<std::uint32_t> duplicate_tsns;

  friend bool operator==(const SackChunk&, const SackChunk&) = default;
};

// HEARTBEAT and HEARTBEAT-ACK: one Heartbeat Info parameter, echoed back.
struct HeartbeatChunk {
  bool ack = false;
  Bytes info;

  friend bool operator==(const HeartbeatChunk&, const HeartbeatChunk&) = default;
};

struct ErrorCause {
  std::uint16_t code = 0;
  Bytes info;

  friend bool operator==(const ErrorCause&, const ErrorCause&) = default;
};

// ABORT and ERROR both carry causes; only ABORT has the T bit.
struct AbortChunk {
  bool tag_reflected = false;  // T bit
  std::vector<ErrorCause> causes;

  friend bool operator==(const AbortChunk&, const AbortChunk&) = default;
};

struct ErrorChunk {
  std::vector<ErrorCause> causes;

  friend bool operator==(const ErrorChunk&, const ErrorChunk&) = default;
};

struct ShutdownChunk {
  std::uint32_t cumulative_tsn_ack = 0;

  friend bool operator==(const ShutdownChunk&, const ShutdownChunk&) = default;
};

struct ShutdownAckChunk {
  friend bool operator==(const ShutdownAckChunk&, const ShutdownAckChunk&) = default;
};

struct ShutdownCompleteChunk {
  bool tag_reflected = false;  // T bit

  friend bool operator==(const ShutdownCompleteChunk&, const ShutdownCompleteChunk&) = default;
};

struct CookieEchoChunk {
  Bytes cookie;

  friend bool operator==(const CookieEchoChunk&, const CookieEchoChunk&) = default;
};

struct CookieAckChunk {
  friend bool operator==(const CookieAckChunk&, const CookieAckChunk&) = default;
};

struct ForwardTsnStream {
  std::uint16_t stream_id = 0;
  std::uint16_t ssn = 0;

  friend bool operator==(const ForwardTsnStream&, const ForwardTsnStream&) = default;
};

struct ForwardTsnChunk {
  std::uint32_t new_cumulative_tsn = 0;
  std::vector<ForwardTsnStream> streams;

  friend bool operator==(const ForwardTsnChunk&, const ForwardTsnChunk&) = default;
};

struct OutgoingResetRequest {
  std::uint32_t request_sequence = 0;
  std::uint32_t response_sequence = 0;
  std::uint32_t sender_last_tsn = 0;
  std::vector<std::uint16_t> streams;  // empty: every stream

  friend bool operator==(const OutgoingResetRequest&, const OutgoingResetRequest&) = default;
};

struct IncomingResetRequest {
  std::uint32_t request_sequence = 0;
  std::vector<std::uint16_t> streams;

  friend bool operator==(const IncomingResetRequest&, const IncomingResetRequest&) = default;
};

enum class ReconfigResult : std::uint32_t {
  success_nothing_to_do = 0,
  success_performed = 1,
  denied = 2,
  error_wrong_ssn = 3,
  error_request_already_in_progress = 4,
  error_bad_sequence_number = 5,
  in_progress = 6,
};

struct ReconfigResponse {
  std::uint32_t response_sequence = 0;
  std::uint32_t result = 0;  // a ReconfigResult, kept raw: peers may send others
  // Both or neither (the TSN pair of an answered SSN/TSN reset).
  std::optional<std::uint32_t> sender_next_tsn;
  std::optional<std::uint32_t> receiver_next_tsn;

  friend bool operator==(const ReconfigResponse&, const ReconfigResponse&) = default;
};

using ReconfigParameter = std::variant<OutgoingResetRequest, IncomingResetRequest, ReconfigResponse, Parameter>;

// One or two parameters (RFC 6525 §3.1); the codec checks the count only.
struct ReconfigChunk {
  std::vector<ReconfigParameter> parameters;

  friend bool operator==(const ReconfigChunk&, const ReconfigChunk&) = default;
};

// A chunk type this stack does not read, kept for the association to act on
// by the two high bits of its type.
struct UnknownChunk {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  Bytes value;

  friend bool operator==(const UnknownChunk&, const UnknownChunk&) = default;
};

using Chunk = std::variant<DataChunk, InitChunk, SackChunk, HeartbeatChunk, AbortChunk, ErrorChunk, ShutdownChunk,
                           ShutdownAckChunk, ShutdownCompleteChunk, CookieEchoChunk, CookieAckChunk, ForwardTsnChunk,
                           ReconfigChunk, UnknownChunk>;

struct Packet {
  CommonHeader header;
  std::vector<Chunk> chunks;

  friend bool operator==(const Packet&, const Packet&) = default;
};

inline constexpr std::size_t kCommonHeaderSize = 12;
inline constexpr std::size_t kChunkHeaderSize = 4;
inline constexpr std::size_t kDataChunkHeaderSize = 16;

// The wire type of a chunk.
std::uint8_t chunk_type(const Chunk& chunk) noexcept;

// The chunk's bytes on the wire, padding included.
std::size_t encoded_size(const Chunk& chunk) noexcept;

// The largest chunk its 16-bit length field can describe.
inline constexpr std::size_t kMaxChunkLength = 65535;

// Appends one chunk, padded to four bytes. A chunk longer than
// kMaxChunkLength (its header and body, before the pad) is
// ErrorCode::invalid_input and leaves `out` as it was.
Result<void> encode_chunk(const Chunk& chunk, Bytes& out);

// The whole packet with its CRC32c, or the first chunk too long to encode.
Result<Bytes> encode_packet(const Packet& packet);

// Reads the chunks that follow a common header: the walk `decode_packet`
// does after its checksum check.
Result<std::vector<Chunk>> decode_chunks(ByteView chunks);

// Checks the size, the CRC32c and every chunk.
Result<Packet> decode_packet(ByteView packet);

}  // namespace platform::webrtc::sctp
