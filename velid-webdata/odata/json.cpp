/*
 * Turns result rows into JSON text, appended piece by piece to a string the caller owns. A shape
 * describes the columns, keys and expansions, and a row holds its cells at matching positions,
 * columns first and expansion cells after them. The encoded member names are worked out once per
 * shape in a plan; each row is then written from that plan, recursing through expanded entities
 * with the plan nested inside it. Cells end up in one value writer that matches the stored kind
 * against the declared type. A failure is returned as an error, and the output string may by then
 * hold a partial document, so the caller has to drop it.
 */
#include "velid-webdata/odata/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/crypto/base64.h"
#include "velid-webdata/catalog/binding.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata::json {

namespace ir = velid_webdata_ir;
using K = lower::EdmType::Kind;
using VK = ir::value::Value::Kind;

namespace {

// Appends to the text already in out instead of replacing it, as the other helpers here do. Names
// and string values go through it so that quotes and control characters inside them cannot end the
// JSON string early.
void quoted(std::string& out, std::string_view text) { error::push_json_string(out, text); }

// A finite double in its shortest round-trip digits d1...dn and decimal
// exponent e: plain for -5 <= e <= 15 (".0" when integral), otherwise
// d1[.d2...dn]e+e / e-e.
void finite_double(std::string& out, double d) {
  // The shortest scientific form of a double takes at most 24 characters, as in
  // -1.7976931348623157e+308, so 64 bytes suffice and the result's error code is not consulted.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // std::from_chars accepts a leading minus but no plus, so without this step "+03" would fail to
  // parse and the exponent would stay 0.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The sign is written first and dropped from the mantissa, so that the branches below deal with
  // digits alone. Negative zero therefore comes out as -0.0.
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero is settled here because it has no significant digit for the placement rules below to work
  // with.
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const auto n = static_cast<int>(digits.size());
  // The digits are placed by exponent. 0.00012 has digits 12 and exponent -4, which gives "0.",
  // three zeros and 12. 1200 has digits 12 and exponent 3, so two zeros and ".0" are added. 1234.5
  // has digits 12345 and exponent 3, so the point falls after the fourth digit.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      const std::size_t point = static_cast<std::size_t>(exponent) + 1;
      out += std::string_view(digits).substr(0, point);
      out += '.';
      out += std::string_view(digits).substr(point);
    }
    return;
  }
  // Outside the plain range, 1e16 is written as 1e+16 and 1.5e-7 as 1.5e-7. The exponent carries
  // its sign but no padding zero, unlike the text std::to_chars gave.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += std::string_view(digits).substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

// JSON has no number literal for NaN or the infinities, so these three go out as strings and
// finite values go out bare.
void dbl(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"INF\"" : "\"-INF\"";
  } else {
    finite_double(out, d);
  }
}

// Keeps just the tens and the units, so a value of 100 or more loses its higher digits; callers
// pass values below 100 when nothing may be lost.
void two_digits(std::string& out, std::uint64_t v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Hours, minutes, seconds and, when there is one, the nine-digit fraction
// without its trailing zeros.
void time_of_day(std::string& out, std::uint64_t secs, std::uint32_t nanos) {
  two_digits(out, secs / 3600);
  out += ':';
  two_digits(out, secs / 60 % 60);
  out += ':';
  two_digits(out, secs % 60);
  // The remainder keeps the fraction to nine digits, which the fixed nine-character view below
  // relies on. The zero test that follows guarantees a nonzero digit, so the stripping loop stops
  // before the view is empty: 500000000 becomes .5 and 1000 becomes .000001.
  nanos %= 1000000000U;
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", nanos);
  std::string_view fraction(buf, 9);
  while (fraction.back() == '0') fraction.remove_suffix(1);
  out += '.';
  out += fraction;
}

// Year (at least four digits after an optional "-", as the OData date
// grammar asks), month and day.
void date(std::string& out, const velid_webdata_ir::value::Date& d) {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  d.ymd(year, month, day);
  char buf[16];
  // The year is widened before it is negated, because the lowest 32-bit value has no positive
  // counterpart. Its sign is written apart so that padding counts digits only: year -5 becomes
  // -0005.
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year < 0 ? -static_cast<long long>(year) : year));
  if (year < 0) out += '-';
  out += buf;
  out += '-';
  two_digits(out, month);
  out += '-';
  two_digits(out, day);
}

