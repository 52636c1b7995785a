// Turning the loosely typed records a virtual source returns into typed rows
// in the source's column order: every field is checked and converted against
// its column declaration, and the first problem says which row, which field,
// what was expected and what was found. Nothing is ever rounded to fit.
//
//   auto rows = rows_from_records(info, {{{"id", Value::dbl(42.0)}}});
//   // rows->at(0)[0] == Value::int64(42)
//   coerce(Value::string(" 2024-02-29 "), Type::scalar(Date));  // a date
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_user::record {

namespace ir = velid_webdata_ir;

// One source record: field name to value, in name order.
using Record = std::map<ir::shared_str::SharedStr, ir::value::Value>;
using Row = std::vector<ir::value::Value>;

enum class CoerceKind : std::uint8_t { UnknownField = 0, BadValue = 1, KeyMissing = 2, WrongShape = 3 };
// "unknown_field", "bad_value", "key_missing", "wrong_shape".
std::string_view name(CoerceKind k);

struct CoerceError {
  std::optional<std::uint64_t> row;
  std::string message;  // the display form
  std::optional<std::string> field;
  std::optional<std::string> expected;
  std::optional<std::string> got;
  CoerceKind kind = CoerceKind::BadValue;
};

struct Mismatch {
  std::string expected;
  std::string got;
  std::string message;
};

// The rows in record order, or the first problem; no partial result.
std::expected<std::vector<Row>, CoerceError> rows_from_records(const ir::source::SourceInfo& info,
                                                               std::vector<Record> records);
// One value converted for a column of type `type`; null passes unchanged.
std::expected<ir::value::Value, Mismatch> coerce(ir::value::Value v, const ir::types::Type& type);
// The display form of the value's type.
std::string kind(const ir::value::Value& v);

}  // namespace velid_webdata_user::record
