// A JSON member or a key literal typed as a property's value, and the facet
// checks a typed value must pass before it is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "strict-json/value.h"
#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_odata::write {

using velid_webdata_catalog::entity_set::EdmType;
using velid_webdata_catalog::entity_set::EntitySet;
using velid_webdata_catalog::entity_set::Property;
using velid_webdata_ir::value::Value;

// The IR scalar a property is written as (an encoded property: its stored integer).
velid_webdata_ir::types::ScalarType scalar_of(const EdmType& ty);
// The scalar kind of a plain value; none for null and structured values.
std::optional<velid_webdata_ir::types::ScalarType::Kind> scalar_kind_of(const Value& v);
// The JSON value in the property's type: "`Qty` takes an Edm.Int32, not `"x"`".
std::expected<Value, std::string> value_of(const Property& prop, const strict_json::BufferedValue& json);
// The literal text of a key or filter ("7", "'a''b'", "2024-01-31") in the property's type.
std::expected<Value, std::string> literal_of(const Property& prop, std::string_view text);
// A value the property of `set` can keep: an integer within its declared
// width ("`Qty` does not fit Edm.Byte: 300"), a decimal within its declared
// precision and scale, a date or time within the fractional-second digits
// and years the set declares for the property.
std::expected<void, std::string> check_facets(const EntitySet& set, const Property& prop, const Value& v);
// The JSON text of a value as a response would carry it (a string quoted).
std::string quoted(std::string_view text);

}  // namespace velid_webdata_odata::write