// The local time and an offset of whole minutes, or the UTC time and "Z"
// for an offset of zero or one with seconds (which the form cannot carry).
void date_time_offset(std::string& out, const velid_webdata_ir::value::DateTimeOffset& v) {
  // The offset is in seconds. 19800 is a whole number of minutes and takes the local form, while
  // 19830 is not and falls back to UTC.
  const bool local = v.offset != 0 && v.offset % 60 == 0;
  std::int64_t at = v.utc_secs;
  if (local && __builtin_add_overflow(v.utc_secs, static_cast<std::int64_t>(v.offset), &at)) at = v.utc_secs;
  std::int64_t days = at / 86400;
  std::int64_t secs = at % 86400;
  // C++ division rounds toward zero, so a time before day zero needs a borrow. One second before
  // it gives day 0 and -1 seconds, which becomes day -1 and 86399 seconds, that is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The day count is computed in 64 bits but a Date takes 32, so it is clamped to the nearest end
  // of the range instead of wrapping round in the cast.
  days = std::clamp<std::int64_t>(days, INT32_MIN, INT32_MAX);
  date(out, velid_webdata_ir::value::Date{static_cast<std::int32_t>(days)});
  out += 'T';
  time_of_day(out, static_cast<std::uint64_t>(secs), v.nanos);
  if (!local) {
    out += 'Z';
    return;
  }
  // Hours and minutes are taken from the magnitude, since remainders of a negative offset would be
  // negative too. An offset of -12600 gives 3 hours and 210 % 60 = 30 minutes, written -03:30.
  const std::int64_t magnitude = v.offset < 0 ? -static_cast<std::int64_t>(v.offset) : v.offset;
  out += v.offset < 0 ? '-' : '+';
  two_digits(out, static_cast<std::uint64_t>(magnitude / 3600));
  out += ':';
  two_digits(out, static_cast<std::uint64_t>(magnitude / 60 % 60));
}

bool is_reference(const lower::Shape& shape) { return shape.target.kind == lower::ShapeTarget::Kind::Reference; }

// A key value as URL text: strings single-quoted with quotes doubled, typed
// literals without their prefix (durations and binaries keep it), all of it
// percent-encoded but for quotes and colons.
std::string key_literal(const ir::value::Value& v) {
  std::string text;
  switch (v.kind()) {
    case VK::Null: text = "null"; break;
    case VK::Boolean: text = v.as_bool() ? "true" : "false"; break;
    case VK::Int64: text = std::to_string(v.as_int64()); break;
    case VK::Double: text = ir::value::format_double(v.as_double()); break;
    case VK::String: {
      // Doubling the quote keeps it from ending the literal: O'Neil becomes 'O''Neil'.
      text = "'";
      for (const char c : v.as_string().view()) {
        text += c;
        if (c == '\'') text += '\'';
      }
      text += '\'';
      break;
    }
    case VK::Duration: text = "duration'" + ir::value::canonical_string(v).value_or("") + "'"; break;
    case VK::Binary: {
      // Binary keys are spelled in lowercase hex, while binary property values are written in
      // base64url by Writer::value. A null byte pointer gives the empty literal binary''.
      static constexpr char kHex[] = "0123456789abcdef";
      text = "binary'";
      if (const auto& bytes = v.as_binary()) {
        for (const std::uint8_t b : *bytes) {
          text += kHex[b >> 4U];
          text += kHex[b & 0xFU];
        }
      }
      text += '\'';
      break;
    }
    default: text = ir::value::canonical_string(v).value_or("null"); break;
  }
  std::string out = percent::encode(text);
  // Puts back the two characters that stay readable in a key, quote and colon. After a replacement
  // the index points at the restored character, and after any other escape at its percent sign, so
  // the increment moves on in both cases and the loop ends.
  for (std::size_t at = 0; (at = out.find('%', at)) != std::string::npos;) {
    const std::string_view esc = std::string_view(out).substr(at, 3);
    if (esc == "%27" || esc == "%3A") {
      out.replace(at, 3, esc == "%27" ? "'" : ":");
    }
    ++at;
  }
  return out;
}

// The text of a key value of a column: an encoded key in its codec's text.
std::optional<std::string> key_text(const lower::EdmType& ty, const ir::value::Value& v) {
  // An encoded key must be spelled as the codec's text, quoted like a string, or the key in the
  // URL would differ from the one in the entity's body. If the codec fails there is no text, and
  // entity_id then yields no id.
  if (ty.kind == K::Encoded && !v.is_null()) {
    auto text = ty.codec.encode(v);
    if (!text) return std::nullopt;
    return key_literal(ir::value::Value::string(*text));
  }
  return key_literal(v);
}

// Writes the pair without a trailing comma, for example "@VelidData.Hidden":["Name","Kind"], so
// the caller separates it from what follows. The name is fixed and does not follow the
// short_control_names setting.
void hidden_annotation(std::string& out, const std::vector<std::string_view>& names) {
  out += "\"@VelidData.Hidden\":[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    quoted(out, names[i]);
  }
  out += ']';
}

}  // namespace

