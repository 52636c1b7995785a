/*
 * Converts bytes to base32 text and back by passing the bits through a 32-bit accumulator, with
 * `bits` counting those still waiting to be written. Decoding fails as a whole: bytes gathered
 * before an error are not returned.
 */
#include "platform/crypto/base32.h"

#include <cstddef>
#include <cstdint>

namespace platform::crypto {
namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// The 5-bit value of a character, or -1.
int value_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : data) {
    // Bits already written stay in `acc` until later shifts push them off the top, so each read
    // masks with 31.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
  }
  // Zeros fill the last character from below: 0xFF gives 31 ('7'), then the leftover 111 becomes
  // 11100, 28 ('4').
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> base32_decode(std::string_view text) {
  // Texts of 1, 3 or 6 characters (mod 8) end in the middle of a byte.
  const std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) {
    return fail(ErrorCode::invalid_encoding, "The base32 text has an impossible length.");
  }
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value_of(text[i]);
    if (v < 0) {
      return fail(ErrorCode::invalid_encoding,
                  "The base32 text has an invalid character at position " + std::to_string(i) + ".");
    }
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // `acc` still holds bits of finished bytes, so the mask keeps just the leftover ones.
  if ((acc & ((1u << bits) - 1)) != 0) {
    return fail(ErrorCode::invalid_encoding, "The base32 text has non-zero bits after its last byte.");
  }
  return out;
}

}  // namespace platform::crypto
