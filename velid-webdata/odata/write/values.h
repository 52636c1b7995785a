// Values as writes see them: comparison, coercion into a property's type,
// and key values written back into URL text (entity ids, `Location`, key
// filters). Pure functions; nothing here touches a backend.
//
//   key_literal(Value::string("it's"));                     // "'it''s'"
//   key_predicate({{"Order", Value::int64(7)}, {"No", Value::int64(2)}}, types);  // "Order=7,No=2"
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::write {

using velid_webdata_catalog::entity_set::EdmType;
using velid_webdata_catalog::entity_set::EntitySet;
using velid_webdata_ir::shared_str::SharedStr;
using velid_webdata_ir::value::Value;

// (property name, value) pairs in the order their builder chose.
using ValueList = std::vector<std::pair<SharedStr, Value>>;
using TypeLookup = std::function<std::optional<EdmType>(std::string_view)>;

// The value in the property's type, or none. Integers widen to decimals and
// doubles, decimals to doubles; text never becomes anything but a string
// (or, for an encoded type, the integer its codec decodes).
std::optional<Value> coerce(const EdmType& ty, Value v);
// Doubles numerically (NaN equals NaN), decimals and integers by value,
// everything else by variant and payload.
bool values_equal(const Value& a, const Value& b);
// The same names with equal values, in any order.
bool same_key(const ValueList& a, const ValueList& b);
// The value as a URL key literal, percent-encoded with quotes and colons kept.
std::string key_literal(const Value& v);
// `key_literal`, an encoded property's value first written in its codec's text.
std::expected<std::string, error::ODataError> key_text(const std::optional<EdmType>& ty, const Value& v);
// The text between a key predicate's parentheses: "7", or "Order=7,No=2".
std::expected<std::string, error::ODataError> key_predicate(const ValueList& key, const TypeLookup& types);
// "Order eq 7 and No eq 2" with the given operator and conjunction texts.
std::expected<std::string, error::ODataError> key_filter(const EntitySet& set, const ValueList& key,
                                                         std::string_view eq, std::string_view conj);
// The key text of a path ("5", "'a''b'", "Order=7,No=2") typed by the set's
// key properties; the message says which part does not fit.
std::expected<ValueList, std::string> key_values(const EntitySet& set, std::string_view text);
// The value of a list by name, none when absent.
const Value* find(const ValueList& values, std::string_view name);

}  // namespace velid_webdata_odata::write