// Builds root/Set(key) from the row. One key column gives the bare literal, as in Set('a'), and
// several give named parts in key_names order, as in Set(A=1,B='x'). There is no id when the shape
// has no key, a key column is absent from the shape or the row, a key cell is null, or its codec
// fails. Callers decide whether that is an error.
std::optional<std::string> entity_id(std::string_view service_root, const lower::Shape& shape, const Row& row) {
  if (shape.key_names.empty()) return std::nullopt;
  std::string predicate;
  for (const auto& name : shape.key_names) {
    const auto at = std::find_if(shape.cols.begin(), shape.cols.end(),
                                 [&](const lower::ShapeCol& c) { return c.prop.name == name; });
    // For a name that is not found the index equals the column count. The end test has to come
    // first in the condition below, before the row is indexed or the iterator is dereferenced.
    const auto i = static_cast<std::size_t>(at - shape.cols.begin());
    if (at == shape.cols.end() || i >= row.size() || row[i].is_null()) return std::nullopt;
    auto text = key_text(at->prop.ty, row[i]);
    if (!text) return std::nullopt;
    if (!predicate.empty()) predicate += ',';
    if (shape.key_names.size() > 1) {
      predicate += name.view();
      predicate += '=';
    }
    predicate += *text;
  }
  std::string id(service_root);
  id += '/';
  id += shape.set_name.view();
  id += '(';
  id += predicate;
  id += ')';
  return id;
}

namespace {

// The items of a context URL's select list: the selected columns of an
// explicit $select, then each expanded navigation with its own list in
// parentheses. Empty when there is neither.
std::string select_list(const lower::Shape& shape) {
  // Selecting Id and Name and expanding Items with Id selected gives Id,Name,Items(Id). The
  // parentheses of an expansion are written even when its own list is empty, as in Items(), so an
  // expansion without $select still shows up in the context URL.
  std::string out;
  const auto item = [&out](std::string_view text) {
    if (!out.empty()) out += ',';
    out += text;
  };
  if (shape.is_explicit) {
    for (const lower::ShapeCol& c : shape.cols) {
      if (c.visible) item(c.prop.name.view());
    }
  }
  for (const lower::ShapeExpand& e : shape.expands) {
    item(e.name.view());
    out += '(';
    if (!e.shape.empty()) out += select_list(e.shape.front());
    out += ')';
  }
  return out;
}

}  // namespace

// References are answered first because their context names neither the set nor a select list.
// Otherwise the list is added only when it is not empty, so a plain read gives root/$metadata#Set,
// with /$entity added for a single entity.
std::string Writer::context_url(const lower::Shape& shape, bool entity) const {
  if (is_reference(shape)) return service_root + (entity ? "/$metadata#$ref" : "/$metadata#Collection($ref)");
  std::string url = service_root + "/$metadata#" + shape.set_name.str();
  if (const std::string list = select_list(shape); !list.empty()) {
    url += '(';
    url += list;
    url += ')';
  }
  if (entity) url += "/$entity";
  return url;
}

// Under ieee754_compatible the count is a string, because a reader that holds numbers as doubles
// cannot represent integers above 2^53 exactly.
void Writer::count(std::string& out, std::uint64_t n) const {
  if (ieee754_compatible) {
    out += '"' + std::to_string(n) + '"';
  } else {
    out += std::to_string(n);
  }
}

namespace {

// The integer types that a double holds exactly, so Writer::value leaves them unquoted even under
// ieee754_compatible.
bool integral(K k) { return k == K::Byte || k == K::SByte || k == K::Int16 || k == K::Int32; }

}  // namespace

