/*
 * Turns a JSON value into an engine value of a property's Edm type, checks such a value against
 * the property's facets and writes temporal values as text. `value_of` picks a converter by type
 * and answers with the value or a message. `check_facets` is a separate step on the finished
 * value, so a caller that needs precision, scale or year limits kept must call both. Nothing is
 * rounded to fit: a value that does not fit is refused with a message naming the property.
 */
#include "velid-webdata/catalog/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "velid-webdata/catalog/codec.h"
#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_catalog::values {

namespace {

using entity_set::EdmType;
using K = EdmType::Kind;
using velid_webdata_ir::decimal::Decimal;

// An exponent-form decimal is expanded only this far past its digits: any
// further and no decimal the engine holds (29 digits, 28 after the point)
// could come of it, so the text is refused before it is built.
constexpr std::int64_t kMaxExpansion = 64;

std::string expected(const EdmType& type) { return "expected a value of type " + std::string(type.name()); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims ASCII white space and the no-break and other Unicode spaces written in UTF-8.
std::string_view trimmed(std::string_view s) {
  // Answers the byte length of one leading space, or 0 when there is none. The length matters
  // because the Unicode spaces take two or three bytes, and removing only part of one would leave
  // broken UTF-8.
  auto space_at_front = [](std::string_view t) -> std::size_t {
    if (!t.empty() && blank(t.front())) return 1;
    if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) return 2;
    if (t.size() >= 3 && t.starts_with("\xE2\x80") &&
        (static_cast<unsigned char>(t[2]) <= 0x8A || t[2] == '\xA8' || t[2] == '\xA9' || t[2] == '\xAF'))
      return 3;
    if (t.starts_with("\xE3\x80\x80") || t.starts_with("\xE2\x81\x9F") || t.starts_with("\xE1\x9A\x80")) return 3;
    return 0;
  };
  auto space_at_back = [](std::string_view t) -> std::size_t {
    if (!t.empty() && blank(t.back())) return 1;
    for (const std::string_view w : {"\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                     "\xE3\x80\x80", "\xE2\x81\x9F", "\xE1\x9A\x80"}) {
      if (t.ends_with(w)) return w.size();
    }
    // E2 80 80 to E2 80 8A are the spaces U+2000 to U+200A, tested as a range rather than listed
    // one by one. The cast to unsigned is needed because a plain char may be signed, and these
    // bytes would then compare as negative.
    if (t.size() >= 3 && t.substr(t.size() - 3, 2) == "\xE2\x80" && static_cast<unsigned char>(t.back()) <= 0x8A)
      return 3;
    return 0;
  };
  for (std::size_t n = space_at_front(s); n != 0; n = space_at_front(s)) s.remove_prefix(n);
  for (std::size_t n = space_at_back(s); n != 0; n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// True for empty text too. `integer` therefore tests for empty first, while `decimal` relies on
// this to accept a number without a fraction.
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<Value, std::string> integer(const EdmType& type, const JsonValue& json) {
  // Only Int64 may also come as a JSON string. For the smaller integer types a quoted number is
  // refused.
  if (json.kind != JsonValue::Kind::Number && !(json.kind == JsonValue::Kind::String && type.kind == K::Int64)) {
    return std::unexpected(expected(type));
  }
  std::string_view t = trimmed(json.text);
  const bool negative = t.starts_with('-');
  // Takes off one sign at most, so "+-5" still holds a sign and fails the digit test. That test
  // also refuses "5.0" and "1e3", although their values are whole.
  if (t.starts_with('+') || negative) t.remove_prefix(1);
  if (t.empty() || !all_digits(t)) return std::unexpected(expected(type));
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::unexpected(expected(type));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::unexpected(expected(type));
  // The negation is done on the unsigned number, where it wraps without overflow. The lowest Int64
  // could not be reached by negating a signed value, as its positive counterpart does not exist.
  const std::int64_t v = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  switch (type.kind) {
    case K::Byte: lo = 0, hi = 255; break;
    case K::SByte: lo = -128, hi = 127; break;
    case K::Int16: lo = -32768, hi = 32767; break;
    case K::Int32: lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max(); break;
    default: break;
  }
  // The message names the number here, for example 256 for a Byte. A number too large even for
  // Int64 was refused above with the general message.
  if (v < lo || v > hi)
    return std::unexpected(std::to_string(v) + " is out of the range of " + std::string(type.name()));
  return Value::int64(v);
}

std::expected<Value, std::string> floating(const EdmType& type, const JsonValue& json) {
  // As strings only the three special values are taken, spelled exactly so; "1.5" in quotes is
  // refused. JSON numbers have no form for these values.
  if (json.kind == JsonValue::Kind::String) {
    if (json.text == "NaN") return Value::dbl(std::numeric_limits<double>::quiet_NaN());
    if (json.text == "INF") return Value::dbl(std::numeric_limits<double>::infinity());
    if (json.text == "-INF") return Value::dbl(-std::numeric_limits<double>::infinity());
    return std::unexpected(expected(type));
  }
  if (json.kind != JsonValue::Kind::Number) return std::unexpected(expected(type));
  double d = 0;
  const std::string_view t = json.text;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // A number too large for a double, such as 1e999, is refused instead of becoming infinity. The
  // end pointer must reach the end of the text, so trailing characters are refused as well.
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != t.data() + t.size() || !std::isfinite(d) ||
      ec == std::errc::result_out_of_range) {
    return std::unexpected(expected(type));
  }
  return Value::dbl(d);
}

std::optional<Value> read_decimal(std::string_view t) {
  auto d = Decimal::from_str(t);
  if (!d) return std::nullopt;
  return Value::decimal(*d);
}

// The exponent form written out plainly, or none when it is malformed, has
// no digits, or would expand past what any decimal the engine holds needs.
std::optional<std::string> expanded(std::string_view t) {
  const std::size_t e = t.find_first_of("Ee");
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view mantissa = t.substr(0, e);
  std::string_view exp_text = t.substr(e + 1);
  std::int32_t exponent = 0;
  // `from_chars` reads a minus sign but not a plus, so one plus is removed first. A second plus or
  // a lone minus is refused before parsing.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  if (exp_text.empty() || exp_text.starts_with('+') || (exp_text.starts_with('-') && exp_text.size() == 1)) {
    return std::nullopt;
  }
  const auto [ptr, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (ec != std::errc() || ptr != exp_text.data() + exp_text.size()) return std::nullopt;
  const bool negative = mantissa.starts_with('-');
  while (!mantissa.empty() && (mantissa.front() == '+' || mantissa.front() == '-')) mantissa.remove_prefix(1);
  const std::size_t dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // The characters are not checked to be digits here. That is left to `read_decimal`, which gets
  // the expanded text.
  const std::string digits = std::string(int_part) + std::string(frac_part);
  if (digits.empty()) return std::nullopt;
  const std::int64_t len = static_cast<std::int64_t>(digits.size());
  // `p` is where the decimal point falls within `digits` once the exponent is applied. For 12.5e-3
  // the digits are 125 and p is 2 - 3 = -1. It is held in 64 bits, so adding a large exponent
  // cannot overflow.
  const std::int64_t p = static_cast<std::int64_t>(int_part.size()) + exponent;
  // Must come before any zeros are appended, as 1e2000000000 would otherwise ask for two billion
  // of them.
  if (p < -kMaxExpansion || p - len > kMaxExpansion) return std::nullopt;
  std::string out = negative ? "-" : "";
  // Three cases by where the point falls. Before the digits: 12.5e-3 has p = -1 and gives 0.0125.
  // Among them: 1.25e1 has p = 2 and gives 12.5. At or after the end: 1.5e3 has p = 4 with two
  // digits and gives 1500.
  if (p < 1) {
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += digits;
  } else if (p < len) {
    out += digits.substr(0, static_cast<std::size_t>(p));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(p));
  } else {
    out += digits;
    out.append(static_cast<std::size_t>(p - len), '0');
  }
  return out;
}

std::expected<Value, std::string> decimal(std::optional<std::string_view> property, const EdmType& type,
                                          const JsonValue& json) {
  // Both JSON numbers and strings are taken, and both are read from their text. The value never
  // passes through a double, which could not hold all the digits.
  if (json.kind != JsonValue::Kind::Number && json.kind != JsonValue::Kind::String) {
    return std::unexpected(expected(type));
  }
  const std::string_view whole = trimmed(json.text);
  std::string_view t = whole;
  if (t.starts_with('+')) t.remove_prefix(1);
  // The text is tried as it stands first, and expanded only if that fails and it has an exponent.
  if (auto v = read_decimal(t)) return std::move(*v);
  if (auto plain = expanded(t)) {
    if (auto v = read_decimal(*plain)) return std::move(*v);
  }
  std::string_view unsigned_text = whole;
  if (unsigned_text.starts_with('+') || unsigned_text.starts_with('-')) unsigned_text.remove_prefix(1);
  const std::size_t dot = unsigned_text.find('.');
  const std::string_view int_part = unsigned_text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : unsigned_text.substr(dot + 1);
  // Chooses the message. Plain digits with at most one point are a well-formed number that could
  // not be held, so the limits are explained. Text such as "1.2.3" or a failed exponent form gets
  // the general message.
  if (!int_part.empty() && all_digits(int_part) && all_digits(frac)) {
    const std::string prefix = property ? "`" + std::string(*property) + "` is " : std::string();
    return std::unexpected(prefix + std::string(whole) +
                           " is beyond what the engine holds of Edm.Decimal: at most 29 significant digits, of which "
                           "at most 28 after the decimal point");
  }
  return std::unexpected(expected(type));
}

// Date, time, duration, GUID and binary strings are read by the $filter
// parser, so that a value in a body and the same literal in a filter are
// taken alike: the text must parse as one literal of the property's kind.
std::expected<Value, std::string> literal(const EdmType& type, const JsonValue& json) {
  if (json.kind != JsonValue::Kind::String) return std::unexpected(expected(type));
  const std::string_view s = json.text;
  Value::Kind kind = Value::Kind::Date;
  std::string text;
  // Durations and binaries are wrapped in their literal prefix and quotes. The other kinds leave
  // `text` empty, which marks them for the bare form below.
  switch (type.kind) {
    case K::Date: kind = Value::Kind::Date; break;
    case K::TimeOfDay: kind = Value::Kind::TimeOfDay; break;
    case K::DateTimeOffset: kind = Value::Kind::DateTimeOffset; break;
    case K::Guid: kind = Value::Kind::Guid; break;
    case K::Duration: kind = Value::Kind::Duration, text = "duration'" + std::string(s) + "'"; break;
    default: kind = Value::Kind::Binary, text = "binary'" + std::string(s) + "'"; break;
  }
  if (text.empty()) {
    // Bare text is handed to an expression parser, so characters that could form a larger
    // expression, a call, an escape or a quoted string are refused first.
    if (s.find_first_of(" ()%'") != std::string_view::npos) return std::unexpected(expected(type));
    text = std::string(s);
  }
  auto parsed = velid_webdata_odata_query::parse_filter(text, velid_webdata_odata_query::Options::defaults());
  if (!parsed) return std::unexpected(expected(type));
  // The whole text must have become a single literal. The kind is compared too, so a valid literal
  // of another kind, such as a time given for a date, is refused.
  const auto* lit = parsed->arena.get(parsed->root).get<velid_webdata_ir::expr::Literal>();
  if (lit == nullptr || lit->value.kind() != kind) return std::unexpected(expected(type));
  return lit->value;
}

std::string two(std::uint32_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// ".fff", ".ffffff" or ".fffffffff", the fewest that hold the nanoseconds; nothing for none.
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  std::string digits = std::to_string(nanos);
  // Pads to nine places so that leading zeros survive: 5000000 nanoseconds become 005000000 and
  // then ".005". `nanos` must be below one billion, or the subtraction would wrap.
  digits.insert(0, 9 - digits.size(), '0');
  if (nanos % 1000000 == 0) return "." + digits.substr(0, 3);
  if (nanos % 1000 == 0) return "." + digits.substr(0, 6);
  return "." + digits;
}

std::string date_text(const velid_webdata_ir::value::Date& d) {
  std::int32_t y = 0;
  std::uint32_t m = 0;
  std::uint32_t day = 0;
  d.ymd(y, m, day);
  // Widened to 64 bits before negating, as the lowest 32-bit year has no positive counterpart.
  std::string year = std::to_string(y < 0 ? -static_cast<std::int64_t>(y) : y);
  const std::size_t width = y < 0 ? 3 : 4;
  if (year.size() < width) year.insert(0, width - year.size(), '0');
  if (y < 0) year.insert(0, "-");
  return year + "-" + two(m) + "-" + two(day);
}

// `secs` counts from midnight: 3661 gives 01:01:01. The fraction is added only when there are
// nanoseconds.
std::string clock_text(std::uint32_t secs, std::uint32_t nanos) {
  return two(secs / 3600) + ":" + two(secs / 60 % 60) + ":" + two(secs % 60) + fraction(nanos);
}

std::string decimal_facets(const EdmType& type) {
  auto facet = [](std::optional<std::uint8_t> f) { return f ? std::to_string(*f) : std::string("variable"); };
  return "(Precision " + facet(type.precision) + ", Scale " + facet(type.scale) + ")";
}

// Counts digits in the decimal's text and answers a message when there are too many, or none when
// it fits. Zeros at either outer end do not count, so 1.50 fits Scale 1 and 0.5 has no digits
// before the point.
std::optional<std::string> decimal_fits(std::string_view property, const EdmType& type, const Decimal& d) {
  const std::string text = d.to_string();
  std::string_view digits = text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  const std::size_t dot = digits.find('.');
  std::string_view int_part = digits.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  while (!int_part.empty() && int_part.front() == '0') int_part.remove_prefix(1);
  if (type.scale && frac.size() > *type.scale) {
    return "`" + std::string(property) + "` is " + text + ", which has more than the " + std::to_string(*type.scale) +
           " decimal places the property keeps " + decimal_facets(type) + "; the value is not rounded";
  }
  if (type.precision) {
    // Scale places are reserved even when unused. With Precision 5 and Scale 2 three digits may
    // stand before the point, so 1234.5 is refused although it has five digits. An unset scale
    // reserves none, and the minimum keeps the unsigned subtraction from wrapping when the scale
    // exceeds the precision.
    const std::size_t allowed = *type.precision - std::min<std::size_t>(*type.precision, type.scale.value_or(0));
    if (int_part.size() > allowed) {
      return "`" + std::string(property) + "` is " + text + ", which has more than the " + std::to_string(allowed) +
             " digits before the decimal point the property keeps " + decimal_facets(type);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, std::string> value_of(std::optional<std::string_view> property, const EdmType& type,
                                           const JsonValue& json) {
  // Null is accepted for every type before the type is looked at. Whether the property may be null
  // is not checked here.
  if (json.kind == JsonValue::Kind::Null) return Value::null();
  switch (type.kind) {
    case K::String:
      if (json.kind != JsonValue::Kind::String) return std::unexpected(expected(type));
      return Value::string(velid_webdata_ir::shared_str::SharedStr(json.text));
    case K::Boolean:
      if (json.kind != JsonValue::Kind::Bool) return std::unexpected(expected(type));
      return Value::boolean(json.boolean);
    case K::Byte:
    case K::SByte:
    case K::Int16:
    case K::Int32:
    case K::Int64: return integer(type, json);
    case K::Single:
    case K::Double: return floating(type, json);
    case K::Decimal: return decimal(property, type, json);
    case K::Encoded:
      if (json.kind != JsonValue::Kind::String) {
        return std::unexpected("expected a string (" + type.codec.alias() + ")");
      }
      return codec::decode_for(property, type.codec, json.text);
    default: return literal(type, json);
  }
}

std::optional<std::string> check_facets(std::string_view property, const EdmType& type,
                                        const std::optional<TemporalFacets>& facets, const Value& v) {
  using VK = Value::Kind;
  if (type.kind == K::Decimal && v.kind() == VK::Decimal) return decimal_fits(property, type, v.as_decimal());
  // A null value passes: its kind matches none of the checks here or below.
  const bool temporal = type.kind == K::Date || type.kind == K::TimeOfDay || type.kind == K::DateTimeOffset;
  if (!temporal || !facets) return std::nullopt;
  // Precision 9 already covers every nanosecond digit, so only 0 to 8 can refuse anything. A plain
  // Date has no fraction and is left out.
  if (facets->precision && *facets->precision <= 8 && (v.kind() == VK::TimeOfDay || v.kind() == VK::DateTimeOffset)) {
    const std::uint32_t nanos = v.kind() == VK::TimeOfDay ? v.as<velid_webdata_ir::value::TimeOfDay>().nanos
                                                          : v.as<velid_webdata_ir::value::DateTimeOffset>().nanos;
    std::uint32_t unit = 1;
    // Builds the smallest step the precision can express, in nanoseconds. Precision 3 gives
    // 1000000, so .123456 leaves a remainder of 456000 and is refused, while .123 passes.
    for (std::uint32_t i = *facets->precision; i < 9; ++i) unit *= 10;
    if (nanos % unit != 0) {
      const std::string p = std::to_string(*facets->precision);
      return "`" + std::string(property) + "` is " + temporal_text(v) + ", which has more than the " + p +
             " fractional-second digits the property keeps ($Precision: " + p + "); the value is not rounded";
    }
  }
  if (facets->years && (v.kind() == VK::Date || v.kind() == VK::DateTimeOffset)) {
    std::int32_t year = 0;
    std::uint32_t m = 0;
    std::uint32_t d = 0;
    if (v.kind() == VK::Date) {
      v.as<velid_webdata_ir::value::Date>().ymd(year, m, d);
    } else {
      const std::int64_t secs = v.as<velid_webdata_ir::value::DateTimeOffset>().utc_secs;
      // Rounds down to the day, where plain division would round toward zero. One second before
      // the epoch gives -((1 + 86399) / 86400) = -1, the last day of 1969, not day 0. The year
      // tested is the one in UTC; the offset is not added.
      const auto days = static_cast<std::int32_t>(secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400));
      velid_webdata_ir::value::Date{days}.ymd(year, m, d);
    }
    if (year < facets->years->first || year > facets->years->second) {
      return "`" + std::string(property) + "` is " + temporal_text(v) + ", which is outside the years " +
             std::to_string(facets->years->first) + " to " + std::to_string(facets->years->second) +
             " the property keeps";
    }
  }
  return std::nullopt;
}

std::string temporal_text(const Value& v) {
  using VK = Value::Kind;
  if (v.kind() == VK::Date) return date_text(v.as<velid_webdata_ir::value::Date>());
  if (v.kind() == VK::TimeOfDay) {
    const auto& t = v.as<velid_webdata_ir::value::TimeOfDay>();
    return clock_text(t.secs, t.nanos);
  }
  if (v.kind() == VK::DateTimeOffset) {
    const auto& t = v.as<velid_webdata_ir::value::DateTimeOffset>();
    // The text shows local time, so the offset is added before splitting into day and clock. With
    // utc_secs 0 and offset -3600, local is -3600, the day is -1 and 82800 seconds remain:
    // 1969-12-31T23:00:00-01:00.
    const std::int64_t local = t.utc_secs + t.offset;
    const std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    // Because the day was rounded down, the rest lies between 0 and 86399 even before the epoch,
    // so the cast to unsigned loses nothing.
    const auto secs = static_cast<std::uint32_t>(local - days * 86400);
    std::string out = date_text({static_cast<std::int32_t>(days)}) + "T" + clock_text(secs, t.nanos);
    if (t.offset == 0) return out + "Z";
    // The sign is written separately, so hours and minutes are taken from the absolute offset.
    const std::int32_t off = t.offset < 0 ? -t.offset : t.offset;
    return out + (t.offset < 0 ? "-" : "+") + two(static_cast<std::uint32_t>(off / 3600)) + ":" +
           two(static_cast<std::uint32_t>(off / 60 % 60));
  }
  return velid_webdata_ir::value::to_string(v);
}

JsonValue view(const json_doc::Json& json) {
  using K = json_doc::Json::Kind;
  switch (json.kind) {
    case K::Null: return JsonValue::null();
    case K::Bool: return JsonValue::of_bool(json.boolean);
    case K::Number: return JsonValue::number(json.text);
    case K::String: return JsonValue::string(json.text);
    // Arrays and objects pass on only their kind, not their contents. That is enough for
    // `value_of`, whose converters accept neither and answer with a type message.
    case K::Array: return JsonValue::array();
    case K::Object: return JsonValue::object();
  }
  return JsonValue::null();
}

}  // namespace velid_webdata_catalog::values
