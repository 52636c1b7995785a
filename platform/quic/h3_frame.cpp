/*
 * Converts between HTTP/3 bytes and values, with the QUIC varint as the shared primitive: frame
 * headers, SETTINGS payloads and the writers are all built on it. Readers return nothing when the
 * bytes run out, and writers append to the caller's string, so several frames can share one
 * buffer. No state is kept between calls.
 */
#include "platform/quic/h3_frame.h"

#include <algorithm>

namespace platform::quic::h3 {

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  // The top two bits of the first byte are the length as a power of two: 0x40 >> 6 is 1, so two
  // bytes.
  const std::size_t len = std::size_t{1} << (in[pos] >> 6);
  // Since pos is below the size here, this subtraction cannot wrap, as pos + len might.
  if (in.size() - pos < len) return std::nullopt;
  std::uint64_t v = in[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[pos + i];
  pos += len;
  return v;
}

std::size_t varint_size(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

void append_varint(std::string& out, std::uint64_t v) {
  const std::size_t n = varint_size(v);
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    // Most significant byte first: 300 takes two bytes, 0x01 and 0x2c, and the prefix turns the
    // first into 0x41.
    std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    if (i == 0) b = static_cast<std::uint8_t>((b & 0x3f) | prefix);
    out.push_back(static_cast<char>(b));
  }
}

std::optional<FrameHeader> read_frame_header(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto type = read_varint(in, pos);
  if (!type) return std::nullopt;
  auto length = read_varint(in, pos);
  if (!length) return std::nullopt;
  return FrameHeader{*type, *length, pos};
}

bool is_reserved_http2_frame(std::uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

std::optional<std::uint64_t> Settings::get(std::uint64_t id) const {
  for (const auto& [k, v] : entries)
    if (k == id) return v;
  return std::nullopt;
}

std::optional<Settings> parse_settings(std::span<const std::uint8_t> payload) {
  Settings s;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto id = read_varint(payload, pos);
    if (!id) return std::nullopt;
    auto value = read_varint(payload, pos);
    if (!value) return std::nullopt;
    // HTTP/2 settings that HTTP/3 reserves.
    if (*id == 0x02 || *id == 0x03 || *id == 0x04 || *id == 0x05) return std::nullopt;
    // Must run before the append, or each entry would find itself.
    if (s.get(*id)) return std::nullopt;
    s.entries.emplace_back(*id, *value);
  }
  return s;
}

void append_frame(std::string& out, std::uint64_t type, std::span<const std::uint8_t> payload) {
  append_varint(out, type);
  append_varint(out, payload.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

void append_settings_frame(std::string& out, const Settings& s) {
  std::string payload;
  for (const auto& [k, v] : s.entries) {
    append_varint(payload, k);
    append_varint(payload, v);
  }
  append_frame(out, frame_type::settings, payload);
}

}  // namespace platform::quic::h3
