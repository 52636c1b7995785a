// Internal to the reader: the digit loops and the scan of the common short
// numbers, shared by the buffered reader and callers that read a number
// straight into a typed member, so that both give the very same value.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "strict-json/pow10.h"
#include "strict-json/read.h"
#include "strict-json/value.h"

namespace strict_json::number {

// Long digit runs (time stamps, ids) are read eight digits per step: the
// eight input bytes as byte lanes (the first byte lowest), each XOR '0', so
// that a digit's lane holds its value. Short numbers keep the byte loop,
// which is quicker for them, after one test of the lanes.

// Every lane holds a value below ten. No lane carries into the next: the sum
// is taken over the low seven bits only, the eighth is or-ed in.
inline bool all_digit_lanes(std::uint64_t x) {
  return ((((x & read::detail::repeat(0x7F)) + read::detail::repeat(0x76)) | x) & read::detail::repeat(0x80)) == 0;
}

// The value of eight digit lanes: pairs, then quads, then halves combined.
inline std::uint64_t eight_digit_value(std::uint64_t x) {
  x = ((x * ((10 << 8) + 1)) >> 8) & 0x00FF00FF00FF00FF;
  x = ((x * ((100 << 16) + 1)) >> 16) & 0x0000FFFF0000FFFF;
  return (x * ((std::uint64_t{10000} << 32) + 1)) >> 32;
}

// Reads the digits of text[i, limit) into `significand` and stops at the
// first byte that is not one. The caller bounds `limit` (at most the input's
// end) so that the significand cannot overflow.
[[gnu::always_inline]] inline void read_digit_run(std::string_view text, std::size_t& i, std::size_t limit,
                                                  std::uint64_t& significand) {
  while (i + 8 <= limit) {
    const std::uint64_t x = read::detail::load_le64(text.data() + i) ^ read::detail::repeat('0');
    if (!all_digit_lanes(x)) break;
    significand = significand * 100000000 + eight_digit_value(x);
    i += 8;
  }
  for (; i < limit; ++i) {
    // One unsigned difference is both the digit test and the digit.
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return;
    significand = significand * 10 + digit;
  }
}

// A number as the buffered tree holds it: Unsigned, Signed or Float, and
// its bits.
struct Short {
  ValueKind kind;
  std::uint64_t bits;
};

// The common numbers in one pass, from `i` (after the minus sign when not
// `positive`): up to 19 digits in all (so no overflow), an optional
// fraction, no exponent. Computes the same significand and exponent as the
// general steps, so the value is identical. Returns false, with `i`
// unchanged, for anything else.
[[gnu::always_inline]] inline bool scan_short(std::string_view text, std::size_t& i, bool positive, Short& out) {
  const std::size_t n = text.size();
  const std::size_t start = i;
  std::size_t at = i;
  std::uint64_t significand = 0;
  // At most 19 digits in all: the loops stop at `limit`, not at a count.
  std::size_t limit = std::min(n, at + 19);
  read_digit_run(text, at, limit, significand);
  const std::size_t digits = at - start;
  if (digits == 0 || (text[start] == '0' && digits > 1)) return false;
  std::size_t fraction = 0;
  if (at < n && text[at] == '.') {
    ++at;
    const std::size_t fraction_start = at;
    limit = std::min(n, at + (19 - digits));
    read_digit_run(text, at, limit, significand);
    fraction = at - fraction_start;
    if (fraction == 0) return false;
  }
  if (at < n) {
    const char c = text[at];
    if ((c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '.') return false;
  }
  if (fraction == 0) {
    if (positive) {
      out = {ValueKind::Unsigned, significand};
    } else if (significand == 0) {
      out = {ValueKind::Float, std::bit_cast<std::uint64_t>(-0.0)};
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out = {ValueKind::Signed, std::uint64_t{0} - significand};
    } else {
      // Nineteen digits may exceed 2^63: below -2^63 a number is a float.
      out = {ValueKind::Float, std::bit_cast<std::uint64_t>(-static_cast<double>(significand))};
    }
  } else {
    const double f = static_cast<double>(significand) / detail::pow10_table[fraction];
    out = {ValueKind::Float, std::bit_cast<std::uint64_t>(positive ? f : -f)};
  }
  i = at;
  return true;
}

}  // namespace strict_json::number