// Chooses the form by the stored kind and, where a case tests ty, requires the declared type to
// agree. A break out of the switch means the two do not fit and ends in the bug error at the
// bottom. Nothing is appended when this method fails.
std::expected<void, error::ODataError> Writer::value(std::string& out, const ir::value::Value& v,
                                                     const lower::EdmType& ty) const {
  if (v.kind() == VK::Null) {
    out += "null";
    return {};
  }
  // This comes before the switch because an encoded column shows the codec's text whatever kind is
  // stored; the cases below would judge the raw value by its own kind.
  if (ty.kind == K::Encoded) {
    auto text = ty.codec.encode(v);
    if (!text) return std::unexpected(error::ODataError::internal(text.error().to_string()));
    quoted(out, *text);
    return {};
  }
  switch (v.kind()) {
    case VK::Boolean: out += v.as_bool() ? "true" : "false"; return {};
    case VK::Int64: {
      // An integer stored in a floating column is written as a double, so 5 appears as 5.0, the
      // same as a cell that holds a real double.
      if (ty.kind == K::Single || ty.kind == K::Double) {
        dbl(out, static_cast<double>(v.as_int64()));
        return {};
      }
      // Int64 and Decimal can exceed what a double holds exactly. 9007199254740993 is quoted under
      // ieee754_compatible in an Int64 column, while 7 in an Int32 column stays bare.
      const bool wide = ty.kind == K::Int64 || ty.kind == K::Decimal;
      if (!wide && !integral(ty.kind)) break;
      const std::string n = std::to_string(v.as_int64());
      out += ieee754_compatible && wide ? '"' + n + '"' : n;
      return {};
    }
    case VK::Decimal: {
      if (ty.kind != K::Decimal) break;
      const std::string n = ir::value::canonical_string(v).value_or("0");
      out += ieee754_compatible ? '"' + n + '"' : n;
      return {};
    }
    case VK::Double:
      if (ty.kind != K::Single && ty.kind != K::Double) break;
      dbl(out, v.as_double());
      return {};
    case VK::String:
      if (ty.kind != K::String) break;
      quoted(out, v.as_string().view());
      return {};
    case VK::Binary: {
      const auto& bytes = v.as_binary();
      const platform::crypto::ByteView view =
          bytes ? platform::crypto::ByteView(bytes->data(), bytes->size()) : platform::crypto::ByteView();
      quoted(out, platform::crypto::base64url_encode(view));
      return {};
    }
    case VK::Date:
    case VK::TimeOfDay:
    case VK::DateTimeOffset:
    case VK::Duration: {
      std::string text;
      if (v.kind() == VK::Date) date(text, v.as<ir::value::Date>());
      if (v.kind() == VK::TimeOfDay) {
        const auto& t = v.as<ir::value::TimeOfDay>();
        time_of_day(text, t.secs, t.nanos);
      }
      if (v.kind() == VK::DateTimeOffset) date_time_offset(text, v.as<ir::value::DateTimeOffset>());
      // The magnitude's days, hours, minutes and seconds: P2D, PT0S, -PT1M30S, P1DT2H3M4.5S.
      if (v.kind() == VK::Duration) text += ir::value::format_duration(v.as<ir::value::Duration>());
      quoted(out, text);
      return {};
    }
    case VK::Guid: quoted(out, ir::value::format_guid(v.as<ir::value::Guid>())); return {};
    default: break;
  }
  return std::unexpected(
      error::ODataError::bug("a " + std::string(ty.name()) + " property holds " + ir::value::debug_string(v)));
}

// Gives a value as plain text rather than JSON. Strings are copied directly because the JSON route
// would leave escapes in them; other values go through value() and lose their surrounding quotes,
// so a date comes out bare and a null as the word null.
std::expected<void, error::ODataError> Writer::raw_value(std::string& out, const ir::value::Value& v,
                                                         const lower::EdmType& ty) const {
  if (v.kind() == VK::String && ty.kind != K::Encoded) {
    out += v.as_string().view();
    return {};
  }
  std::string text;
  if (auto ok = value(text, v, ty); !ok) return ok;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    out += std::string_view(text).substr(1, text.size() - 2);
  } else {
    out += text;
  }
  return {};
}

// Writes one column as a standalone document. The index is checked with at(), so a column outside
// the shape or the row throws instead of returning an error.
std::expected<std::string, error::ODataError> Writer::property(const lower::Shape& shape, const Row& row,
                                                               std::size_t col, bool hidden) const {
  const lower::ShapeCol& c = shape.cols.at(col);
  std::string out = "{";
  if (metadata != Metadata::None) {
    std::string url = service_root + "/$metadata#";
    if (auto id = entity_id(service_root, shape, row)) {
      std::string_view rest = *id;
      // The context needs the id relative to the service, so root/Set('a') is cut to Set('a') and
      // the column name follows: root/$metadata#Set('a')/Name. Without an id the column's type
      // name takes that place.
      if (rest.starts_with(service_root)) rest.remove_prefix(service_root.size());
      if (rest.starts_with('/')) rest.remove_prefix(1);
      url += rest;
      url += '/';
      url += c.prop.name.view();
    } else {
      url += c.prop.ty.name();
    }
    quoted(out, control("context"));
    out += ':';
    quoted(out, url);
    out += ',';
  }
  if (hidden) {
    hidden_annotation(out, {c.prop.name.view()});
    out += ',';
  }
  out += "\"value\":";
  if (auto ok = value(out, row.at(col), c.prop.ty); !ok) return std::unexpected(std::move(ok.error()));
  out += '}';
  return out;
}

namespace {}  // namespace

// Gives @context or @odata.context depending on short_control_names. Annotations attached to a
// property or navigation name are built elsewhere with the long odata prefix in both modes.
std::string Writer::control(std::string_view name) const {
  return (short_control_names ? "@" : "@odata.") + std::string(name);
}

namespace {

// Under full metadata, the "@odata.type" annotation a property's value
// needs: none for the types JSON itself tells apart.
std::optional<std::string> type_annotation(const lower::EdmType& ty) {
  // These three types need no annotation. Others lose the "Edm." prefix, so Edm.Int32 becomes
  // #Int32, and a name without that prefix is kept whole.
  if (ty.kind == K::String || ty.kind == K::Boolean || ty.kind == K::Double) return std::nullopt;
  std::string_view name = ty.name();
  if (name.starts_with("Edm.")) name.remove_prefix(4);
  return "#" + std::string(name);
}

}  // namespace

