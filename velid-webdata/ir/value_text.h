// Canonical texts of scalar values: what a cast to string writes, what typed
// literals carry between their quotes, and what a cast from string accepts.
// Reading is strict: a text that is not in canonical form is rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir::value {

// None for Null, Binary, Enum, Collection, Row and Rows.
std::optional<std::string> canonical_string(const Value& v);
// The value of the target's kind that the text denotes; none for binary and enum targets.
std::optional<Value> parse_canonical(std::string_view text, const types::ScalarType& target);
// Reads the body of a typed literal given its prefix word ("date", "guid", "json",
// "enum", "binary", "uint128", "duration", "timeofday", "datetimeoffset").
std::optional<Value> parse_prefixed(std::string_view prefix, std::string_view body);
// Fits (rounding half away from zero) a decimal to a decimal type's facets.
std::optional<Value> fit_decimal(const decimal::Decimal& d, const types::ScalarType& target);

std::string format_double(double x);
std::string format_date_time_offset(const DateTimeOffset& v);
std::string format_date(const Date& d);
std::string format_time_of_day(const TimeOfDay& t);
std::string format_duration(const Duration& d);
std::string format_guid(const Guid& g);
std::optional<std::int32_t> parse_offset(std::string_view text);
bool is_date_shape(std::string_view text);
bool is_time_shape(std::string_view text);

}  // namespace velid_webdata_ir::value
