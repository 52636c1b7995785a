/*
 * Turns what a client wrote for a property, a JSON value or a literal as text, into a typed Value,
 * or into the text of a refusal. value_of and literal_of decide by the property's type and the
 * form of the input, and both hand quoted text to from_text. scalar_of reduces the declared type
 * to the kind it is stored as, which drops the width of the small integers. So conversion accepts
 * 300 for a Byte, and the caller must run check_facets on the result to have it refused. No state
 * is kept between calls.
 */
#include "velid-webdata/odata/write/typed.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "velid-webdata/catalog/values.h"
#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::write {

namespace {

using velid_webdata_ir::decimal::Decimal;
using velid_webdata_ir::types::ScalarType;
using EdmKind = EdmType::Kind;
using SK = ScalarType::Kind;
using strict_json::ValueKind;

std::string refused(const Property& prop, std::string_view shown) {
  return "`" + prop.name.str() + "` takes an " + std::string(prop.ty.name()) + ", not `" + std::string(shown) + "`";
}

// Strings are shown quoted, so the text "5" and the number 5 look different in a refusal. Arrays
// and objects are cut short, so the message does not grow with them.
std::string shown_json(const strict_json::BufferedValue& json) {
  switch (json.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return json.as_bool() ? "true" : "false";
    case ValueKind::Unsigned: return std::to_string(json.as_unsigned());
    case ValueKind::Signed: return std::to_string(json.as_signed());
    case ValueKind::Float: return velid_webdata_ir::value::format_double(json.as_float());
    case ValueKind::String: return error::json_string(json.as_string());
    case ValueKind::Array: return "[...]";
    case ValueKind::Object: return "{...}";
  }
  return "?";
}

// A float gives nothing here, even a whole one, and value_of has no other branch that makes an
// integer of it, so 2.0 is refused for an Int64.
std::optional<std::int64_t> integer_of(const strict_json::BufferedValue& json) {
  if (json.kind() == ValueKind::Signed) return json.as_signed();
  if (json.kind() == ValueKind::Unsigned) {
    if (json.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(json.as_unsigned());
  }
  return std::nullopt;
}

// The whole text must be one number that fits: `12x` stops before the end, and a value outside the
// signed 64-bit range comes back as an error code.
std::optional<std::int64_t> integer_text(std::string_view text) {
  std::int64_t v = 0;
  // from_chars takes a minus but not a plus, so `+5` needs its sign removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// Both alphabets share one mapping, so a text may even mix them; -1 marks a character of neither.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Base64 or base64url, padding optional.
std::optional<std::basic_string<unsigned char>> base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes, and a rest of two or three carries one or two. A single one
  // left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::basic_string<unsigned char> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int d = base64_digit(c);
    if (d < 0) return std::nullopt;
    // acc is not masked: at most 12 bits are pending, and older ones shift off the top. `TWE=`
    // gives 18 bits, so the bytes 77 and 97, and the last 2 bits are dropped.
    acc = (acc << 6U) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> static_cast<unsigned>(bits)) & 0xFFU));
    }
  }
  return out;
}

// Boolean and the integers narrower than Int64 have no case and fall to default, so the JSON
// string "5" is refused for an Int32 but taken for an Int64.
std::optional<Value> from_text(const EdmType& ty, std::string_view text) {
  switch (ty.kind) {
    case EdmKind::String: return Value::string(std::string(text));
    case EdmKind::Encoded: {
      auto v = ty.codec.decode(text);
      if (!v) return std::nullopt;
      return std::move(*v);
    }
    case EdmKind::Binary: {
      auto bytes = base64(text);
      if (!bytes) return std::nullopt;
      return Value::binary(std::move(*bytes));
    }
    case EdmKind::Single:
    case EdmKind::Double:
      // Just these three names count as text for a float; a JSON string such as "1.5" is refused.
      if (text == "NaN") return Value::dbl(std::numeric_limits<double>::quiet_NaN());
      if (text == "INF") return Value::dbl(std::numeric_limits<double>::infinity());
      if (text == "-INF") return Value::dbl(-std::numeric_limits<double>::infinity());
      return std::nullopt;
    case EdmKind::Int64:
      if (auto v = integer_text(text)) return Value::int64(*v);  // IEEE754Compatible
      return std::nullopt;
    case EdmKind::Decimal: {
      auto d = Decimal::from_str(text);
      if (!d) return std::nullopt;
      return Value::decimal(*d);
    }
    case EdmKind::Date:
    case EdmKind::TimeOfDay:
    case EdmKind::DateTimeOffset:
    case EdmKind::Duration:
    case EdmKind::Guid: return velid_webdata_ir::value::parse_canonical(text, scalar_of(ty));
    default: return std::nullopt;
  }
}