namespace {

// The colon is part of the result, so a planned key can be appended as it is and the value written
// straight after it, without escaping the name again for each row.
std::string encoded_key(std::string_view name) {
  std::string out;
  quoted(out, name);
  out += ':';
  return out;
}

}  // namespace

namespace {

// The members of a nested-paths entity: groups by path segment, in column
// order, each leaf one column's cell.
struct Node {
  std::string name;
  // Borrowed from the plan's column list, so a tree of nodes must not outlive the plan it was
  // built from.
  const Plan::Col* leaf = nullptr;  // none: a group
  std::vector<Node> members;
};

// Walks the path one segment at a time, creating groups as needed. Address/City creates the group
// Address with the leaf City, and a later Address/Zip finds that group and joins it, so both end
// up in one object.
void place(std::vector<Node>& members, std::string_view path, const Plan::Col& col) {
  std::vector<Node>* at = &members;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1)) {
    const std::string_view segment = path.substr(0, slash);
    auto group = std::find_if(at->begin(), at->end(), [&](const Node& n) { return n.name == segment; });
    if (group == at->end()) {
      at->push_back(Node{std::string(segment), nullptr, {}});
      // The push may move the vector's storage, which invalidates the iterator from the search, so
      // it is taken again from the new end.
      group = at->end() - 1;
    } else if (group->leaf != nullptr) {
      return;  // a property of that name is no group: the column is left out
    }
    at = &group->members;
  }
  at->push_back(Node{std::string(path), &col, {}});
}

// Writes the members of a group: a group as an object of its own members, a
// leaf as its value (after its type annotation under full metadata).
std::expected<void, error::ODataError> write_nodes(const Writer& w, std::string& out, const std::vector<Node>& members,
                                                   const lower::Shape& shape, const Row& row, bool& first) {
  // The comma flag comes from the caller because an entity may already have control members in the
  // same object. A group starts a fresh flag, since its own brace has just been opened.
  for (const Node& n : members) {
    if (!first) out += ',';
    first = false;
    if (n.leaf == nullptr) {
      quoted(out, n.name);
      out += ":{";
      bool inner = true;
      if (auto ok = write_nodes(w, out, n.members, shape, row, inner); !ok) return ok;
      out += '}';
      continue;
    }
    const ir::value::Value& v = row[n.leaf->cell];
    const lower::EdmType& ty = shape.cols[n.leaf->cell].prop.ty;
    if (w.metadata == Metadata::Full && !v.is_null()) {
      if (auto annotation = type_annotation(ty)) {
        quoted(out, n.name + "@odata.type");
        out += ':';
        quoted(out, *annotation);
        out += ',';
      }
    }
    quoted(out, n.name);
    out += ':';
    if (auto ok = w.value(out, v, ty); !ok) return ok;
  }
  return {};
}

}  // namespace

// Does the per-shape work once, so that a collection does not repeat the name escaping and key
// lookups for each row. Expanded shapes are planned recursively. The plan stores cell positions,
// so it may only be used with the shape it was made from.
Plan Writer::plan(const lower::Shape& shape) const {
  const bool full = metadata == Metadata::Full;
  Plan p;
  p.context_key = encoded_key(control("context"));
  p.id_key = encoded_key(control("id"));
  p.etag_key = encoded_key(control("etag"));
  p.edit_link_key = encoded_key(control("editLink"));
  for (std::size_t i = 0; i < shape.cols.size(); ++i) {
    const lower::ShapeCol& c = shape.cols[i];
    // Recorded before the visibility test, because the mask is needed for writing rows even when
    // its own column is not shown.
    if (!p.rolled_cell && c.prop.name.view() == "$rolled") p.rolled_cell = i;
    if (!c.visible) continue;
    Plan::Col col;
    col.key = encoded_key(c.prop.name.view());
    col.cell = i;
    for (std::size_t k = 0; k < shape.keys.size(); ++k) {
      if (shape.keys[k] == c.prop.name) {
        // The column's position among the shape's keys is also its bit number in the mask that
        // entity_body reads.
        col.rollup = k;
        break;
      }
    }
    if (full) {
      if (auto annotation = type_annotation(c.prop.ty)) {
        col.annotation = encoded_key(c.prop.name.str() + "@odata.type");
        quoted(*col.annotation, *annotation);
        *col.annotation += ',';
      }
    }
    p.cols.push_back(std::move(col));
    if (c.prop.name.view().find('/') != std::string_view::npos) p.nested_paths = true;
  }
  if (full) {
    for (const ir::shared_str::SharedStr& nav : shape.navigations) {
      const bool expanded = std::any_of(shape.expands.begin(), shape.expands.end(),
                                        [&](const lower::ShapeExpand& e) { return e.name == nav; });
      // An expanded navigation is written inline, so only the others get a link.
      if (!expanded) p.navigation_links.emplace_back(encoded_key(nav.str() + "@odata.navigationLink"), nav.str());
    }
    if (shape.type_name) {
      p.type_pair = encoded_key("@odata.type");
      quoted(*p.type_pair, "#" + *shape.type_name);
    }
  }
  // One entry is added per expansion, even one without a shape, which keeps this list index for
  // index in step with shape.expands, as entity_body requires.
  for (const lower::ShapeExpand& e : shape.expands) {
    Plan::Expand x;
    if (!e.shape.empty()) x.nested.push_back(plan(e.shape.front()));
    x.key = encoded_key(e.name.view());
    x.count_key = encoded_key(e.name.str() + "@odata.count");
    p.expands.push_back(std::move(x));
  }
  return p;
}

