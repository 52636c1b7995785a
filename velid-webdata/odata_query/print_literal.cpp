// Literals and type names of the OData text printer.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "velid-webdata/odata_query/print.h"

namespace velid_webdata_odata_query::print {
namespace {

namespace ir = velid_webdata_ir;
using ir::value::Value;
using Refusal = std::unexpected<std::string>;

// Pads on the left with zeros up to `width` and never cuts: 5 at width 2 gives `05`, 123 gives
// `123`. A minus sign would count towards the width and end up behind the zeros, so callers pass
// negative numbers only with width 1. The buffer holds any 64-bit number, which is why ec goes
// unread.
void digits(std::string& out, std::int64_t n, int width) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  const std::string text(buf.data(), end);
  if (static_cast<int>(text.size()) < width) out.append(static_cast<std::size_t>(width) - text.size(), '0');
  out += text;
}

// Scientific notation with the shortest mantissa that reads back to the same
// double: 1.5 -> 1.5e0, 0.001 -> 1e-3, -0.0 -> -0e0.
void double_text(std::string& out, double x) {
  // NaN and the infinities are dealt with first, since to_chars writes them without the exponent
  // that the code below splits on.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "INF" : "-INF";
    return;
  }
  std::array<char, 64> buf{};
  // to_chars writes a signed exponent of at least two digits, such as `1.5e+00` or `1e-03`. The
  // steps below drop a plus sign and the leading zeros but keep the last digit, which gives
  // `1.5e0` and `1e-3`.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = text.find('e');
  out += text.substr(0, e);
  out += 'e';
  std::string_view exp = text.substr(e + 1);
  const bool negative = exp.front() == '-';
  exp.remove_prefix(1);  // the sign
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  if (negative) out += '-';
  out += exp;
}

std::expected<void, std::string> date_text(std::string& out, std::int32_t days) {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  ir::value::Date{days}.ymd(year, month, day);
  // Checked before anything is appended; it also keeps the year within its four digits.
  if (year < 0 || year > 9999) return Refusal("a date outside years 0000..9999");
  digits(out, year, 4);
  out += '-';
  digits(out, month, 2);
  out += '-';
  digits(out, day, 2);
  return {};
}

void time_text(std::string& out, std::uint32_t secs, std::uint32_t nanos) {
  // A nanosecond count of a whole second or more marks a leap second and is carried into secs.
  // Second 86399 with 1,500,000,000 nanoseconds becomes second 86400 and prints as `23:59:60.500`.
  // At other times of day the carry simply gives the next second.
  if (nanos >= 1'000'000'000U) {  // a leap second
    secs += 1;
    nanos -= 1'000'000'000U;
  }
  const bool leap = secs >= 86400;
  const std::uint32_t s = leap ? 86399 : secs;
  digits(out, s / 3600, 2);
  out += ':';
  digits(out, (s / 60) % 60, 2);
  out += ':';
  digits(out, leap ? 60 : s % 60, 2);
  if (nanos == 0) return;
  out += '.';
  // Uses the shortest of three, six or nine digits that loses nothing: 5,000,000 nanoseconds print
  // as `.005`, and 1,500 as `.000001500`.
  if (nanos % 1'000'000 == 0) {
    digits(out, nanos / 1'000'000, 3);
  } else if (nanos % 1000 == 0) {
    digits(out, nanos / 1000, 6);
  } else {
    digits(out, nanos, 9);
  }
}

