// UTF-8 scalar values, one sequence at a time, for the case mappings and the
// text functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velid_webdata_ir::utf8 {

// The scalar value of the sequence starting at `i` (which must be inside `s`)
// and its length in `len`. A byte that starts no well-formed sequence
// (overlong, surrogate, past U+10FFFF, cut short) is taken alone: length 1 and
// no value.
std::optional<std::uint32_t> decode(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 form of scalar value `cp`.
void append(std::string& out, std::uint32_t cp);

}  // namespace velid_webdata_ir::utf8