// Int64 has no entry because a value held as Int64 cannot exceed it; without an entry check_facets
// skips the width test.
std::optional<std::pair<std::int64_t, std::int64_t>> width_of(EdmKind k) {
  switch (k) {
    case EdmKind::Byte: return std::pair<std::int64_t, std::int64_t>{0, 255};
    case EdmKind::SByte: return std::pair<std::int64_t, std::int64_t>{-128, 127};
    case EdmKind::Int16: return std::pair<std::int64_t, std::int64_t>{-32768, 32767};
    case EdmKind::Int32:
      return std::pair<std::int64_t, std::int64_t>{std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()};
    default: return std::nullopt;
  }
}

}  // namespace

// Several declared types share one stored kind, so the result alone cannot tell a Byte from an
// Int64, nor a plain integer from an Encoded property stored as Int64. Code that needs the
// difference tests ty.kind as well.
ScalarType scalar_of(const EdmType& ty) {
  switch (ty.kind) {
    case EdmKind::String: return ScalarType::of(SK::String);
    case EdmKind::Boolean: return ScalarType::of(SK::Boolean);
    case EdmKind::Byte:
    case EdmKind::SByte:
    case EdmKind::Int16:
    case EdmKind::Int32:
    case EdmKind::Int64: return ScalarType::of(SK::Int64);
    case EdmKind::Single:
    case EdmKind::Double: return ScalarType::of(SK::Double);
    case EdmKind::Decimal: return ScalarType::decimal(ty.precision, ty.scale);
    case EdmKind::Date: return ScalarType::of(SK::Date);
    case EdmKind::TimeOfDay: return ScalarType::of(SK::TimeOfDay);
    case EdmKind::DateTimeOffset: return ScalarType::of(SK::DateTimeOffset);
    case EdmKind::Duration: return ScalarType::of(SK::Duration);
    case EdmKind::Guid: return ScalarType::of(SK::Guid);
    case EdmKind::Binary: return ScalarType::of(SK::Binary);
    case EdmKind::Encoded:
      return ScalarType::of(ty.codec.stored == velid_webdata_catalog::codec::Stored::Int64 ? SK::Int64 : SK::UInt128);
  }
  return ScalarType::of(SK::String);
}

std::optional<ScalarType::Kind> scalar_kind_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Boolean: return SK::Boolean;
    case Value::Kind::Int64: return SK::Int64;
    case Value::Kind::UInt128: return SK::UInt128;
    case Value::Kind::Decimal: return SK::Decimal;
    case Value::Kind::Double: return SK::Double;
    case Value::Kind::String: return SK::String;
    case Value::Kind::Date: return SK::Date;
    case Value::Kind::TimeOfDay: return SK::TimeOfDay;
    case Value::Kind::DateTimeOffset: return SK::DateTimeOffset;
    case Value::Kind::Duration: return SK::Duration;
    case Value::Kind::Guid: return SK::Guid;
    case Value::Kind::Binary: return SK::Binary;
    default: return std::nullopt;
  }
}