std::expected<void, std::string> date_time_text(std::string& out, const ir::value::DateTimeOffset& v) {
  // An offset that is not a whole number of minutes has no OData text: the
  // instant is written in UTC instead.
  const std::int32_t offset = v.offset % 60 == 0 ? v.offset : 0;
  std::int64_t local = 0;
  // The sum is checked because utc_secs may lie near the ends of its 64-bit range, where signed
  // overflow would be undefined.
  if (__builtin_add_overflow(v.utc_secs, static_cast<std::int64_t>(offset), &local)) {
    return Refusal("a date outside years 0000..9999");
  }
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  // Division rounds towards zero, so times before day 0 are moved to the day below: second -1
  // gives day 0 and rest -1, which becomes day -1 and second 86399.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // Must precede the cast, which could otherwise turn a far-off day into one that date_text
  // accepts.
  if (days < INT32_MIN || days > INT32_MAX) return Refusal("a date outside years 0000..9999");
  if (auto d = date_text(out, static_cast<std::int32_t>(days)); !d) return d;
  out += 'T';
  time_text(out, static_cast<std::uint32_t>(rest), v.nanos);
  const std::int32_t minutes = std::abs(offset / 60);
  // The sign comes from the offset itself, because the hour part loses it for offsets under an
  // hour: -1800 seconds print as `-00:30`. UTC prints as `+00:00`.
  out += offset < 0 ? '-' : '+';
  digits(out, minutes / 60, 2);
  out += ':';
  digits(out, minutes % 60, 2);
  return {};
}

// The sign is written once, ahead of `P`, and the parts are then taken from the absolute value.
// All four parts are written even when zero: 93,784 seconds give `duration'P1DT2H3M4S'`, and zero
// gives `duration'P0DT0H0M0S'`. A fraction, if there is one, has nine digits.
void duration_text(std::string& out, const ir::value::Duration& d) {
  ir::int128::i128 total = d.total_nanos();
  out += "duration'";
  if (total < 0) {
    out += '-';
    total = -total;
  }
  const auto secs = static_cast<std::int64_t>(total / 1'000'000'000);
  const auto nanos = static_cast<std::int64_t>(total % 1'000'000'000);
  out += 'P';
  digits(out, secs / 86400, 1);
  out += "DT";
  digits(out, (secs % 86400) / 3600, 1);
  out += 'H';
  digits(out, (secs % 3600) / 60, 1);
  out += 'M';
  digits(out, secs % 60, 1);
  if (nanos != 0) {
    out += '.';
    digits(out, nanos, 9);
  }
  out += "S'";
}

void guid_text(std::string& out, const ir::value::Guid& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < g.bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 hex digits, with the bytes taken
    // in stored order.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[g.bytes[i] >> 4];
    out += kHex[g.bytes[i] & 0xF];
  }
}

// Three bytes become four characters. A remainder of one byte gives two characters and of two
// bytes gives three, with no `=` padding: the single byte 0x4D becomes `TQ`.
void base64url(std::string& out, const std::basic_string<unsigned char>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return;
  const std::uint32_t n = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
  out += kAlphabet[(n >> 18) & 63];
  out += kAlphabet[(n >> 12) & 63];
  if (left == 2) out += kAlphabet[(n >> 6) & 63];
}

void string_text(std::string& out, std::string_view s) {
  out += '\'';
  for (const char c : s) {
    if (c == '\'') {
      out += "''";
    } else if (c == '%') {
      // Option text is percent-decoded before it is scanned, so a bare `%` would be taken for the
      // start of a triple. A quote is doubled for the scanner instead: `5% o'clock` prints as
      // `'5%25 o''clock'`.
      out += "%25";
    } else {
      out += c;
    }
  }
  out += '\'';
}

std::expected<void, std::string> scalar_type_name(const ir::types::ScalarType& s,
                                                  std::optional<ir::types::IntWidth> width, std::string& out) {
  using K = ir::types::ScalarType::Kind;
  using W = ir::types::IntWidth;
  switch (s.kind) {
    case K::Boolean: out += "Edm.Boolean"; return {};
    case K::Int64:
      // Integers share one kind, and the optional width tells them apart. Without a width the type
      // is the full Edm.Int64.
      if (!width) {
        out += "Edm.Int64";
      } else {
        out += *width == W::Byte    ? "Edm.Byte"
               : *width == W::SByte ? "Edm.SByte"
               : *width == W::Int16 ? "Edm.Int16"
                                    : "Edm.Int32";
      }
      return {};
    case K::UInt128: return Refusal("the uint128 type");
    case K::Decimal: out += "Edm.Decimal"; return {};
    case K::Double: out += "Edm.Double"; return {};
    case K::String: out += "Edm.String"; return {};
    case K::Date: out += "Edm.Date"; return {};
    case K::TimeOfDay: out += "Edm.TimeOfDay"; return {};
    case K::DateTimeOffset: out += "Edm.DateTimeOffset"; return {};
    case K::Duration: out += "Edm.Duration"; return {};
    case K::Guid: out += "Edm.Guid"; return {};
    case K::Binary: out += "Edm.Binary"; return {};
    case K::Json: return Refusal("the json type");
    case K::Enum: out += s.enum_name.view(); return {};
  }
  // Reached only by a kind that matches no case above.
  return Refusal("an unknown type");
}

}  // namespace