// Builds a plan for this single row, so many rows of one shape are better written through
// collection, which plans once. Only a top entity carries a context URL.
std::expected<void, error::ODataError> Writer::entity(std::string& out, const lower::Shape& shape, const Row& row,
                                                      bool top) const {
  return entity_body(out, plan(shape), shape, row, !top);
}

// Writes control members first, then properties, navigation links and expansions. The nested flag
// covers expanded entities and the rows of a collection alike, since in both cases the context
// belongs to the enclosing document.
std::expected<void, error::ODataError> Writer::entity_body(std::string& out, const Plan& plan,
                                                           const lower::Shape& shape, const Row& row,
                                                           bool nested) const {
  // The cells are later indexed by column position without further checks, so a row of the wrong
  // length has to be refused before anything is written.
  if (row.size() != shape.cols.size() + shape.expand_nodes) {
    return std::unexpected(error::ODataError::bug("a row of " + shape.set_name.str() + " has " +
                                                  std::to_string(row.size()) + " cells, expected " +
                                                  std::to_string(shape.cols.size() + shape.expand_nodes)));
  }
  const bool full = metadata == Metadata::Full;
  out += '{';
  bool first = true;
  const auto member = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    out += key;
  };
  if (!nested && metadata != Metadata::None) {
    member(plan.context_key);
    quoted(out, context_url(shape, true));
  }
  std::optional<std::string> id;
  if (shape.apply_rows) {
    if (is_reference(shape)) {
      return std::unexpected(error::ODataError::bug("a reference of " + shape.set_name.str() + " has no key"));
    }
    // Aggregated rows are no entities of the set: they have no id.
    if (metadata != Metadata::None) {
      member(plan.id_key);
      out += "null";
    }
  } else if (is_reference(shape) || full) {
    // A reference needs its id at whatever metadata level, because the id is its whole content:
    // the object is closed and the method returns before the etag and properties. Other entities
    // compute it only under full metadata, where a missing key merely drops the id and the links
    // built on it.
    id = entity_id(service_root, shape, row);
    if (is_reference(shape)) {
      if (!id) return std::unexpected(error::ODataError::bug("a reference of " + shape.set_name.str() + " has no key"));
      member(plan.id_key);
      quoted(out, *id);
      out += '}';
      return {};
    }
    if (plan.type_pair) member(*plan.type_pair);
    if (id) {
      member(plan.id_key);
      quoted(out, *id);
    }
  }
  if (shape.etag_cols && !shape.etag_cols->empty() && metadata != Metadata::None) {
    member(plan.etag_key);
    quoted(out, etag::encode(*shape.etag_cols, row));
  }
  if (full && id) {
    member(plan.edit_link_key);
    quoted(out, *id);
  }
  std::vector<std::string_view> hidden;
  for (const auto& [field, at] : shape.hidden_flags) {
    // Only a cell holding true counts; null, false or another kind leaves the field unlisted. The
    // flags just add names to the annotation and do not change what is written for the fields.
    if (at < row.size() && row[at].kind() == VK::Boolean && row[at].as_bool()) hidden.push_back(field.view());
  }
  if (!hidden.empty()) {
    if (!first) out += ',';
    first = false;
    hidden_annotation(out, hidden);
  }
  // A rollup row leaves out the rollup columns its "$rolled" mask marks.
  const std::uint64_t rolled = plan.rolled_cell && !shape.keys.empty() && row[*plan.rolled_cell].kind() == VK::Int64
                                   ? static_cast<std::uint64_t>(row[*plan.rolled_cell].as_int64())
                                   : 0;
  if (plan.nested_paths) {
    std::vector<Node> members;
    for (const Plan::Col& c : plan.cols) {
      // The tree is rebuilt for each row because the mask may drop different columns each time.
      // Columns are filtered before they are placed, so a group whose columns are all rolled up
      // does not appear as an empty object.
      if (c.rollup && ((rolled >> (*c.rollup % 64)) & 1U) != 0) continue;
      place(members, shape.cols[c.cell].prop.name.view(), c);
    }
    if (auto ok = write_nodes(*this, out, members, shape, row, first); !ok) return ok;
  }
  for (const Plan::Col& c : plan.cols) {
    if (plan.nested_paths) break;
    // With keys Region and City and a mask of 2, bit 0 is clear and Region stays, while bit 1 is
    // set and City is left out. The mask is 0 when there is none, so nothing is dropped. The
    // remainder keeps the shift below 64, beyond which it would be undefined.
    if (c.rollup && ((rolled >> (*c.rollup % 64)) & 1U) != 0) continue;
    const ir::value::Value& v = row[c.cell];
    if (!first) out += ',';
    first = false;
    // A null carries no type annotation, just as in write_nodes.
    if (c.annotation && !v.is_null()) out += *c.annotation;
    out += c.key;
    if (auto ok = value(out, v, shape.cols[c.cell].prop.ty); !ok) return ok;
  }
  if (full && id) {
    for (const auto& [key, nav] : plan.navigation_links) {
      member(key);
      quoted(out, *id + "/" + nav);
    }
  }
  const std::size_t expands = std::min(shape.expands.size(), plan.expands.size());
  for (std::size_t i = 0; i < expands; ++i) {
    if (auto ok = expanded(out, shape, shape.expands[i], plan.expands[i], row, first); !ok) return ok;
  }
  out += '}';
  return {};
}