std::expected<Value, std::string> value_of(const Property& prop, const strict_json::BufferedValue& json) {
  const EdmType& ty = prop.ty;
  std::optional<Value> out;
  switch (json.kind()) {
    // Null is accepted whatever the property, required or not: nullability is not decided here.
    case ValueKind::Null: return Value::null();
    case ValueKind::Bool:
      if (ty.kind == EdmKind::Boolean) out = Value::boolean(json.as_bool());
      break;
    case ValueKind::Signed:
    case ValueKind::Unsigned: {
      const auto i = integer_of(json);
      const SK k = scalar_of(ty).kind;
      // An Encoded property may be stored as Int64, so going by k alone would let a raw number
      // past its codec; it must come as text.
      if (ty.kind == EdmKind::Encoded) break;
      if (k == SK::Int64 && i) out = Value::int64(*i);
      if (k == SK::Decimal && i) out = Value::decimal(Decimal::from_i64(*i));
      // Reads the JSON number rather than i, which is empty above the Int64 maximum:
      // 18446744073709551615 is refused for an Int64 but becomes a rounded double here.
      if (k == SK::Double) {
        out = Value::dbl(json.kind() == ValueKind::Signed ? static_cast<double>(json.as_signed())
                                                          : static_cast<double>(json.as_unsigned()));
      }
      break;
    }
    case ValueKind::Float:
      if (scalar_of(ty).kind == SK::Double && ty.kind != EdmKind::Encoded) out = Value::dbl(json.as_float());
      if (ty.kind == EdmKind::Decimal) {
        if (auto d = Decimal::from_f64_shortest(json.as_float())) out = Value::decimal(*d);
      }
      break;
    case ValueKind::String: out = from_text(ty, json.as_string()); break;
    case ValueKind::Array:
    case ValueKind::Object: break;
  }
  if (!out) return std::unexpected(refused(prop, shown_json(json)));
  return std::move(*out);
}

std::expected<Value, std::string> literal_of(const Property& prop, std::string_view text) {
  // Bare null is the null value, while 'null' in quotes is text of four letters.
  if (text == "null") return Value::null();
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string inner;
    const std::string_view body = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
      inner += body[i];
      // A doubled quote stands for one: the first is appended and the second skipped, so 'it''s'
      // gives it's.
      if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
    }
    if (auto v = from_text(prop.ty, inner)) return std::move(*v);
    return std::unexpected(refused(prop, text));
  }
  const SK k = scalar_of(prop.ty).kind;
  if (prop.ty.kind == EdmKind::Boolean && (text == "true" || text == "false")) return Value::boolean(text == "true");
  // An Encoded literal is kept out here so that its digits reach the codec through from_text
  // below.
  if (k == SK::Int64 && prop.ty.kind != EdmKind::Encoded) {
    if (auto i = integer_text(text)) return Value::int64(*i);
  }
  if (k == SK::Decimal) {
    if (auto d = Decimal::from_str(text)) return Value::decimal(*d);
  }
  if (k == SK::Double) {
    double d = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // Requires the whole text: `1.5e3` gives 1500, while `1.5x` falls through and from_text
    // refuses it.
    if (ec == std::errc() && p == text.data() + text.size()) return Value::dbl(d);
  }
  // Bare dates and GUIDs end up here. from_text accepts any text for a String, so that type is
  // excluded: abc without quotes is refused.
  if (auto v = from_text(prop.ty, text); v && prop.ty.kind != EdmKind::String) return std::move(*v);
  return std::unexpected(refused(prop, text));
}

std::expected<void, std::string> check_facets(const EntitySet& set, const Property& prop, const Value& v) {
  if (v.kind() == Value::Kind::Int64) {
    // Both bounds are inclusive: 255 fits a Byte, 256 does not. A null or non-integer value skips
    // this test.
    if (const auto w = width_of(prop.ty.kind); w && (v.as_int64() < w->first || v.as_int64() > w->second)) {
      return std::unexpected("`" + prop.name.str() + "` does not fit " + std::string(prop.ty.name()) + ": " +
                             std::to_string(v.as_int64()));
    }
  }
  // Decimal digits, and the fractional-second digits and years the set
  // keeps for a date or time property.
  if (auto refused = velid_webdata_catalog::values::check_facets(prop.name.view(), prop.ty,
                                                                 set.writes.temporal_of(prop.name.view()), v)) {
    // The optional holds the refusal's text, so an empty one means the facets hold.
    return std::unexpected(std::move(*refused));
  }
  return {};
}

std::string quoted(std::string_view text) { return error::json_string(text); }

}  // namespace velid_webdata_odata::write
