// Display-side helpers of the capture path that the encoder decisions share.
//
// Integer tuning knobs of the capture path come from the environment, else
// from a "KEY=VAL" line of the knobs file, read afresh on every call so that
// an operator can retune a running host by editing that file:
//
//   if (auto v = display::env_u32("TAVRIC_VT_LL")) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::capture_mac::display {

inline constexpr std::string_view KNOBS_FILE = "/tmp/tavric-knobs";

// The environment variable `key`, trimmed and parsed as u32; else the value of
// the first line "key=value" (both sides trimmed) of the knobs file parsed as
// u32; else none. An unparsable variable falls through to the file; a missing
// file or an unparsable line gives none.
std::optional<std::uint32_t> env_u32(std::string_view key);

// The same with the knobs file given: for tests, which must not write the
// machine-wide file.
std::optional<std::uint32_t> env_u32_from(std::string_view key, std::string_view knobs_path);

// The first "key=value" line for `key` in the knobs file, trimmed, as text; none
// when the file or the line is missing.
std::optional<std::string> knob_text_from(std::string_view key, std::string_view knobs_path);

// Trims ASCII whitespace and parses a decimal u32 (no sign, no overflow).
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace tavric_host::capture_mac::display
