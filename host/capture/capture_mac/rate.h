// Small rate-control decisions shared by the capture loop, the encode path and
// the encoder installs of a VideoToolbox base session.
//
// Low-latency rate control runs at constrained rungs (LL_ENTER_BPS and
// below): there it keeps static text at least as sharp, smooths frame sizes,
// adapts faster and is what long-term-reference recovery needs; at generous
// rungs it loses quality. The QP ceiling is written only to an HEVC base at
// the top rung: lower down a cap fights the rate controller and, in low
// latency, drops frames.
//
// Everything here is a pure decision or reads process-wide switches; the
// `*_from` / `*_with` forms take the switch values so tests need no
// environment.
//
//   bool ll = rate::ll_for_bitrate(allocation_bps);
//   rate::apply_base_max_qp(encoder, hevc, target_bps, top_bps);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tavric_host::encode_vt_mac {
class VtH264Encoder;
}

namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::capture_mac::rate {

// The highest bitrate that still runs low-latency rate control.
inline constexpr std::uint32_t LL_ENTER_BPS = 6'000'000;
inline constexpr std::uint32_t DEFAULT_BASE_MAX_QP = 20;
inline constexpr std::uint32_t HIGHEST_QP = 51;

// What decides whether a live scaled session can be kept.
struct ScaledIdentity {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hevc = false;
  bool ll = false;
  friend bool operator==(const ScaledIdentity&, const ScaledIdentity&) = default;
};

// What the encoder side needs of a native capture start-up claim: its
// reservation and whether its lease is still live when asked.
struct StartupClaim {
  std::uint64_t reservation = 0;
  bool lease_live = false;
};

// ---- switches ----------------------------------------------------------------

// `TAVRIC_BASE_MAX_QP` (20 when unset): 0 gives none, above 51 is capped.
std::optional<std::uint32_t> base_max_qp();
std::optional<std::uint32_t> base_max_qp_from(std::optional<std::uint32_t> knob);

// `TAVRIC_VT_LL` (1 when unset) non-zero and 0 < bitrate <= LL_ENTER_BPS.
bool ll_for_bitrate(std::uint32_t bitrate);
bool ll_for_bitrate_with(std::optional<std::uint32_t> vt_ll_knob, std::uint32_t bitrate);

// `TAVRIC_LL_STARTUP_HOLD_MS` above 0, fixed at first use.
std::optional<std::chrono::milliseconds> ll_startup_hold();
std::optional<std::chrono::milliseconds> ll_startup_hold_from(std::optional<std::uint32_t> knob_ms);

// `TAVRIC_LL_SWAP_RECOVERY_KEY`, fixed at first use: with the variable set, on
// exactly when it is "1" once trimmed; without it, on unless the knobs file
// gives a number other than 1.
bool ll_swap_recovery_key_enabled();
bool ll_swap_recovery_key_from(const char* env_value, std::optional<std::uint32_t> knob);

// ---- pure decisions ------------------------------------------------------------

// A frame bound to a finite recovery grant keeps a live scaled session whose
// only difference from the target is the LL flag: a rebuilt session would
// re-derive its rate from the allocation and its first key would escape the
// grant.
bool scaled_rebuild_deferred_for_grant(bool frame_has_grant, const std::optional<ScaledIdentity>& live,
                                       const ScaledIdentity& target);

// On a still desktop no frame arrives to rebuild a scaled session whose LL
// flag went stale; after a second without scaled submissions (and with no
// grant live) the idle path replaces it so the next recovery key is not
// dropped by a low-latency session.
bool idle_scaled_mode_stale(const std::optional<ScaledIdentity>& live, const ScaledIdentity& target,
                            std::chrono::microseconds since_last_scaled_submit, bool grant_live);

// None: the revision did not move. Otherwise whether the codec format itself
// changed (only then does the encoder have to be rebuilt).
std::optional<bool> codec_revision_rebuild(std::uint32_t built_revision, std::uint32_t current_revision,
                                           bool built_hevc, bool wants_hevc);

// The start-up seed bitrate of a native capture start-up, capped at
// `ceiling_bps`; none when no VideoToolbox seed applies.
std::optional<std::uint32_t> native_startup_bps(const std::optional<StartupClaim>& claim,
                                                const chain::CaptureChain& chain, std::uint32_t ceiling_bps);

// (bitrate to use, whether it is the seed). The first call without a pending
// seed retires the seed for the rest of the incarnation.
std::pair<std::uint32_t, bool> startup_or_live_bps(std::atomic<bool>& retired, std::optional<std::uint32_t> seed_bps,
                                                   std::uint32_t live_bps);

// Whether an in-place full-resolution LL swap needs the chain's shared key.
bool ll_swap_needs_chain_key(bool structural_key_parked, std::optional<bool> last_frame_scaled);

// Called under the full-resolution encoder lock: always drains the chain's key
// request, so a key armed by an install while this frame waited is carried by
// this frame and not repeated by the next.
bool fullres_key_after_encoder_lock(chain::CaptureChain& chain, bool early_key);

// ---- session effects -------------------------------------------------------------

// Applies the top-rung QP ceiling to an HEVC session (target 0 counts as the
// top rung), clears it below; H.264 sessions are left alone.
void apply_base_max_qp(encode_vt_mac::VtH264Encoder& session, bool hevc, std::uint32_t target_bps,
                       std::uint32_t top_bps);
// The same with the ceiling given (tests).
void apply_base_max_qp_with(encode_vt_mac::VtH264Encoder& session, bool hevc, std::uint32_t target_bps,
                            std::uint32_t top_bps, std::optional<std::uint32_t> ceiling);

// Writes a ceiling held back until the session's first output.
void settle_base_max_qp(encode_vt_mac::VtH264Encoder& session, std::uint32_t sid, std::string_view path);

}  // namespace tavric_host::capture_mac::rate
