/*
 * Turns records, whose fields are held by name, into rows in a source's column order, or stops at
 * the first error. rows_from_records matches fields to columns, passes each value through coerce,
 * then refuses null keys and unknown fields. coerce lets null through and hands scalar columns to
 * scalar, which keeps a value of the right kind or applies one of a few fixed conversions. A
 * Mismatch knows only the value and the type; rows_from_records adds the row and field to make a
 * CoerceError.
 */
#include "velid-webdata/backend_virtual/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_user::record {

namespace {

using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using SK = ScalarType::Kind;

// The result is a view into s and must not outlive the text behind it.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  // Empty or all-blank text has no first character to keep; npos passed on to substr would throw.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int b64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // "=" ends here too, so padding in a wrong place is refused by the same check as a foreign
  // character.
  return -1;
}

// Standard base64 with canonical padding: whole quads, at most two "=" at the
// end, and no bits set past the data.
std::optional<std::basic_string<unsigned char>> from_base64(std::string_view s) {
  // Empty text passes, skips the loop and decodes to zero bytes, which is a valid result and not a
  // failure.
  if (s.size() % 4 != 0) return std::nullopt;
  std::basic_string<unsigned char> out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int d[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = s[i + static_cast<std::size_t>(j)];
      // Padding counts only in the last two places of the final quad. It stands for zero bits, and
      // pad records how many bytes to leave out.
      if (c == '=' && last && j >= 2) {
        d[j] = 0;
        ++pad;
        continue;
      }
      // A digit after padding, as in "QQ=A", is refused.
      if (pad != 0) return std::nullopt;
      d[j] = b64_digit(c);
      if (d[j] < 0) return std::nullopt;
    }
    // Four digits of six bits make 24 bits: "QUI=" has the digits 16, 20, 8 and a padded 0, which
    // gives 0x414200 and so the bytes 0x41 and 0x42.
    const std::uint32_t n = (static_cast<std::uint32_t>(d[0]) << 18) | (static_cast<std::uint32_t>(d[1]) << 12) |
                            (static_cast<std::uint32_t>(d[2]) << 6) | static_cast<std::uint32_t>(d[3]);
    // The byte that padding drops has to be zero, so that each byte sequence has one accepted
    // spelling. "QUJ=" gives 0x414240, whose low byte is 0x40, and is refused although its first
    // two bytes equal those of "QUI=".
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n));
  }
  return out;
}

// none is the text for an absent facet; fit shows a missing precision as "*" and a missing scale
// as "0".
std::string facet_text(const std::optional<std::uint8_t>& f, std::string_view none) {
  return f ? std::to_string(*f) : std::string(none);
}

std::expected<Value, std::string> fit(const ir::decimal::Decimal& d, const ScalarType& col) {
  std::optional<std::uint32_t> p;
  std::optional<std::uint32_t> s;
  if (col.precision) p = *col.precision;
  if (col.scale) s = *col.scale;
  // Absent facets are passed on as empty optionals and not as zero. On failure the error is either
  // about precision or, in every other case, worded as too many decimal places.
  auto fitted = ir::decimal::fit_facets(d, p, s);
  if (fitted) return Value::decimal(*fitted);
  const auto& why = fitted.error();
  if (why.kind == ir::decimal::DecimalFit::Kind::Precision) {
    return std::unexpected(fmt::format("{} does not fit decimal({},{}): more than {} digits before the point",
                                       d.to_string(), facet_text(col.precision, "*"), facet_text(col.scale, "0"),
                                       why.precision));
  }
  return std::unexpected(fmt::format("{} has more than the {} decimal places of decimal({},{}); it is not rounded",
                                     d.to_string(), why.scale, facet_text(col.precision, "*"),
                                     facet_text(col.scale, "0")));
}

// A text parsed by the value's canonical reading for `col`.
std::optional<Value> parsed(std::string_view text, const ScalarType& col) {
  return ir::value::parse_canonical(trim(text), col);
}

