/*
 * Turns environment switches into the start-up rung of a chain's ladder. Each reader gives nothing
 * unless its switch is on, then builds the ladder for the top rate and picks the first rung that
 * fits. The bootstrap and promotion readers fit a configured rate, while the first-key reader fits
 * the bytes of TCP slow start. Unreadable numbers fall back to defaults, and no state is kept
 * between calls.
 */
#include "host/encode/chain_ladder/targets.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "media-core/ladder/ladder.h"
#include "platform/env/env.h"

namespace tavric_host::chain_ladder {
namespace {

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here; "+3" gives 3.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used, so "3x" fails, as does a number too large for T.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool switch_on(const char* name) { return platform::env::read(name).text() == "1"; }

std::uint32_t mbps_from_env(const char* name) {
  const platform::env::Value value = platform::env::read(name);
  const auto text = value.text();
  return text ? parse_unsigned<std::uint32_t>(*text).value_or(6) : 6;
}

// The first rung at or below `mbps`; 0 when none is or the rate would not fit.
std::uint64_t rung_for_mbps(std::uint32_t top, std::uint32_t mbps, std::uint32_t* rung_bps) {
  const auto rungs = media_core::ladder::build_ladder(top);
  const std::uint64_t rate = std::uint64_t{mbps} * 1'000'000;
  std::uint64_t index = 0;
  // The largest setting that fits is 4294; from 4295 on, the index stays 0, the top.
  if (rate <= std::numeric_limits<std::uint32_t>::max()) {
    for (std::size_t i = 0; i < rungs.size(); ++i) {
      if (rungs[i] <= rate) {
        index = i;
        break;
      }
    }
  }
  if (rung_bps != nullptr) *rung_bps = rungs[index];
  return index;
}

}  // namespace

std::optional<WtStartupBootstrap> startup_bootstrap_from_env(std::uint32_t top_bps) {
  if (!switch_on("TAVRIC_WT_STARTUP_BOOTSTRAP")) return std::nullopt;
  WtStartupBootstrap b;
  b.phase = WtStartupBootstrap::Phase::Waiting;
  b.start_index = rung_for_mbps(top_bps, mbps_from_env("TAVRIC_WT_STARTUP_BOOTSTRAP_MBPS"), &b.bps);
  return b;
}

std::optional<std::uint64_t> dc_promotion_index_from_env(std::uint32_t top_bps) {
  if (!switch_on("TAVRIC_DC_STARTUP_PROMOTION")) return std::nullopt;
  return rung_for_mbps(top_bps, mbps_from_env("TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS"), nullptr);
}

std::optional<FirstKeyBudget> first_key_budget_from_env(std::uint32_t top_bps) {
  if (!switch_on("TAVRIC_DC_FIRST_KEY_BUDGET")) return std::nullopt;
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t rtt_ms = 240;
  const platform::env::Value rtt_value = platform::env::read("TAVRIC_DC_FIRST_KEY_RTT_MS");
  if (const auto text = rtt_value.text()) {
    const auto parsed = parse_unsigned<std::uint64_t>(trim(*text));
    // Zero keeps the default, which also protects the division below.
    if (parsed && *parsed != 0) rtt_ms = *parsed;
  }
  FirstKeyBudget f;
  f.rtt_us = rtt_ms > kU64Max / 1000 ? kU64Max : rtt_ms * 1000;
  // Rounds that fit in one second, at least 1: 240 ms gives 4.
  const std::uint64_t doublings = f.rtt_us > 1'000'000 ? 1 : std::min<std::uint64_t>(1'000'000 / f.rtt_us, 64);
  // Slow start: 4380 bytes, doubling each round trip, summed.
  std::uint64_t slow_start = 0;
  std::uint64_t round = 4380;
  for (std::uint64_t i = 0; i < doublings; ++i) {
    // Sums and doublings stop at the maximum, since wrapping would turn a fast link into a small
    // budget.
    slow_start = round > kU64Max - slow_start ? kU64Max : slow_start + round;
    round = round > kU64Max / 2 ? kU64Max : round * 2;
  }
  const auto rungs = media_core::ladder::build_ladder(top_bps);
  // Never below 65,536 bytes/s; 524,295 is the last rate that divides down to it.
  const auto byte_rate = [](std::uint32_t r) -> std::uint64_t { return r > 524'295 ? r / 8 : 65'536; };
  // The last rung stands when none fits. At 2 seconds slow start gives 4,380 bytes, below the
  // floor, so this rung is used and the cap lowers the target to 35,040.
  std::size_t index = rungs.size() - 1;
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    if (byte_rate(rungs[i]) <= slow_start) {
      index = i;
      break;
    }
  }
  f.start_index = index;
  f.rung_bps = rungs[index];
  const std::uint64_t cap = std::min<std::uint64_t>(slow_start > kU64Max / 8 ? kU64Max : slow_start * 8,
                                                    std::numeric_limits<std::uint32_t>::max());
  f.target_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(8 * byte_rate(rungs[index]), cap));
  f.budget_bytes = f.target_bps / 8;
  return f;
}

}  // namespace tavric_host::chain_ladder
