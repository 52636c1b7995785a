// HTTP/3 wire pieces that outside input reaches first: QUIC variable-length
// integers, frame headers, SETTINGS payloads and the stream preambles of
// WebTransport. Pure functions over byte spans so they can be fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::quic::h3 {

// HTTP/3 error codes this server sends.
enum class ErrorCode : std::uint64_t {
  no_error = 0x100,
  general_protocol_error = 0x101,
  internal_error = 0x102,
  stream_creation_error = 0x103,
  closed_critical_stream = 0x104,
  frame_unexpected = 0x105,
  frame_error = 0x106,
  excessive_load = 0x107,
  id_error = 0x108,
  settings_error = 0x109,
  missing_settings = 0x10a,
  request_rejected = 0x10b,
  request_cancelled = 0x10c,
  request_incomplete = 0x10d,
  message_error = 0x10e,
  connect_error = 0x10f,
  version_fallback = 0x110,
  qpack_decompression_failed = 0x200,
};

namespace frame_type {
inline constexpr std::uint64_t data = 0x00;
inline constexpr std::uint64_t headers = 0x01;
inline constexpr std::uint64_t cancel_push = 0x03;
inline constexpr std::uint64_t settings = 0x04;
inline constexpr std::uint64_t push_promise = 0x05;
inline constexpr std::uint64_t goaway = 0x07;
inline constexpr std::uint64_t max_push_id = 0x0d;
// Preamble of a WebTransport bidirectional stream (in place of a frame type).
inline constexpr std::uint64_t webtransport_stream = 0x41;
}  // namespace frame_type

namespace stream_type {
inline constexpr std::uint64_t control = 0x00;
inline constexpr std::uint64_t push = 0x01;
inline constexpr std::uint64_t qpack_encoder = 0x02;
inline constexpr std::uint64_t qpack_decoder = 0x03;
inline constexpr std::uint64_t webtransport = 0x54;
}  // namespace stream_type

namespace setting {
inline constexpr std::uint64_t qpack_max_table_capacity = 0x01;
inline constexpr std::uint64_t max_field_section_size = 0x06;
inline constexpr std::uint64_t qpack_blocked_streams = 0x07;
inline constexpr std::uint64_t enable_connect_protocol = 0x08;
inline constexpr std::uint64_t h3_datagram = 0x33;
inline constexpr std::uint64_t h3_datagram_draft04 = 0xffd277;
inline constexpr std::uint64_t enable_webtransport = 0x2b603742;  // draft-02
inline constexpr std::uint64_t webtransport_max_sessions_draft07 = 0xc671706a;
inline constexpr std::uint64_t wt_max_sessions = 0x14e9cd29;  // later drafts
}  // namespace setting

inline constexpr std::uint64_t max_varint = (std::uint64_t{1} << 62) - 1;

// Reads one variable-length integer at `pos`, advancing it; nothing when the
// bytes end first (pos is left alone then).
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos);
// Appends `v` (at most max_varint) in its shortest form.
void append_varint(std::string& out, std::uint64_t v);
std::size_t varint_size(std::uint64_t v);

struct FrameHeader {
  std::uint64_t type = 0;
  std::uint64_t length = 0;
  std::size_t header_size = 0;  // bytes of type and length
};

// The header of the frame at the start of `in`, or nothing while incomplete.
std::optional<FrameHeader> read_frame_header(std::span<const std::uint8_t> in);

// Frame types from HTTP/2 that HTTP/3 forbids (receiving one is a connection
// error of kind frame_unexpected).
bool is_reserved_http2_frame(std::uint64_t type);

struct Settings {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::optional<std::uint64_t> get(std::uint64_t id) const;
  bool has_flag(std::uint64_t id) const {
    auto v = get(id);
    return v && *v == 1;
  }
};

// Parses a SETTINGS payload; a truncated entry, a duplicate identifier or an
// HTTP/2 setting identifier is a settings error.
std::optional<Settings> parse_settings(std::span<const std::uint8_t> payload);
void append_settings_frame(std::string& out, const Settings& s);

void append_frame(std::string& out, std::uint64_t type, std::span<const std::uint8_t> payload);
inline void append_frame(std::string& out, std::uint64_t type, const std::string& payload) {
  append_frame(out, type, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace platform::quic::h3
