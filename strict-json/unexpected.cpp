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
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (value == 0) {
    digits = "0";
    exp = 0;
  }
  std::string out = negative ? "-" : "";
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      auto int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

std::string floating(double value) { return "floating point `" + float_text(value) + "`"; }

std::string string(std::string_view text) {
  std::string out = "string \"";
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
