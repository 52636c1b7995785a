// The native path's switches and the two rate rules that need no book: the
// periodic key-frame interval and the native start rate.
//
// The flags are read once per process (tests override them for a scope);
// the start rate reads TAVRIC_RTP_START_KBPS at every call.
//
//   if (native_policy::native_single_session_on()) book->elect_native_owner(id);
//   interval = native_policy::periodic_key_interval(interval, key_bytes, target_bps);
//   { env::Switch<bool>::ScopedOverride off(native_policy::kSingleSessionSwitch, false); ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/env/env.h"

namespace tavric_host::game_mode {
class GameMode;
}

namespace tavric_host::native_policy {

// HEVC FlexFEC protection ("1" turns it on).
extern const platform::env::Switch<bool> kHevcFlexfecSwitch;
// H.264 FlexFEC protection ("1" turns it on).
extern const platform::env::Switch<bool> kH264FlexfecSwitch;
// The idle key-request delta trial ("1" turns it on).
extern const platform::env::Switch<bool> kIdlePliDeltaTrialSwitch;
// A native pump's 800 kbit/s pacing floor off outside game mode ("1").
extern const platform::env::Switch<bool> kDesktopNoPaceFloorSwitch;
// A progressing viewer's 15 s periodic key deferred: on when unset (or not
// text), otherwise only for "1".
extern const platform::env::Switch<bool> kPeriodicPresentDeferralSwitch;
// One native owner at a time: on unless exactly "0".
extern const platform::env::Switch<bool> kSingleSessionSwitch;
// The HEVC encoder's share of the payload, parts per million, 500,000..1,000,000.
extern const platform::env::Switch<std::uint32_t> kHevcEncoderShareSwitch;

// The parse rules, for the switches above and their tests.
bool flag_exactly_one(const platform::env::Value& v);
bool on_unless_zero(const platform::env::Value& v);
bool on_unless_other_text(const platform::env::Value& v);
std::uint32_t hevc_encoder_share_from(const platform::env::Value& v);

bool protection_requested(const game_mode::GameMode* game);
bool h264_protection_requested(const game_mode::GameMode* game);
bool idle_pli_delta_trial_on(const game_mode::GameMode* game);
bool native_single_session_on();
bool desktop_pace_floor_off();
bool periodic_present_deferral_on();
std::uint32_t hevc_encoder_share_ppm();

// The start rate of a native session: TAVRIC_RTP_START_KBPS × 1000 when it is
// an unsigned 32-bit decimal (optional "+", no spaces), saturated and raised to
// 400,000; otherwise 2,000,000.
std::uint32_t start_bps();
std::uint32_t start_bps_from(const platform::env::Value& v);

// The interval in which a key frame of `key_bytes` takes 5 % of `rate_bps`,
// held to 3..15 s, adopted only when it differs from `current` by more than a
// factor 1.25.
std::chrono::nanoseconds periodic_key_interval(std::chrono::nanoseconds current, std::uint64_t key_bytes,
                                               std::uint32_t rate_bps);

// A payload share read as the policy reads it: 500,000..1,000,000 ppm. The
// projection and the source plan's network cap use this same rule.
std::uint32_t clamp_payload_share(std::uint32_t share_ppm) noexcept;

}  // namespace tavric_host::native_policy
