/*
 * Treats the input as one big number and converts it between base 256 and base 58 by long
 * multiplication in a fixed-size, big-endian digit buffer. Both directions count the leading zeros
 * first, convert the rest, then put the zeros back, since a number alone cannot show them.
 */
#include "platform/crypto/base58.h"

#include <array>

namespace platform::crypto {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  // Stops at 58 so that the string's terminating NUL keeps the value -1.
  for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kReverse = make_reverse();

}  // namespace

std::string base58_encode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;

  // Big-endian base-58 digits of the number the remaining bytes spell.
  // log(256)/log(58) < 1.366, so this many digits always suffice.
  std::vector<std::uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;  // digits in use, counted from the end
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = data[i];
    std::size_t j = 0;
    // Multiplies the number so far by 256 and adds the byte. The loop must pass all `used` digits
    // even when the carry is zero. Bytes {0, 58} give one zero and the digits 1, 0, so the text is
    // "121".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  for (std::size_t i = digits.size() - used; i < digits.size(); ++i) out += kAlphabet[digits[i]];
  return out;
}

Result<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // log(58)/log(256) < 0.733.
  Bytes bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps characters above 127 from becoming negative indexes.
    const std::int8_t v = kReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return fail(ErrorCode::invalid_encoding,
                  "Base58 text has a character outside its alphabet at position " + std::to_string(i) + ".");
    }
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    std::size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  Bytes out(ones, 0);
  // Copies just the bytes in use, because the estimated buffer can have spare zeros in front that
  // are not part of the data.
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

}  // namespace platform::crypto
