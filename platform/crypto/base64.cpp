/*
 * Encodes and decodes base64 in two variants that share one encoder and one decoder loop,
 * differing in the alphabet passed in and in padding. The standard reader strips and checks
 * padding before it calls the shared decoder, while the URL reader passes its text straight
 * through. The reverse tables are built at compile time from the same alphabets the encoder uses.
 */
#include "platform/crypto/base64.h"

#include <array>

namespace platform::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  // Characters not in the alphabet, '=' among them, keep -1, which is how the decoder recognizes
  // them.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with four zero bits: 0xFF gives 63 ('/')
    // and 48 ('w'), so "/w==" with padding.
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text; `text` has already had its padding checked and removed.
Result<Bytes> decode_body(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return fail(ErrorCode::invalid_encoding, "Base64 text has an impossible length.");
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return fail(ErrorCode::invalid_encoding,
                  "Base64 text has a character outside its alphabet at position " + std::to_string(i) + ".");
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written, so that after the loop `acc` holds nothing but leftover bits.
      // Without this the final check would refuse valid text. "/w" leaves 0 and passes, while "/x"
      // leaves 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // A canonical encoder leaves the unused low bits of the last character zero.
  if (acc != 0) {
    return fail(ErrorCode::invalid_encoding, "Base64 text has non-zero trailing bits.");
  }
  return out;
}

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, kStandard, true); }
std::string base64url_encode(ByteView data) { return encode(data, kUrl, false); }

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail(ErrorCode::invalid_encoding, "Base64 text length is not a multiple of four.");
  }
  // Counts at most two '=' signs. A third one stays in the body and is refused there as a
  // character outside the alphabet.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (body.size() % 4 == 1) {
    return fail(ErrorCode::invalid_encoding, "Base64 text has too much padding.");
  }
  return decode_body(body, kStandardReverse);
}

// Padded text fails here, since '=' has no value in the URL table.
Result<Bytes> base64url_decode(std::string_view text) { return decode_body(text, kUrlReverse); }

}  // namespace platform::crypto