std::expected<void, std::string> type_name(const ir::types::Type& t, std::optional<ir::types::IntWidth> width,
                                           std::string& out) {
  using K = ir::types::Type::Kind;
  switch (t.kind) {
    case K::Null: return Refusal("the null type");
    case K::Scalar: return scalar_type_name(t.scalar, width, out);
    case K::Struct: out += t.name.view(); return {};
    case K::Collection: {
      out += "Collection(";
      // An element carries no width here, so a collection of integers is named
      // `Collection(Edm.Int64)`. On a refusal the opening text has already been appended, and the
      // caller has to drop it.
      if (t.element.kind == ir::types::ElementType::Kind::Struct) {
        out += t.element.name.view();
      } else if (auto e = scalar_type_name(t.element.scalar, std::nullopt, out); !e) {
        return e;
      }
      out += ')';
      return {};
    }
  }
  return Refusal("an unknown type");
}

// Appends to `out` as it goes. A refusal inside a collection leaves the items before it in place,
// so the text counts only on success.
std::expected<void, std::string> literal(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return {};
    case Value::Kind::Boolean: out += v.as_bool() ? "true" : "false"; return {};
    case Value::Kind::Int64: digits(out, v.as_int64(), 1); return {};
    case Value::Kind::UInt128: return Refusal("a uint128 value");
    case Value::Kind::Decimal: {
      const std::string text = v.as_decimal().to_string();
      // The point is what marks the literal as a decimal: `5.0` is printed, `5` is refused.
      if (text.find('.') == std::string::npos) {
        return Refusal("a decimal with scale 0 (it would read back as an integer)");
      }
      out += text;
      return {};
    }
    case Value::Kind::Double: double_text(out, v.as_double()); return {};
    case Value::Kind::String: string_text(out, v.as_string().view()); return {};
    case Value::Kind::Date: return date_text(out, v.as<ir::value::Date>().days);
    case Value::Kind::TimeOfDay: {
      const auto& t = v.as<ir::value::TimeOfDay>();
      time_text(out, t.secs, t.nanos);
      return {};
    }
    case Value::Kind::DateTimeOffset: return date_time_text(out, v.as<ir::value::DateTimeOffset>());
    case Value::Kind::Duration: duration_text(out, v.as<ir::value::Duration>()); return {};
    case Value::Kind::Guid: guid_text(out, v.as<ir::value::Guid>()); return {};
    case Value::Kind::Binary:
      out += "binary'";
      // Without bytes to encode, the literal is just the empty `binary''`.
      if (v.as_binary()) base64url(out, *v.as_binary());
      out += '\'';
      return {};
    case Value::Kind::Json: return Refusal("a json value");
    case Value::Kind::Enum: {
      const auto& e = v.as<ir::value::EnumValue>();
      out += e.ty.view();
      out += '\'';
      // An enum value prints as its number between the quotes, for example `Ns.Color'3'`, not as
      // member names.
      digits(out, e.value, 1);
      out += '\'';
      return {};
    }
    case Value::Kind::Collection: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_collection().items()) {
        if (!first) out += ',';
        first = false;
        // Items go through the same function, so nested collections come out as nested brackets,
        // and one item that can't be printed refuses the whole collection.
        if (auto r = literal(item, out); !r) return r;
      }
      out += ']';
      return {};
    }
    case Value::Kind::Row:
    case Value::Kind::Rows: return Refusal("a row value");
  }
  return Refusal("an unknown value");
}

}  // namespace velid_webdata_odata_query::print
