/*
 * Turns an offending value into the phrase an error message quotes. describe picks the wording by
 * kind and hands booleans, numbers and strings to their own functions. Floats are laid out by
 * float_text from their shortest round-trip digits, and strings are quoted with control characters
 * escaped.
 */
#include "strict-json/unexpected.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace strict_json::unexpected {

std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string unsigned_integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string signed_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out by hand.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  char digits[32];
  std::size_t n = 0;
  // Collects the digits without the point: 12.5 is written 1.25e+01 and leaves 125 with exponent
  // 1.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.' && n < sizeof digits) digits[n++] = *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    // from_chars does not accept a leading plus sign and would leave exp at 0.
    if (p < end && *p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  if (value == 0) {
    digits[0] = '0';
    n = 1;
    exp = 0;
  }
  char out[64];
  std::size_t o = 0;
  auto put = [&](char c) {
    if (o < sizeof out) out[o++] = c;
  };
  if (negative) put('-');
  // Plain notation runs from 1e-5 to just below 1e16: 1e15 gives 1000000000000000.0, 1e16 gives
  // 1e+16.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      put('0');
      put('.');
      // 1.5e-4 has exponent -4, so three zeros follow the point before 15, giving 0.00015.
      for (int z = 0; z < -exp - 1; ++z) put('0');
      for (std::size_t i = 0; i < n; ++i) put(digits[i]);
    } else {
      // 1500 has digits 15 and exponent 3, so four integer places are filled, padded with zeros.
      // The .0 added below keeps it distinct from an integer.
      auto int_len = static_cast<std::size_t>(exp) + 1;
      for (std::size_t i = 0; i < int_len; ++i) put(i < n ? digits[i] : '0');
      put('.');
      if (n <= int_len) {
        put('0');
      } else {
        for (std::size_t i = int_len; i < n; ++i) put(digits[i]);
      }
    }
  } else {
    put(digits[0]);
    if (n > 1) {
      put('.');
      for (std::size_t i = 1; i < n; ++i) put(digits[i]);
    }
    put('e');
    put(exp < 0 ? '-' : '+');
    char e[8];
    auto er = std::to_chars(e, e + sizeof e, exp < 0 ? -exp : exp);
    for (const char* q = e; q < er.ptr; ++q) put(*q);
  }
  return std::string(out, o);
}

std::string floating(double value) { return "floating point `" + float_text(value) + "`"; }

std::string string(std::string_view text) {
  std::string out = "string \"";
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and be taken for
  // control characters. This way UTF-8 sequences pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const BufferedValue& value) {
  switch (value.kind()) {
    case ValueKind::Null: return std::string(null);
    case ValueKind::Bool: return boolean(value.as_bool());
    case ValueKind::Unsigned: return unsigned_integer(value.as_unsigned());
    case ValueKind::Signed: return signed_integer(value.as_signed());
    case ValueKind::Float: return floating(value.as_float());
    case ValueKind::String: return string(value.as_string());
    case ValueKind::Array: return std::string(sequence);
    case ValueKind::Object: return std::string(map);
  }
  return std::string(null);
}

}  // namespace strict_json::unexpected
