/*
 * Converts 32-byte keys and namespace ids to and from hex, derives a namespace id from its secret,
 * and hands a node address to the transport core. Both from_hex methods run through decode_hex,
 * which reports a fault as plain text that they wrap in an invalid-argument error. They differ on
 * purpose: a secret key is trimmed first and its characters stay out of messages, while a
 * namespace id is taken as it stands and the bad character is quoted. No state is shared between
 * calls.
 */
#include "velid/id/id.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/runtime/panic.h"

namespace velid::id {

using error::Error;
using error::InvalidArgument;

namespace {

Error invalid(std::string text) { return Error(InvalidArgument{std::move(text)}); }

// Gives -1 for anything that is not a hex digit; callers must test for that before they shift the
// value.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How the hex reader describes a fault. `quote_character` is false for
// secrets: their characters never reach a message.
std::string bad_character(std::string_view text, std::size_t pos, bool quote_character) {
  if (!quote_character) return fmt::format("Invalid character at position {}", pos);
  return fmt::format("Invalid character '{}' at position {}", text[pos], pos);
}

// Odd length first, then the characters in order.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text, bool quote_character) {
  // This check also keeps text[i + 1] below inside the text. Empty text passes and decodes to no
  // bytes, so callers check the length themselves.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    if (hi < 0) return std::unexpected(bad_character(text, i, quote_character));
    const int lo = digit_value(text[i + 1]);
    if (lo < 0) return std::unexpected(bad_character(text, i + 1, quote_character));
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

// Tests for a space that starts at pos, which must be inside s. *len may be written even when the
// answer is false, so use it only after true.
bool is_unicode_space(std::string_view s, std::size_t pos, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    *len = 1;
    return true;
  }
  // U+0085 and U+00A0 (two bytes), U+1680, U+2000..U+200A, U+2028, U+2029,
  // U+202F, U+205F, U+3000 (three bytes).
  if (c == 0xC2 && pos + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[pos + 1]);
    *len = 2;
    return d == 0x85 || d == 0xA0;
  }
  // A three-byte sequence cut off by the end of the text is not a space.
  if (pos + 2 < s.size()) {
    const auto d = static_cast<unsigned char>(s[pos + 1]);
    const auto e = static_cast<unsigned char>(s[pos + 2]);
    *len = 3;
    if (c == 0xE1 && d == 0x9A && e == 0x80) return true;
    // For example the em space U+2003 is E2 80 83, inside the first range.
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return true;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return true;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return true;
  }
  return false;
}

// Looks for a space that ends exactly at `end` by trying the last one, two and three bytes.
// Without got == n, the text " a" would match its leading space at n = 2 and lose the "a".
bool space_ending_at(std::string_view s, std::size_t end, std::size_t* len) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::size_t got = 0;
    if (is_unicode_space(s, end - n, &got) && got == n) {
      *len = n;
      return true;
    }
  }
  return false;
}

// Returns a view into the caller's text, not a copy. Text made only of spaces is used up by the
// first loop and gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < s.size() && is_unicode_space(s, begin, &len)) begin += len;
  std::size_t end = s.size();
  while (end > begin && space_ending_at(s, end, &len)) end -= len;
  return s.substr(begin, end - begin);
}

std::string hex32(const Bytes32& b) { return platform::crypto::hex_encode(platform::crypto::ByteView(b)); }

}  // namespace

Result<SecretKey> SecretKey::from_hex(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  // Counts bytes after trimming, not characters.
  if (t.size() != 64)
    return std::unexpected(invalid(fmt::format("secret key must be 64 hex characters, got {}", t.size())));
  auto bytes = decode_hex(t, false);
  if (!bytes) return std::unexpected(invalid(fmt::format("secret key is not hex: {}", bytes.error())));
  if (bytes->size() != 32) return std::unexpected(invalid("secret key must be 32 bytes"));
  Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  return SecretKey(out);
}

std::string SecretKey::to_hex() const { return hex32(bytes_); }
std::string PublicKey::to_hex() const { return hex32(bytes_); }
std::string NamespaceId::to_hex() const { return hex32(bytes_); }

Result<NamespaceId> NamespaceId::from_hex(std::string_view text) {
  auto bytes = decode_hex(text, true);
  // 62 digits decode to 31 bytes and fail the size check below, while 63 already fail here as an
  // odd number.
  if (!bytes) return std::unexpected(invalid(bytes.error()));
  if (bytes->size() != 32) return std::unexpected(invalid("namespace id must be 32 bytes"));
  Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return NamespaceId(out);
}

NamespaceId NamespaceSecret::id() const {
  auto key = platform::crypto::Ed25519PrivateKey::from_seed(platform::crypto::ByteView(bytes_));
  // A 32-byte seed always makes a key; only a broken crypto library refuses it.
  platform::runtime::assert_that(key.has_value(), "Ed25519 key derivation failed for a 32-byte seed");
  return NamespaceId(key->public_key());
}

velid_transport_core::CoreNodeAddr NodeAddr::to_core() const {
  // Filled by position, so the order must follow the fields of CoreNodeAddr; node_id lands in its
  // endpoint_id.
  return velid_transport_core::CoreNodeAddr{node_id, direct_addresses, relay_url};
}

}  // namespace velid::id
