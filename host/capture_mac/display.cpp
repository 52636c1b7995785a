#include "host/capture_mac/display.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/env/env.h"

namespace tavric_host::capture_mac::display {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::string> knob_text_from(std::string_view key, std::string_view knobs_path) {
  std::ifstream in{std::string(knobs_path)};
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trim(std::string_view(line).substr(0, eq)) != key) continue;
    return std::string(trim(std::string_view(line).substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> env_u32_from(std::string_view key, std::string_view knobs_path) {
  const std::string name(key);
  const platform::env::Value value = platform::env::read(name);
  if (const char* v = value.c_str()) {
    if (auto parsed = parse_u32(v)) return parsed;
  }
  if (auto text = knob_text_from(key, knobs_path)) return parse_u32(*text);
  return std::nullopt;
}

std::optional<std::uint32_t> env_u32(std::string_view key) { return env_u32_from(key, KNOBS_FILE); }

}  // namespace tavric_host::capture_mac::display