// Null must be handled before this call, as coerce does, because no column kind accepts it here.
// Text is converted for decimal, date, time, duration, guid, JSON and binary columns only; the
// text "5" for an Int64 column is refused.
std::expected<Value, Mismatch> scalar(Value v, const ScalarType& col) {
  const std::string expected = ir::types::to_string(col);
  // Reads the kind of v at the moment it is called, so v must not have been moved from before an
  // error is built.
  const auto bad = [&](std::string message) {
    return std::unexpected(Mismatch{expected, kind(v), std::move(message)});
  };
  const auto other = [&] { return bad(fmt::format("expected {}, got {}", expected, kind(v))); };
  const Value::Kind vk = v.kind();
  const bool text = vk == Value::Kind::String;
  const std::string_view s = text ? v.as_string().view() : std::string_view();
  switch (col.kind) {
    case SK::Boolean:
      if (vk == Value::Kind::Boolean) return v;
      return other();
    case SK::Int64:
      if (vk == Value::Kind::Int64) return v;
      if (vk == Value::Kind::Double) {
        const double x = v.as_double();
        // Takes whole doubles only: 3.0 becomes 3, 3.5 is refused. NaN and infinity fail the first
        // comparison, which keeps them away from a cast that would be undefined. The limit lies
        // below 2^53, the range in which a double holds every whole number exactly.
        if (std::fabs(x) < 9000000000000000.0 && std::trunc(x) == x) {
          return Value::int64(static_cast<std::int64_t>(x));
        }
      }
      return other();
    case SK::UInt128:
      if (vk == Value::Kind::UInt128) return v;
      return other();
    case SK::Decimal: {
      ir::decimal::Decimal d;
      if (vk == Value::Kind::Decimal) {
        d = v.as_decimal();
      } else if (vk == Value::Kind::Int64) {
        d = ir::decimal::Decimal::from_i64(v.as_int64());
      } else if (text) {
        auto p = ir::decimal::Decimal::from_str(trim(s));
        if (!p) return bad(fmt::format("`{}` is not a decimal: {}", s, ir::decimal::ParseDecimalError::message()));
        d = *p;
      } else if (vk == Value::Kind::Double) {
        // Refused even for a whole number such as 2.0. Most decimal fractions, 0.1 among them,
        // have no exact double, so the digits meant can't be told from the value.
        return bad("a float cannot be stored in a decimal field exactly; pass text or an integer");
      } else {
        return other();
      }
      // Decimals, integers and text all pass through here, so each has to meet the column's
      // precision and scale.
      auto f = fit(d, col);
      if (!f) return bad(std::move(f.error()));
      return std::move(*f);
    }
    case SK::Double:
      if (vk == Value::Kind::Double) return v;
      if (vk == Value::Kind::Int64) return Value::dbl(static_cast<double>(v.as_int64()));
      return other();
    case SK::String:
      if (text) return v;
      return other();
    case SK::Date:
    case SK::TimeOfDay:
    case SK::DateTimeOffset:
    case SK::Duration:
    case SK::Guid:
    case SK::Json: {
      // The last arm can stand for Json without a test because the case labels above admit no
      // other kind.
      const Value::Kind same = col.kind == SK::Date             ? Value::Kind::Date
                               : col.kind == SK::TimeOfDay      ? Value::Kind::TimeOfDay
                               : col.kind == SK::DateTimeOffset ? Value::Kind::DateTimeOffset
                               : col.kind == SK::Duration       ? Value::Kind::Duration
                               : col.kind == SK::Guid           ? Value::Kind::Guid
                                                                : Value::Kind::Json;
      if (vk == same) return v;
      if (!text) return other();
      std::optional<Value> p;
      if (col.kind == SK::Json) {
        p = Value::json(trim(s));
      } else {
        p = parsed(s, col);
      }
      // The kind is checked as well as the presence of a value, so a parse that gave some other
      // kind is reported like a failed one.
      if (p && p->kind() == same) return std::move(*p);
      switch (col.kind) {
        case SK::Date: return bad(fmt::format("`{}` is not an ISO date (YYYY-MM-DD)", s));
        case SK::TimeOfDay: return bad(fmt::format("`{}` is not an ISO time (HH:MM:SS)", s));
        case SK::DateTimeOffset: return bad(fmt::format("`{}` is not an ISO 8601 timestamp", s));
        case SK::Duration: return bad(fmt::format("`{}` is not an ISO 8601 duration (PT1H)", s));
        case SK::Guid: return bad(fmt::format("`{}` is not a guid", s));
        default: return bad("not JSON text");
      }
    }
    case SK::Binary: {
      if (vk == Value::Kind::Binary) return v;
      if (!text) return other();
      // Text for a binary column is read as base64, never as raw bytes: "QUI=" stores two bytes,
      // not four.
      auto bytes = from_base64(trim(s));
      if (!bytes) return bad(fmt::format("`{}` is not base64", s));
      return Value::binary(std::move(*bytes));
    }
    case SK::Enum:
      // The enum's name must match the column's as well; a value of another enum is refused, and
      // so is plain text.
      if (vk == Value::Kind::Enum && v.as<ir::value::EnumValue>().ty == col.enum_name) return v;
      return other();
  }
  return other();
}

}  // namespace

std::string_view name(CoerceKind k) {
  switch (k) {
    case CoerceKind::UnknownField: return "unknown_field";
    case CoerceKind::BadValue: return "bad_value";
    case CoerceKind::KeyMissing: return "key_missing";
    case CoerceKind::WrongShape: return "wrong_shape";
  }
  return "bad_value";
}

std::string kind(const Value& v) { return ir::types::to_string(ir::value::type_of(v)); }

