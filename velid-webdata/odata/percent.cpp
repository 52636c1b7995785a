/*
 * Decodes and encodes percent escapes, and rewrites plus signs so that a later decode turns them
 * into spaces. Decoding accepts only text whose resulting bytes are valid UTF-8, and encoding
 * works byte by byte, so encoded UTF-8 text decodes back to itself. No state is kept between
 * calls; plus_as_space writes to a buffer the caller owns.
 */
#include "velid-webdata/odata/percent.h"

#include <cstdint>
#include <cstring>

namespace velid_webdata_odata::percent {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  // ASCII, eight bytes at a time, up to the first byte that is not.
  while (s.size() - i >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter; the
    // loop below rechecks the word that stopped this one.
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are continuation
    // bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1FU;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0FU;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07U;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0U) != 0x80U) return false;
      cp = (cp << 6U) | (c & 0x3FU);
    }
    // E0 80 AF gives 0x2F, below 0x800, so this overlong slash is refused, as are surrogates and
    // values above 0x10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::expected<std::string, Malformed> decode(std::string_view text) {
  // Runs between escapes are copied whole; most names and values have none.
  std::string out;
  std::size_t at = text.find('%');
  if (at == std::string_view::npos) {
    out.assign(text);
  } else {
    out.reserve(text.size());
    std::size_t from = 0;
    while (at != std::string_view::npos) {
      out.append(text.substr(from, at - from));
      if (text.size() - at < 3) return std::unexpected(Malformed{});
      const int hi = hex_value(text[at + 1]);
      const int lo = hex_value(text[at + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(Malformed{});
      out += static_cast<char>((hi << 4) | lo);
      // The search resumes after the escape, so %2541 becomes %41 and is not decoded twice.
      from = at + 3;
      at = text.find('%', from);
    }
    out.append(text.substr(from));
  }
  // Checked after decoding, since one character may span several escapes, as in %C3%A9.
  if (!valid_utf8(out)) return std::unexpected(Malformed{});
  return out;
}

std::string encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4U];
      out += kHex[b & 0xFU];
    }
  }
  return out;
}

}  // namespace velid_webdata_odata::percent

namespace velid_webdata_odata {

// The result views either text or storage, so the one it views must outlive it, and text must not
// point into storage, which is cleared first. An escaped %2B stays as it is.
std::string_view plus_as_space(std::string_view text, std::string& storage) {
  if (text.find('+') == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '+') {
      storage += "%20";
    } else {
      storage += c;
    }
  }
  return storage;
}

}  // namespace velid_webdata_odata