// Writes one expansion as an optional count followed by its rows. Ordinals count from the end of
// the columns: with five columns, ordinal 1 is the cell at index 6. A cell outside the row is
// treated as missing and reported as a bug where it is needed.
std::expected<void, error::ODataError> Writer::expanded(std::string& out, const lower::Shape& shape,
                                                        const lower::ShapeExpand& e, const Plan::Expand& plan,
                                                        const Row& row, bool& first) const {
  const std::size_t base = shape.cols.size();
  const auto bug = [&](const std::string& text) { return std::unexpected(error::ODataError::bug(text)); };
  const auto shown = [](const ir::value::Value* v) { return v != nullptr ? ir::value::debug_string(*v) : "missing"; };
  const ir::value::Value* cell = e.has_rows && base + e.ordinal < row.size() ? &row[base + e.ordinal] : nullptr;
  if (e.has_rows && (cell == nullptr || e.shape.empty())) return bug("`" + e.name.str() + "` expanded to missing");
  std::optional<std::uint64_t> count;
  // In mode 0 the count is the number of rows in the expansion cell itself. In mode 1 it is read
  // from a separate cell, a row whose first item is the number. With other modes no count is
  // written.
  if (e.count_mode == 0) {
    if (cell == nullptr || cell->kind() != VK::Rows) return bug("`" + e.name.str() + "` expanded to " + shown(cell));
    count = cell->as_rows().size();
  } else if (e.count_mode == 1) {
    const ir::value::Value* c =
        e.count_ordinal && base + *e.count_ordinal < row.size() ? &row[base + *e.count_ordinal] : nullptr;
    if (c == nullptr || c->kind() != VK::Row) return bug("the count cell of `" + e.name.str() + "` is " + shown(c));
    const auto& items = c->as_row();
    if (items.empty() || items.front().kind() != VK::Int64) {
      return bug("the count of `" + e.name.str() + "` is " + shown(c));
    }
    // A negative number is raised to 0 first, since the unsigned cast would turn -1 into an
    // enormous count.
    count = static_cast<std::uint64_t>(std::max<std::int64_t>(items.front().as_int64(), 0));
  }
  if (count) {
    if (!first) out += ',';
    first = false;
    out += plan.count_key;
    this->count(out, *count);
  }
  // An expansion without rows ends here, so it can contribute just its count and no member of its
  // own name.
  if (cell == nullptr) return {};
  if (!first) out += ',';
  first = false;
  out += plan.key;
  const lower::Shape& nested = e.shape.front();
  if (plan.nested.empty()) return bug("`" + e.name.str() + "` has no plan");
  const Plan& inner = plan.nested.front();
  if (e.many) {
    if (cell->kind() != VK::Rows) return bug("`" + e.name.str() + "` expanded to " + shown(cell));
    out += '[';
    const auto& rows = cell->as_rows();
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k > 0) out += ',';
      if (auto ok = entity_body(out, inner, nested, rows[k], true); !ok) return ok;
    }
    out += ']';
    return {};
  }
  // A navigation to a single entity that has no target is written as null, whereas an empty
  // collection was written above as an empty array.
  if (cell->is_null()) {
    out += "null";
    return {};
  }
  if (cell->kind() != VK::Row) return bug("`" + e.name.str() + "` expanded to " + shown(cell));
  return entity_body(out, inner, nested, cell->as_row(), true);
}

