/*
 * Converts bytes to hex text and back, two characters per byte with the high nibble first. Both
 * encoders share one loop and differ only in their digit table. The decoder checks the length
 * before it allocates, then stops at the first bad character, so callers get either all the bytes
 * or an error.
 */
#include "platform/crypto/hex.h"

namespace platform::crypto {
namespace {

std::string encode_with(ByteView data, const char* digits) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(ByteView data) { return encode_with(data, "0123456789abcdef"); }
std::string hex_encode_upper(ByteView data) { return encode_with(data, "0123456789ABCDEF"); }

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return fail(ErrorCode::invalid_encoding, "Hex text has an odd number of characters.");
  }
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the earlier bad character of the pair: "0g" gives hi 0 and lo -1, so position 1,
      // while "gg" gives position 0.
      const std::size_t pos = hi < 0 ? 2 * i : 2 * i + 1;
      return fail(ErrorCode::invalid_encoding,
                  "Hex text has a character that is not a hex digit at position " + std::to_string(pos) + ".");
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace platform::crypto
