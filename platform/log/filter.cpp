/*
 * Turns filter text into a default level plus a list of per-target levels, and looks up the level
 * for a target. Parsing splits the text at commas and stores each directive, with a later one
 * replacing an earlier one for the same target. Lookup scans the list and falls back to the
 * default when nothing covers the target.
 */
#include "platform/log/filter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  static constexpr std::array<std::string_view, 6> names = {"off", "error", "warn", "info", "debug", "trace"};
  // The table is indexed by the enumerator's value, so its order must match that of Level.
  return names[static_cast<std::size_t>(level)];
}

// Ignores case and surrounding spaces, and takes "warning" for warn. Empty text is an error.
std::expected<Level, std::string> parse_level(std::string_view text) {
  std::string lower;
  for (char c : trim(text)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "warning") return Level::warn;
  for (auto level : {Level::off, Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    if (lower == level_name(level)) return level;
  }
  return std::unexpected("\"" + std::string(text) + "\" is not a log level.");
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Stray commas are allowed: "info,,a=debug" gives two directives.
    if (item.empty()) continue;
    any = true;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::unexpected(level.error());
      filter.default_level_ = *level;
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    if (target.empty() || !std::all_of(target.begin(), target.end(), is_target_char)) {
      return std::unexpected("\"" + std::string(item) + "\" does not name a log target.");
    }
    // Only the first '=' splits, so "a=b=debug" fails because "b=debug" is no level.
    auto level = parse_level(item.substr(eq + 1));
    if (!level) return std::unexpected(level.error());
    filter.add_directive(target, *level);
  }
  if (!any) return std::unexpected(std::string("The log filter is empty."));
  return filter;
}

void Filter::add_directive(std::string_view target, Level level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  directives_.push_back({std::string(target), level});
}

// With "info,a=warn,a::b=trace", the target "a::b::c" gets trace, "a::x" gets warn and "a::bc"
// gets warn too. The list order does not matter, as two covering targets of equal length would be
// the same target.
Level Filter::level_for(std::string_view target) const noexcept {
  Level level = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    if ((!matched || d.target.size() > best) && covers(d.target, target)) {
      level = d.level;
      best = d.target.size();
      matched = true;
    }
  }
  return level;
}

// Levels compare by verbosity, so the largest is the most verbose.
Level Filter::max_level() const noexcept {
  Level level = default_level_;
  for (const auto& d : directives_) level = std::max(level, d.level);
  return level;
}

}  // namespace platform::log
