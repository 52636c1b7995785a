/*
 * Splits a finite double into sign, digits and exponent, and turns these parts back into text.
 * Both steps agree that zero has the single digit "0" and exponent 0.
 */
#include "velid-webdata/ir/internal/shortest_double.h"

#include <charconv>
#include <cstdlib>

namespace velid_webdata_ir::internal {

// For example, -1500.0 is first written as "-1.5e+03" and ends up as negative, digits "15",
// exponent 3.
ShortestDigits shortest_digits(double x) {
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits out;
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  const std::string_view mant = s.substr(0, e);
  for (char c : mant) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  std::string_view ex = s.substr(e + 1);
  bool neg = false;
  // from_chars does not accept a leading plus, so the sign is taken off by hand.
  if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) {
    neg = ex.front() == '-';
    ex.remove_prefix(1);
  }
  int v = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), v);
  out.exponent = neg ? -v : v;
  if (out.digits == "0") out.exponent = 0;
  return out;
}

std::string shortest_text(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const bool zero = d.digits == "0";
  if (zero || (d.exponent >= -4 && d.exponent < 16)) {
    if (d.exponent >= 0) {
      // Digits "12345" with exponent 2 have the point inside and give "123.45"; "15" with exponent
      // 3 is padded to "1500.0".
      if (n > d.exponent + 1) {
        out.append(d.digits, 0, static_cast<std::size_t>(d.exponent) + 1);
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.exponent) + 1);
      } else {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
        out += ".0";
      }
    } else {
      out += "0.";
      // Digits "15" with exponent -3 need two zeros after the point: "0.0015".
      out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
      out += d.digits;
    }
    return out;
  }
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

}  // namespace velid_webdata_ir::internal
