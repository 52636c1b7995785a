#include "velid-transport-core/tunnel/open_frame.h"

#include <fmt/format.h>

namespace velid_transport_core::tunnel {
namespace {

std::size_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::size_t>(b[at]) | (static_cast<std::size_t>(b[at + 1]) << 8);
}

// The index of the first byte that breaks UTF-8, or none.
std::optional<std::size_t> utf8_error_at(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return i;
    }
    if (i + n >= s.size()) return i;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<OpenFrame> parse_open_frame(std::span<const std::uint8_t> body) {
  if (body.size() < 2) return fail("http-relay first frame too short for service_id length");
  const std::size_t n = u16_at(body, 0);
  if (body.size() < n + 2) return fail("http-relay service_id length exceeds frame");
  const auto id = body.subspan(2, n);
  if (auto bad = utf8_error_at(id)) {
    return std::unexpected(
        Error(fmt::format("invalid utf-8 sequence from index {}", *bad)).context("http-relay service_id not utf-8"));
  }
  OpenFrame open{std::string(id.begin(), id.end()), {}};
  const auto rest = body.subspan(n + 2);
  if (rest.size() < 2) return open;
  const std::size_t m = u16_at(rest, 0);
  if (rest.size() < m + 2) return fail("http-relay metadata length exceeds frame");
  open.metadata.assign(rest.begin() + 2, rest.begin() + 2 + static_cast<long>(m));
  return open;
}

}  // namespace velid_transport_core::tunnel
