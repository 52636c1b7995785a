// Entity tags: the weak ETag text of a row from its set's token columns,
// W/"item~item". Items are escaped so that the text needs nothing more in a
// header or a JSON string.
//
//   std::string tag = etag::encode({{"Stamp", 3}}, row);   // W/"2024-05-01T10%3A00%3A00Z"
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velid-webdata/catalog/entity_set.h"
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

}  // namespace velid_webdata_odata::etag
