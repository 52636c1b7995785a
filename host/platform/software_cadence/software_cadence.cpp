#include "host/platform/software_cadence/software_cadence.h"

#include <algorithm>
#include <limits>

#include "platform/env/env.h"

namespace tavric_host::software_cadence {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text, bool trim) {
  if (trim) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t env_u32(std::string_view name, std::uint32_t fallback) {
  const platform::env::Value v = platform::env::read(name);
  const auto text = v.text();
  if (!text) return fallback;
  return parse_u32(*text, true).value_or(fallback);
}

Cadence Cadence::from_env() {
  Cadence c;
  c.low_change_fps = env_u32("TAVRIC_SW_LOW_CHANGE_FPS", 5);
  c.low_change_pct = std::min<std::uint32_t>(env_u32("TAVRIC_SW_LOW_CHANGE_PCT", 5), 100);
  c.input_quiet_us = std::uint64_t{env_u32("TAVRIC_SW_INPUT_QUIET_MS", 500)} * 1000;
  return c;
}

bool Cadence::nearly_still(std::uint32_t share_permille, std::uint32_t fps, std::uint64_t last_input_us,
                           std::uint64_t now_us) const {
  const std::uint32_t f = std::max<std::uint32_t>(fps, 1);
  if (low_change_fps == 0 || low_change_fps >= f) return false;
  if (share_permille >= low_change_pct * 10) return false;
  return last_input_us == 0 || since(now_us, last_input_us) >= input_quiet_us;
}

std::uint64_t Cadence::interval_us(std::uint32_t share_permille, std::uint32_t fps, std::uint64_t last_input_us,
                                   std::uint64_t now_us, std::span<const std::uint64_t> damage_us) const {
  const std::uint32_t f = std::max<std::uint32_t>(fps, 1);
  const std::uint64_t frame = 1'000'000 / f;
  if (!nearly_still(share_permille, f, last_input_us, now_us)) return frame;
  const auto younger = [&](std::uint64_t window) {
    return std::count_if(damage_us.begin(), damage_us.end(),
                         [&](std::uint64_t at) { return since(now_us, at) < window; });
  };
  if (younger(2 * frame) > 1 || younger(4 * frame) > 2) return frame;
  return 1'000'000 / low_change_fps;
}

}  // namespace tavric_host::software_cadence
