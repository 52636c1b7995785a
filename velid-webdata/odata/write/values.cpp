/*
 * Fits values to property types, compares them, and moves key values between typed form and URL
 * text. `coerce` widens numbers or decodes encoded text, and `same_key` compares through
 * `values_equal`, so an integer and a decimal of equal value match. `key_predicate` and
 * `key_filter` both write values through `key_text` and `key_literal`, while `key_values` reads
 * the `eq`/`and` form back. No state is kept between calls, and failures come back as an empty
 * optional or an error.
 */
#include "velid-webdata/odata/write/values.h"

#include <cmath>
#include <string>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/write/typed.h"

namespace velid_webdata_odata::write {

namespace {

using velid_webdata_ir::decimal::Decimal;
using Kind = Value::Kind;
using EdmKind = EdmType::Kind;

bool decimal_equal(const Decimal& a, const Decimal& b) { return cmp_value(a, b) == std::strong_ordering::equal; }

// Every "%27" back to "'" and every "%3A" back to ":".
std::string keep_quotes_and_colons(const std::string& encoded) {
  // Only a '%' with two characters after it can be an escape. "%2527" comes through unchanged,
  // because the pair after its '%' is "25", so an escaped percent sign never turns into a quote.
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const std::string_view hex(encoded.data() + i + 1, 2);
      if (hex == "27") {
        out += '\'';
        i += 2;
        continue;
      }
      if (hex == "3A") {
        out += ':';
        i += 2;
        continue;
      }
    }
    out += encoded[i];
  }
  return out;
}

}  // namespace

