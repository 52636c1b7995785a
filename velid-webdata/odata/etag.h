// Entity tags: the weak ETag text of a row from its set's token columns,
// W/"item~item". Items are escaped so that the text needs nothing more in a
// header or a JSON string, and reversibly, so that a client's tag decodes
// back into the token values it was made from. Also If-Match and
// If-None-Match headers as a `Condition`.
//
//   std::string tag = etag::encode({{"Stamp", 3}}, row);   // W/"2024-05-01T10%3A00%3A00Z"
//   auto c = etag::Condition::parse(R"(W/"a", "b")");      // the tags a and b
//   c->matches(R"(W/"a")");                                // true
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_odata::etag {

using velid_webdata_ir::shared_str::SharedStr;
using velid_webdata_ir::value::Value;

// Appends the bytes, each one outside 0x21..0x7E and each of ! " % , \ ~
// written as %XX.
void escape(std::string& out, std::string_view bytes);
// Appends one value's item: "!" for null, decimal integers, trimmed decimals,
// escaped strings, unpadded base64url binaries, enum numbers, and any other
// kind as its string cast, escaped ("%00" when there is none).
void item(std::string& out, const Value& v);
// The ETag of a row from its token columns (name, cell index). An index past
// the row is an engine fault and reads as null.
std::string encode(std::span<const std::pair<SharedStr, std::size_t>> columns, std::span<const Value> row);
// The ETag of an entity known by named values, a missing one null; none for
// a set without token columns.
template <class Lookup>
std::optional<std::string> compute(const velid_webdata_catalog::entity_set::EntitySet& set, Lookup&& lookup) {
  const auto tokens = set.token_columns();
  if (!tokens) return std::nullopt;
  std::string out = "W/\"";
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    if (i > 0) out += '~';
    const std::optional<Value> v = lookup(std::string_view((*tokens)[i]));
    item(out, v ? *v : Value::null());
  }
  out += '"';
  return out;
}

// The bytes an item stands for: each "%" followed by two hexadecimal
// digits, every other byte one `escape` leaves as it is, and valid UTF-8 as
// a whole; none otherwise.
std::optional<std::string> unescape(std::string_view item);
// The unescaped text of an item read as a value of `target`: decimals by the
// decimal parser (facets not applied), binaries as unpadded base64url, enums
// as their signed member value, any other type as a cast of the text; none
// when it does not read.
std::optional<Value> read_as(const velid_webdata_ir::types::ScalarType& target, std::string_view text);
// The token values of (token name, item) pairs, in order: "!" is null, any
// other item is unescaped and read as its token property's type. None when
// any item fails or names no token property of the set.
std::optional<std::vector<Value>> decode(const velid_webdata_catalog::entity_set::EntitySet& set,
                                         std::span<const std::pair<std::string_view, std::string_view>> items);

// A parsed If-Match or If-None-Match header: "*", or the listed entity tags,
// each kept as its opaque text without quotes and weak prefix (every
// comparison is weak).
struct Condition {
  bool any = false;
  std::vector<std::string> tags;

  // None for a malformed header: anything but "*" or a comma-separated list
  // of quoted tags (a trailing comma allowed), an empty one included.
  static std::optional<Condition> parse(std::string_view header);
  // Whether the condition accepts `etag` (W/ and the quotes around it removed).
  bool matches(std::string_view etag) const;
  // The token values of each listed tag that decodes against the set's
  // token properties; a tag with the wrong number of items, or one that does
  // not decode, is passed over.
  std::vector<std::vector<Value>> tokens(const velid_webdata_catalog::entity_set::EntitySet& set) const;
  friend bool operator==(const Condition&, const Condition&) = default;
};

}  // namespace velid_webdata_odata::etag
