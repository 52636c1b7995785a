#include "host/policy/native_policy/switches.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "host/media/game_mode/game_mode.h"

namespace tavric_host::native_policy {
namespace {

constexpr std::uint32_t kMinStartBps = 400'000;
constexpr std::uint32_t kDefaultStartBps = 2'000'000;
constexpr std::uint32_t kFullShare = 1'000'000;
constexpr std::uint32_t kHalfShare = 500'000;

// An unsigned 32-bit decimal with an optional leading "+" and nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

bool flag_exactly_one(const platform::env::Value& v) { return v.text() == "1"; }

bool on_unless_zero(const platform::env::Value& v) { return v.text() != "0"; }

bool on_unless_other_text(const platform::env::Value& v) { return !v.text() || *v.text() == "1"; }

std::uint32_t hevc_encoder_share_from(const platform::env::Value& v) {
  const auto text = v.text();
  if (!text) return kFullShare;
  const auto value = parse_u32(trim(*text));
  return value ? std::clamp(*value, kHalfShare, kFullShare) : kFullShare;
}

constinit const platform::env::Switch<bool> kHevcFlexfecSwitch("TAVRIC_NATIVE_HEVC_FLEXFEC", flag_exactly_one);
constinit const platform::env::Switch<bool> kH264FlexfecSwitch("TAVRIC_NATIVE_H264_FLEXFEC", flag_exactly_one);
constinit const platform::env::Switch<bool> kIdlePliDeltaTrialSwitch("TAVRIC_NATIVE_IDLE_PLI_DELTA_TRIAL",
                                                                     flag_exactly_one);
constinit const platform::env::Switch<bool> kDesktopNoPaceFloorSwitch("TAVRIC_DESKTOP_NO_PACE_FLOOR", flag_exactly_one);
constinit const platform::env::Switch<bool> kPeriodicPresentDeferralSwitch("TAVRIC_NATIVE_PERIODIC_PRESENT_DEFERRAL",
                                                                           on_unless_other_text);
constinit const platform::env::Switch<bool> kSingleSessionSwitch("TAVRIC_NATIVE_SINGLE_SESSION", on_unless_zero);
constinit const platform::env::Switch<std::uint32_t> kHevcEncoderShareSwitch("TAVRIC_NATIVE_HEVC_ENCODER_SHARE_PPM",
                                                                             hevc_encoder_share_from);

bool protection_requested(const game_mode::GameMode* game) { return kHevcFlexfecSwitch.get() && !game_mode::on(game); }

bool h264_protection_requested(const game_mode::GameMode* game) {
  return kH264FlexfecSwitch.get() && !game_mode::on(game);
}

bool idle_pli_delta_trial_on(const game_mode::GameMode* game) {
  return kIdlePliDeltaTrialSwitch.get() && !game_mode::on(game);
}

bool native_single_session_on() { return kSingleSessionSwitch.get(); }

bool desktop_pace_floor_off() { return kDesktopNoPaceFloorSwitch.get(); }

bool periodic_present_deferral_on() { return kPeriodicPresentDeferralSwitch.get(); }

std::uint32_t hevc_encoder_share_ppm() { return kHevcEncoderShareSwitch.get(); }

std::uint32_t start_bps_from(const platform::env::Value& v) {
  const auto text = v.text();
  if (!text) return kDefaultStartBps;
  const auto kbps = parse_u32(*text);
  if (!kbps) return kDefaultStartBps;
  const std::uint64_t bps =
      std::min<std::uint64_t>(std::uint64_t{*kbps} * 1000, std::numeric_limits<std::uint32_t>::max());
  return std::max(static_cast<std::uint32_t>(bps), kMinStartBps);
}

std::uint32_t start_bps() { return start_bps_from(platform::env::read("TAVRIC_RTP_START_KBPS")); }

std::chrono::nanoseconds periodic_key_interval(std::chrono::nanoseconds current, std::uint64_t key_bytes,
                                               std::uint32_t rate_bps) {
  using namespace std::chrono_literals;
  if (key_bytes == 0 || rate_bps == 0) return current;
  const double seconds = static_cast<double>(key_bytes) * 8.0 / (static_cast<double>(rate_bps) * 0.05);
  std::chrono::nanoseconds candidate = 15s;
  if (seconds < 15.0) {
    candidate = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
    if (candidate >= 15s) candidate = 15s;
  }
  candidate = std::max<std::chrono::nanoseconds>(candidate, 3s);
  const double cand_s = std::chrono::duration<double>(candidate).count();
  const double current_s = std::chrono::duration<double>(current).count();
  if (cand_s > 1.25 * current_s || 1.25 * cand_s < current_s) return candidate;
  return current;
}

std::uint32_t clamp_payload_share(std::uint32_t share_ppm) noexcept {
  return std::clamp(share_ppm, kHalfShare, kFullShare);
}

}  // namespace tavric_host::native_policy