std::optional<Value> coerce(const EdmType& ty, Value v) {
  if (ty.kind == EdmKind::Encoded) {
    // Null skips the codec and fits whatever the type; other non-string values are refused, since
    // a codec decodes text.
    if (v.is_null()) return v;
    if (v.kind() != Kind::String) return std::nullopt;
    auto decoded = ty.codec.decode(v.as_string().view());
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  if (v.is_null()) return v;
  const velid_webdata_ir::types::ScalarType target = scalar_of(ty);
  using SK = velid_webdata_ir::types::ScalarType::Kind;
  switch (v.kind()) {
    case Kind::Int64:
      if (target.kind == SK::Int64) return v;
      if (target.kind == SK::Decimal) return Value::decimal(Decimal::from_i64(v.as_int64()));
      if (target.kind == SK::Double) return Value::dbl(static_cast<double>(v.as_int64()));
      return std::nullopt;
    case Kind::Decimal:
      if (target.kind == SK::Decimal) return v;
      if (target.kind == SK::Double) return Value::dbl(std::stod(v.as_decimal().to_string()));
      return std::nullopt;
    case Kind::Double:
      if (target.kind == SK::Double) return v;
      return std::nullopt;
    // The remaining kinds have no widening: they pass only when their own scalar kind is already
    // the target.
    default: break;
  }
  const std::optional<SK> own = scalar_kind_of(v);
  if (own && *own == target.kind) return v;
  return std::nullopt;
}

bool values_equal(const Value& a, const Value& b) {
  if (a.kind() == Kind::Double && b.kind() == Kind::Double) {
    const double x = a.as<double>();
    const double y = b.as<double>();
    // NaN is unequal to itself under ==, so the second test is what makes two NaNs match.
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.kind() == Kind::Decimal && b.kind() == Kind::Decimal) return decimal_equal(a.as_decimal(), b.as_decimal());
  if (a.kind() == Kind::Int64 && b.kind() == Kind::Decimal) {
    return decimal_equal(Decimal::from_i64(a.as_int64()), b.as_decimal());
  }
  // Swapping the operands lands in the branch above, so this recurses once at most.
  if (a.kind() == Kind::Decimal && b.kind() == Kind::Int64) return values_equal(b, a);
  return a == b;
}

bool same_key(const ValueList& a, const ValueList& b) {
  // With equal sizes, searching in one direction is enough as long as a name occurs once per list.
  // Two empty lists are the same key.
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    bool found = false;
    for (const auto& [other, v] : b) {
      if (other == name && values_equal(value, v)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string key_literal(const Value& v) {
  std::string text;
  switch (v.kind()) {
    case Kind::Boolean: text = v.as<bool>() ? "true" : "false"; break;
    case Kind::Int64: text = std::to_string(v.as_int64()); break;
    case Kind::Decimal: text = v.as_decimal().to_string(); break;
    case Kind::String: {
      text = "'";
      for (const char c : v.as_string().view()) {
        text += c;
        // A quote inside the string is doubled: it's becomes 'it''s'.
        if (c == '\'') text += '\'';
      }
      text += "'";
      break;
    }
    default: {
      text = velid_webdata_ir::value::to_string(v);
      const bool whole = v.kind() == Kind::Duration || v.kind() == Kind::Binary;
      const std::size_t first = text.find('\'');
      // Drops a type prefix and its quotes: datetimeoffset'2026-01-01T00:00:02Z' has its first
      // quote at 14 and 36 characters, so 20 are kept from position 15. Durations and binaries
      // keep theirs. The last condition requires the opening and closing quotes to be different
      // characters.
      if (!whole && text.size() >= 2 && text.back() == '\'' && first != std::string::npos && first + 1 < text.size()) {
        text = text.substr(first + 1, text.size() - first - 2);
      }
      break;
    }
  }
  return keep_quotes_and_colons(percent::encode(text));
}

std::expected<std::string, error::ODataError> key_text(const std::optional<EdmType>& ty, const Value& v) {
  // An encoded value is written as a quoted string, the form `coerce` accepts for such a type.
  // Null, or a property of unknown type, goes straight to `key_literal`.
  if (ty && ty->kind == EdmKind::Encoded && !v.is_null()) {
    auto encoded = ty->codec.encode(v);
    if (!encoded) return std::unexpected(error::ODataError::internal(encoded.error().to_string()));
    return key_literal(Value::string(std::move(*encoded)));
  }
  return key_literal(v);
}

std::expected<std::string, error::ODataError> key_predicate(const ValueList& key, const TypeLookup& types) {
  // A single key is written without its name, as "7"; an empty one skips the loop and gives an
  // empty text.
  if (key.size() == 1) return key_text(types(key.front().first.view()), key.front().second);
  std::string out;
  for (const auto& [name, value] : key) {
    auto text = key_text(types(name.view()), value);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!out.empty()) out += ',';
    out += name.view();
    out += '=';
    out += *text;
  }
  return out;
}

std::expected<std::string, error::ODataError> key_filter(const EntitySet& set, const ValueList& key,
                                                         std::string_view eq, std::string_view conj) {
  std::string out;
  // Names appear even for a single key. `eq` and `conj` are inserted as given, whereas the values
  // are already percent-encoded.
  for (const auto& [name, value] : key) {
    const auto* prop = set.prop(name.view());
    auto text = key_text(prop ? std::optional<EdmType>(prop->ty) : std::nullopt, value);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!out.empty()) out += conj;
    out += name.view();
    out += eq;
    out += *text;
  }
  return out;
}

std::expected<ValueList, std::string> key_values(const EntitySet& set, std::string_view text) {
  auto decoded = percent::decode(text);
  if (!decoded) return std::unexpected("the key `" + std::string(text) + "` is not well percent-encoded");
  const std::string_view all = *decoded;
  // Split at " and " outside quoted literals.
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A doubled quote flips the flag twice, so in "Name eq 'a'' and b' and No eq 2" the first "
    // and " stays inside the literal and only the second one splits.
    if (all[i] == '\'') quoted = !quoted;
    if (!quoted && all.substr(i, 5) == " and ") {
      parts.push_back(all.substr(start, i - start));
      start = i + 5;
      // The loop's own increment adds the fifth character of " and ".
      i += 4;
    }
  }
  parts.push_back(all.substr(start));
  ValueList out;
  for (const std::string_view part : parts) {
    // The first " eq " ends the name; a later one belongs to the literal.
    const std::size_t eq = part.find(" eq ");
    if (eq == std::string_view::npos)
      return std::unexpected("the key `" + std::string(all) + "` is not a key predicate");
    const std::string_view name = part.substr(0, eq);
    const auto* prop = set.prop(name);
    if (prop == nullptr || !set.is_key(name)) {
      return std::unexpected("`" + std::string(name) + "` is not a key property of `" + set.name.str() + "`");
    }
    auto v = literal_of(*prop, part.substr(eq + 4));
    if (!v) return std::unexpected(std::move(v.error()));
    // Takes the catalog's name, since `name` is a view into the local decoded text. The list holds
    // just the properties the text gave, in its order.
    out.emplace_back(prop->name, std::move(*v));
  }
  return out;
}

// The pointer aims into `values` and lasts only as long as that entry does. A null pointer means
// the name is absent, which differs from a stored null value.
const Value* find(const ValueList& values, std::string_view name) {
  for (const auto& [n, v] : values) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace velid_webdata_odata::write