std::expected<Value, Mismatch> coerce(Value v, const Type& type) {
  // Null passes for every type, even those refused below; whether a column may be null is left to
  // the caller, and rows_from_records checks it for keys.
  if (v.kind() == Value::Kind::Null) return v;
  switch (type.kind) {
    case Type::Kind::Scalar: return scalar(std::move(v), type.scalar);
    case Type::Kind::Collection:
      // Only the outer kind is compared here, and the elements are handed on as they came.
      // Collections of anything but scalars go to the refusal at the end.
      if (type.element.kind == ir::types::ElementType::Kind::Scalar) {
        if (v.kind() == Value::Kind::Collection) return v;
        return std::unexpected(
            Mismatch{ir::types::to_string(type), kind(v), fmt::format("expected a collection, got {}", kind(v))});
      }
      break;
    default: break;
  }
  return std::unexpected(
      Mismatch{ir::types::to_string(type), kind(v),
               fmt::format("a field of type {} cannot be returned by a handler", ir::types::to_string(type))});
}

// Both the fields of a record and by_name run in ascending order of name, so a single forward walk
// pairs them. The first failing record ends the call and the rows built so far are discarded; no
// records give an empty result.
std::expected<std::vector<Row>, CoerceError> rows_from_records(const ir::source::SourceInfo& info,
                                                               std::vector<Record> records) {
  const std::size_t n = info.columns.size();
  // The columns by name, so that one walk of a record (its fields are kept
  // by name) finds each; and which of them are keys.
  std::vector<std::size_t> by_name(n);
  std::vector<bool> is_key(n);
  for (std::size_t c = 0; c < n; ++c) {
    by_name[c] = c;
    is_key[c] = std::find(info.keys.begin(), info.keys.end(), info.columns[c].name) != info.keys.end();
  }
  // Sorts positions and leaves info.columns alone, since rows must keep its order: columns width,
  // id give by_name 1, 0.
  std::sort(by_name.begin(), by_name.end(),
            [&](std::size_t a, std::size_t b) { return info.columns[a].name < info.columns[b].name; });
  // Shared by all records. The walk writes every slot again for each record, so a value moved out
  // for the previous row is never read.
  std::vector<Value> slots(n);
  std::vector<Row> rows;
  rows.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record& rec = records[i];
    // The record's first field that is no column (the least by name), told
    // only once every column's value has been checked.
    const ir::shared_str::SharedStr* extra = nullptr;
    auto it = rec.begin();
    for (const std::size_t c : by_name) {
      const auto& name = info.columns[c].name;
      // Fields that sort before this column can't match a later one either. With columns id, width
      // and fields colour, id, the walk notes colour as extra, takes id and finds nothing for
      // width.
      for (; it != rec.end() && it->first < name; ++it) {
        if (extra == nullptr) extra = &it->first;
      }
      if (it != rec.end() && it->first == name) {
        slots[c] = std::move(it->second);
        ++it;
      } else {
        // Clears what the previous record left, and lets an absent field take the same path as a
        // null one.
        slots[c] = Value();
      }
    }
    // Fields sorting after the last column are still unread here. An extra found earlier is kept
    // because it is the lesser name.
    if (it != rec.end() && extra == nullptr) extra = &it->first;
    Row row;
    row.reserve(n);
    // Goes by column order again, so of several bad values in a row the one reported belongs to
    // the first such column in info.columns.
    for (std::size_t c = 0; c < n; ++c) {
      const auto& col = info.columns[c];
      auto coerced = coerce(std::move(slots[c]), col.type);
      if (!coerced) {
        return std::unexpected(CoerceError{
            i, fmt::format("row {}: field `{}`: {}", i, col.name.view(), coerced.error().message), col.name.str(),
            std::move(coerced.error().expected), std::move(coerced.error().got), CoerceKind::BadValue});
      }
      // Tested on the coerced value, and per column: a bad value in an earlier column is reported
      // before a missing key in a later one.
      if (is_key[c] && coerced->kind() == Value::Kind::Null) {
        return std::unexpected(CoerceError{i,
                                           fmt::format("row {}: key field `{}` is null or missing", i, col.name.view()),
                                           col.name.str(), std::nullopt, std::nullopt, CoerceKind::KeyMissing});
      }
      row.push_back(std::move(*coerced));
    }
    // extra points to a key inside rec, which is still in place because the walk moved only the
    // values out. A record with both a bad value and an unknown field has already returned with
    // the bad value.
    if (extra != nullptr) {
      std::string names;
      for (const auto& col : info.columns) {
        if (!names.empty()) names += ", ";
        names += col.name.view();
      }
      return std::unexpected(
          CoerceError{i, fmt::format("row {}: `{}` is not a field (fields: {})", i, extra->view(), names), extra->str(),
                      std::nullopt, std::nullopt, CoerceKind::UnknownField});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velid_webdata_user::record
