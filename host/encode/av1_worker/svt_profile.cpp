/*
 * Turns environment text and rate facts into the key and value strings of an SVT-AV1 setup. The
 * extra pairs have to be parsed first, because creation_profile looks through them and leaves out
 * any key they already name. The thread count is read from the same pairs, while the buffer,
 * release and frame-skip functions each work from their own input. Malformed text raises no error:
 * it ends as a missing pair, no value, a default, zero or false. The one state kept between calls
 * is the frame-skip switch.
 */
#include "host/encode/av1_worker/svt_profile.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavric_host::av1_worker {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

bool all_of(std::string_view s, int (*pred)(int)) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// Nothing is trimmed here, so " 5" gives none. One "+" is dropped and the rest must be digits,
// which turns away "", "+" and "++2"; from_chars then reports overflow, so 4294967296 gives none
// too.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_of(s, ::isdigit)) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool names(const SvtParams& params, std::string_view key) {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == key; });
}

// Compared with ">", so 2,850,000 is the lowest rate that gets the high-rate tuning.
constexpr std::uint32_t kHighRateAbove = 2'849'999;
constexpr std::uint32_t kSkipBelow = 1'425'000;
constexpr std::uint32_t kDefaultBufferMs = 800;

}  // namespace

SvtParams svt_extra_params(const platform::env::Value& value) {
  SvtParams out;
  const auto text = value.text();
  if (!text) return out;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    // After the last comma find returns npos, and substr then takes all that is left, so the final
    // item needs no case of its own.
    const std::string_view item = rest.substr(0, comma);
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      const auto key = trim(item.substr(0, eq));
      const auto val = trim(item.substr(eq + 1));
      if (!key.empty() && !val.empty()) out.emplace_back(std::string(key), std::string(val));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::uint32_t> effective_lp(const SvtParams& params) {
  // Searched from the back, so a later pair overrides an earlier one even when it does not parse:
  // "lp=1,lp=x" gives none, not 1.
  const auto last = std::find_if(params.rbegin(), params.rend(), [](const auto& p) { return p.first == "lp"; });
  if (last == params.rend()) return std::nullopt;
  return parse_u32(last->second);
}

bool is_pinned_release(std::string_view version) {
  constexpr std::string_view kPin = "v4.3.1";
  if (!version.starts_with(kPin)) return false;
  version.remove_prefix(kPin.size());
  if (version.empty()) return true;
  // Turns away longer version numbers: "v4.3.10" leaves "0" here.
  if (!version.starts_with('-')) return false;
  version.remove_prefix(1);
  // Cut before the search for a dash; otherwise "g1a2b3c-dirty" would be split there and "g1a2b3c"
  // tested as a commit count.
  if (version.ends_with("-dirty")) version.remove_suffix(6);
  // An optional commit count and "-", then "g" and hex digits.
  if (const auto dash = version.find('-'); dash != std::string_view::npos) {
    if (!all_of(version.substr(0, dash), ::isdigit)) return false;
    version.remove_prefix(dash + 1);
  }
  return version.starts_with('g') && all_of(version.substr(1), ::isxdigit);
}

std::uint8_t frame_skip_limit(std::optional<std::string_view> switch_text, std::uint32_t bitrate_bps) {
  if (!switch_text || bitrate_bps >= kSkipBelow) return 0;
  if (*switch_text == "1") return 1;
  if (*switch_text == "2") return 2;
  return 0;
}

std::uint8_t frame_skip_limit_at_rate(std::uint32_t bitrate_bps) {
  // The static owns the string, so the view passed on below stays valid. A change of the
  // environment after the first call has no effect.
  static const std::optional<std::string> kSwitch = [] {
    const auto v = platform::env::read("TAVRIC_AV1_SVT_FRAME_SKIP");
    return v.text() ? std::optional<std::string>(std::string(*v.text())) : std::nullopt;
  }();
  return frame_skip_limit(kSwitch ? std::optional<std::string_view>(*kSwitch) : std::nullopt, bitrate_bps);
}

SvtParams buffer_params(const platform::env::Value& value) {
  const auto text = value.text();
  const std::uint32_t ms = (text ? parse_u32(*text) : std::nullopt).value_or(kDefaultBufferMs);
  // Multiplied in 64 bits, since 3 * ms passes the u32 range from 1,431,655,766 on. The division
  // rounds down: 1001 gives 750.
  const std::uint32_t part = static_cast<std::uint32_t>((std::uint64_t{3} * ms) / 4);
  return {{"buf-sz", std::to_string(ms)},
          {"buf-initial-sz", std::to_string(part)},
          {"buf-optimal-sz", std::to_string(part)}};
}

SvtParams creation_profile(const ProfileFacts& facts, const SvtParams& extra) {
  SvtParams out;
  const auto set = [&](const char* key, std::uint32_t value) {
    if (!names(extra, key)) out.emplace_back(key, std::to_string(value));
  };
  const bool high = facts.real_time && facts.bitrate_bps > kHighRateAbove;
  if (!high) {
    // An empty optional and 0 differ only at a high rate, where empty falls back to 8 and 0 sets
    // no quantiser.
    if (facts.top_min_qp && *facts.top_min_qp != 0) set("min-qp", *facts.top_min_qp);
    return out;
  }
  if (!facts.top_min_qp) {
    set("min-qp", 8);
  } else if (*facts.top_min_qp != 0) {
    set("min-qp", *facts.top_min_qp);
  }
  set("max-intra-bitrate-pct", 600);
  if (facts.preset == 8) set("max-tx-size", 32);
  return out;
}

}  // namespace tavric_host::av1_worker