// Follows the declared type down through objects and collections. A null is accepted at this
// level; whether a member may be null is decided in write_operation_row, which knows the field.
std::expected<void, error::ODataError> Writer::write_operation(std::string& out, const ir::value::Value& v,
                                                               const ir::operation::OperationType& ty) const {
  using OK = ir::operation::OperationType::Kind;
  if (v.is_null()) {
    out += "null";
    return {};
  }
  const auto misfit = [] {
    return std::unexpected(error::ODataError::internal("the result does not fit its supplied shape"));
  };
  switch (ty.kind) {
    case OK::Scalar: {
      // The value is checked against the declared scalar before it is mapped to a column type and
      // passed to value(), so operation results are formatted in the same way as entity
      // properties.
      if (auto bad = velid_webdata_catalog::binding::check_primitive(v, ty.scalar)) {
        return std::unexpected(error::ODataError::internal(*bad));
      }
      auto edm = velid_webdata_catalog::binding::edm(ty.scalar);
      if (!edm) return std::unexpected(error::ODataError::internal(edm.error()));
      return value(out, v, *edm);
    }
    case OK::Object:
      if (v.kind() != VK::Row) return misfit();
      return write_operation_row(out, v.as_row(), ty);
    case OK::Collection: {
      if (!ty.element) return misfit();
      // A collection of objects is held as rows and one of anything else as a collection value, so
      // the element type decides which kind must be present. A collection inside a collection
      // takes the second form and recurses.
      const bool objects = ty.element->kind == OK::Object;
      if (objects ? v.kind() != VK::Rows : v.kind() != VK::Collection) return misfit();
      out += '[';
      bool first = true;
      const auto next = [&] {
        if (!first) out += ',';
        first = false;
      };
      if (objects) {
        for (const auto& r : v.as_rows()) {
          next();
          if (auto ok = write_operation_row(out, r, *ty.element); !ok) return ok;
        }
      } else {
        for (const auto& item : v.as_collection().items()) {
          next();
          if (auto ok = write_operation(out, item, *ty.element); !ok) return ok;
        }
      }
      out += ']';
      return {};
    }
  }
  return misfit();
}

std::expected<void, error::ODataError> Writer::write_operation_row(std::string& out,
                                                                   const std::vector<ir::value::Value>& row,
                                                                   const ir::operation::OperationType& ty) const {
  // Cells match fields by position, so the counts must be equal. A type without fields accepts
  // only an empty row and writes {}.
  const std::size_t n = ty.fields ? ty.fields->size() : 0;
  if (row.size() != n)
    return std::unexpected(error::ODataError::internal("the result does not fit its supplied shape"));
  out += '{';
  for (std::size_t i = 0; i < n; ++i) {
    const ir::operation::OperationField& f = (*ty.fields)[i];
    // An optional member that is null is still written, with null as its value, so the object has
    // the same members for each result.
    if (row[i].is_null() && !f.optional) {
      return std::unexpected(error::ODataError::internal("a required result member is null"));
    }
    if (i > 0) out += ',';
    quoted(out, f.name.view());
    out += ':';
    if (auto ok = write_operation(out, row[i], f.ty); !ok) return ok;
  }
  out += '}';
  return {};
}

// Leaves the document open just after the bracket. The caller adds the rows with commas between
// them and then calls collection_tail, which allows rows to be written before the total or the
// next link is known.
std::string Writer::collection_head(const lower::Shape& shape, std::optional<std::uint64_t> count) const {
  std::string out = "{";
  if (metadata != Metadata::None) {
    quoted(out, control("context"));
    out += ':';
    quoted(out, context_url(shape, false));
    out += ',';
  }
  if (count) {
    quoted(out, control("count"));
    out += ':';
    // The parameter hides the method of the same name, so the call has to go through this.
    this->count(out, *count);
    out += ',';
  }
  out += "\"value\":[";
  return out;
}

// Closes what collection_head opened. A total given here comes after the rows; pass it to the head
// or to the tail but not both, or the member would appear twice.
void Writer::collection_tail(std::string& out, std::optional<std::uint64_t> trailing_count,
                             const std::optional<std::string>& next_link) const {
  out += ']';
  if (trailing_count) {
    out += ',';
    quoted(out, control("count"));
    out += ':';
    count(out, *trailing_count);
  }
  if (next_link) {
    out += ',';
    quoted(out, control("nextLink"));
    out += ':';
    quoted(out, *next_link);
  }
  out += '}';
}

// Joins head, rows and tail for rows that are already in memory. An error in one row discards the
// whole text, so the caller never receives a partial collection.
std::expected<std::string, error::ODataError> Writer::collection(const lower::Shape& shape,
                                                                 const std::vector<Row>& rows,
                                                                 std::optional<std::uint64_t> total,
                                                                 const std::optional<std::string>& next_link) const {
  std::string out = collection_head(shape, total);
  const Plan planned = plan(shape);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    if (auto ok = entity_body(out, planned, shape, rows[i], true); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The total was already written by the head, so none is passed here.
  collection_tail(out, std::nullopt, next_link);
  return out;
}

}  // namespace velid_webdata_odata::json
