// Typed property values: one JSON value turned into the IR value a property's
// Edm type demands, with the OData JSON conventions (integers in range,
// "NaN"/"INF"/"-INF" for floating point, decimals in exponent form, date and
// time literals), and the facet checks a converted value must pass. Every
// refusal is a complete message for the client.
//
//   auto v = values::value(EdmType::of(EdmType::Kind::Byte), values::JsonValue::number("256"));
//   // v.error() == "256 is out of the range of Edm.Byte"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/json_doc.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_catalog::values {

using velid_webdata_ir::value::Value;

// One JSON value as a reader hands it over: a number keeps its text as
// received (integers as plain digits), a string its decoded text. Arrays and
// objects are only told apart, never converted.
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string_view text;

  static JsonValue null() { return {}; }
  static JsonValue of_bool(bool b) { return {Kind::Bool, b, {}}; }
  static JsonValue number(std::string_view t) { return {Kind::Number, false, t}; }
  static JsonValue string(std::string_view t) { return {Kind::String, false, t}; }
  static JsonValue array() { return {Kind::Array, false, {}}; }
  static JsonValue object() { return {Kind::Object, false, {}}; }
};

// A value read whole, as `value_of` takes it; borrows the text of `json`.
JsonValue view(const json_doc::Json& json);

// The facets a set keeps for a date or time property (`SetWrites::temporal_of`).
using facts::TemporalFacets;

// The typed value, or the refusal. `property` names the value in the messages
// of encoded properties and oversized decimals.
std::expected<Value, std::string> value_of(std::optional<std::string_view> property, const entity_set::EdmType& type,
                                           const JsonValue& json);
inline std::expected<Value, std::string> value(const entity_set::EdmType& type, const JsonValue& json) {
  return value_of(std::nullopt, type, json);
}
// Nothing when the converted value fits the property's facets, else the refusal.
std::optional<std::string> check_facets(std::string_view property, const entity_set::EdmType& type,
                                        const std::optional<TemporalFacets>& facets, const Value& v);
// The text of a value in facet messages: 0005-01-31, 12:00:00.000500, RFC 3339 date-times.
std::string temporal_text(const Value& v);

}  // namespace velid_webdata_catalog::values
