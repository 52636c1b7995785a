// Descriptions of an offending value, as type and value errors quote them:
// "integer `5`", "floating point `1.5`", "string \"a\"", "null", "sequence",
// "map", "boolean `true`".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "strict-json/value.h"

namespace strict_json::unexpected {

std::string boolean(bool value);
std::string unsigned_integer(std::uint64_t value);
std::string signed_integer(std::int64_t value);
std::string floating(double value);
std::string string(std::string_view text);
inline constexpr std::string_view null = "null";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";

// The description of a buffered value of any kind.
std::string describe(const BufferedValue& value);

// The shortest text that reads back as `value`, in the form the descriptions
// use: 1.0, -0.0, 0.0001, 1e+16, 2.5e-7.
std::string float_text(double value);

}  // namespace strict_json::unexpected
