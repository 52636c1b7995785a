/*
 * Decodes percent triples into plain bytes and builds a map from each decoded byte back to its
 * received offset. Source::decode refuses a malformed triple as soon as it meets one, but checks
 * UTF-8 only on the finished text, since one character may be spread over several triples. The map
 * ends with an extra entry for the received length, which Source::received uses for offsets at or
 * past the end.
 */
#include "velid-webdata/odata_query/percent.h"

#include <algorithm>
#include <cstddef>

namespace velid_webdata_odata_query::percent {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Offset of the first byte of the first ill-formed sequence, or npos. Refuses
// overlong forms, surrogates and code points above U+10FFFF.
std::size_t first_invalid_utf8(std::string_view s) {
  // Read as unsigned, since a signed char would make bytes from 0x80 up negative and pass them as
  // ASCII.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Range allowed for the second byte. Some lead bytes narrow it below: after 0xE0 anything
    // under 0xA0 would be overlong, and after 0xED anything over 0x9F would be a surrogate.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // Must come before the reads at i + 1 and beyond, which would otherwise run past a sequence
    // cut short.
    if (n - i < len) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace

std::uint64_t Source::received(std::uint64_t decoded) const {
  // Without this test, size() - 1 would wrap around on an empty map.
  if (map.empty()) return 0;
  return map[static_cast<std::size_t>(std::min<std::uint64_t>(decoded, map.size() - 1))];
}

std::expected<Source, ParseError> Source::decode(std::string_view received) {
  // The map stores 32-bit offsets, the received length among them, so the length itself has to
  // fit.
  if (received.size() >= (std::uint64_t{1} << 32)) {
    return std::unexpected(ParseError::of_kind(ParseErrorKind::Encoding, "input is larger than 4 GiB", 0, 0));
  }
  Source out;
  out.text.reserve(received.size());
  out.map.reserve(received.size() + 1);
  const std::size_t n = received.size();
  for (std::size_t i = 0; i < n;) {
    if (received[i] != '%') {
      // A run without `%` maps byte for byte: copy it whole.
      std::size_t run_end = received.find('%', i);
      if (run_end == std::string_view::npos) run_end = n;
      out.text.append(received.substr(i, run_end - i));
      const std::size_t base = out.map.size();
      out.map.resize(base + (run_end - i));
      for (std::size_t k = i; k < run_end; ++k) out.map[base + (k - i)] = static_cast<std::uint32_t>(k);
      i = run_end;
      continue;
    }
    // A missing or bad first digit also makes h2 -1, so one test covers both. The span is clipped
    // to the input: `ab%4` gives 2..4.
    const int h1 = i + 1 < n ? hex_value(received[i + 1]) : -1;
    const int h2 = h1 >= 0 && i + 2 < n ? hex_value(received[i + 2]) : -1;
    if (h2 < 0) {
      return std::unexpected(
          ParseError::of_kind(ParseErrorKind::Encoding, "expected two hex digits after `%`", i, std::min(i + 3, n)));
    }
    out.text.push_back(static_cast<char>((h1 << 4) | h2));
    out.map.push_back(static_cast<std::uint32_t>(i));
    i += 3;
  }
  out.map.push_back(static_cast<std::uint32_t>(n));
  if (const std::size_t bad = first_invalid_utf8(out.text); bad != std::string_view::npos) {
    const std::uint64_t at = out.map[bad];
    return std::unexpected(ParseError::of_kind(ParseErrorKind::Encoding, "percent-encoded bytes are not valid UTF-8",
                                               at, std::min<std::uint64_t>(at + 3, n)));
  }
  return out;
}

}  // namespace velid_webdata_odata_query::percent
