/*
 * Turns switch values, session state and a chain's start-up claim into rate-control choices. Most
 * switches have a thin reader that fetches the value and a `*_from` or `*_with` function that
 * holds the rule. The start-up hold and the swap key are cached in function statics, while the QP
 * ceiling and the low-latency switch are looked up again on each call. The two QP steps run in
 * order: applying may leave a write pending inside the session, and settling completes it later.
 * The start-up bitrate also takes two steps: a claim yields a seed, then the `retired` flag
 * decides whether a seed still counts.
 */
#include "host/capture/capture_mac/rate.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/display.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::rate {
namespace {

constexpr std::string_view kTarget = "tavric_host::capture_mac::rate";
constexpr std::chrono::microseconds kIdleScaledStaleAfter{1'000'000};

// Same size and codec; only the LL flag may differ.
bool only_ll_differs(const ScaledIdentity& live, const ScaledIdentity& target) {
  // Identical identities give false, because the flags have to differ. 1792x1168 HEVC with the
  // flag on against the same with it off gives true; a width of 1600 on one side gives false.
  return live.ll != target.ll && live.width == target.width && live.height == target.height && live.hevc == target.hevc;
}

}  // namespace

std::optional<std::uint32_t> base_max_qp_from(std::optional<std::uint32_t> knob) {
  // The default replaces an absent knob before the zero test, so only an explicit 0 means no
  // ceiling. 60 comes out as 51, and 12 stays 12.
  const std::uint32_t value = knob.value_or(DEFAULT_BASE_MAX_QP);
  if (value == 0) return std::nullopt;
  return std::min(value, HIGHEST_QP);
}

std::optional<std::uint32_t> base_max_qp() { return base_max_qp_from(display::env_u32("TAVRIC_BASE_MAX_QP")); }

bool ll_for_bitrate_with(std::optional<std::uint32_t> vt_ll_knob, std::uint32_t bitrate) {
  // Without the separate zero test a bitrate of 0 would pass the upper bound and turn low latency
  // on.
  return vt_ll_knob.value_or(1) != 0 && bitrate != 0 && bitrate <= LL_ENTER_BPS;
}

bool ll_for_bitrate(std::uint32_t bitrate) { return ll_for_bitrate_with(display::env_u32("TAVRIC_VT_LL"), bitrate); }

std::optional<std::chrono::milliseconds> ll_startup_hold_from(std::optional<std::uint32_t> knob_ms) {
  if (!knob_ms || *knob_ms == 0) return std::nullopt;
  return std::chrono::milliseconds(*knob_ms);
}

std::optional<std::chrono::milliseconds> ll_startup_hold() {
  // Concurrent first callers wait for this one lookup, so they all get the same hold.
  static const auto hold = ll_startup_hold_from(display::env_u32("TAVRIC_LL_STARTUP_HOLD_MS"));
  return hold;
}

bool ll_swap_recovery_key_from(const char* env_value, std::optional<std::uint32_t> knob) {
  // A non-null pointer settles the answer here, even for blank text; the knob counts only for
  // null. The match is on text, so "01" is off although it would parse as 1.
  if (env_value != nullptr) {
    std::string_view v(env_value);
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = v.find_first_not_of(kSpace);
    // This return has to precede the substr, which throws when its start is npos.
    if (first == std::string_view::npos) return false;
    v = v.substr(first, v.find_last_not_of(kSpace) - first + 1);
    return v == "1";
  }
  return !knob || *knob == 1;
}

bool ll_swap_recovery_key_enabled() {
  static const bool on = [] {
    constexpr std::string_view kKey = "TAVRIC_LL_SWAP_RECOVERY_KEY";
    std::optional<std::uint32_t> knob;
    if (auto text = display::knob_text_from(kKey, display::KNOBS_FILE)) knob = display::parse_u32(*text);
    return ll_swap_recovery_key_from(platform::env::read(kKey).c_str(), knob);
  }();
  return on;
}

bool scaled_rebuild_deferred_for_grant(bool frame_has_grant, const std::optional<ScaledIdentity>& live,
                                       const ScaledIdentity& target) {
  return frame_has_grant && live && only_ll_differs(*live, target);
}

bool idle_scaled_mode_stale(const std::optional<ScaledIdentity>& live, const ScaledIdentity& target,
                            std::chrono::microseconds since_last_scaled_submit, bool grant_live) {
  // The limit is inclusive: a gap of exactly 1,000,000 us is already stale.
  return !grant_live && since_last_scaled_submit >= kIdleScaledStaleAfter && live && only_ll_differs(*live, target);
}

std::optional<bool> codec_revision_rebuild(std::uint32_t built_revision, std::uint32_t current_revision,
                                           bool built_hevc, bool wants_hevc) {
  // Equal revisions give none even if the formats differ. Going from 7 to 8 with the same format
  // gives an engaged false, which callers must tell apart from none.
  if (built_revision == current_revision) return std::nullopt;
  return built_hevc != wants_hevc;
}

std::optional<std::uint32_t> native_startup_bps(const std::optional<StartupClaim>& claim,
                                                const chain::CaptureChain& chain, std::uint32_t ceiling_bps) {
  if (!claim) return std::nullopt;
  // A fixed AV1 start-up carries the same ownership data but never seeds a
  // VideoToolbox session.
  if (chain.native_policy().startup_is_av1(claim->reservation)) return std::nullopt;
  // The lease flag comes from the claim, the other three from the chain at the moment of the call,
  // so the same claim can get a different answer later. A none passed on as `seed_bps` retires the
  // seed in startup_or_live_bps, whatever the reason for it.
  if (!claim->lease_live || chain.game_mode() || chain.run_gate().should_stop() || !chain.is_primary()) {
    return std::nullopt;
  }
  const auto reservation = chain.native_policy().startup_reservation(claim->reservation);
  if (!reservation || reservation->attached) return std::nullopt;
  return std::min(reservation->budget_bps, ceiling_bps);
}

std::pair<std::uint32_t, bool> startup_or_live_bps(std::atomic<bool>& retired, std::optional<std::uint32_t> seed_bps,
                                                   std::uint32_t live_bps) {
  // Checked ahead of the seed, so a seed that reappears after retirement is passed over. Returning
  // a seed leaves the flag clear, and later calls can seed again.
  if (retired.load(std::memory_order_acquire)) return {live_bps, false};
  if (seed_bps) return {*seed_bps, true};
  // Once the reservation attaches or expires, a later detach must not bring
  // back the pre-attachment rate.
  retired.store(true, std::memory_order_release);
  return {live_bps, false};
}

bool ll_swap_needs_chain_key(bool structural_key_parked, std::optional<bool> last_frame_scaled) {
  // An unknown last frame counts as full resolution and so needs the key.
  return !structural_key_parked && !last_frame_scaled.value_or(false);
}

bool fullres_key_after_encoder_lock(chain::CaptureChain& chain, bool early_key) {
  // Taken into a local first: `early_key || chain.take_force_kf()` would skip the call when
  // `early_key` is set and leave the request armed for the next frame.
  const bool armed = chain.take_force_kf();
  return armed || early_key;
}

void apply_base_max_qp_with(encode_vt_mac::VtH264Encoder& session, bool hevc, std::uint32_t target_bps,
                            std::uint32_t top_bps, std::optional<std::uint32_t> ceiling) {
  if (!hevc) return;
  const bool top = target_bps == 0 || target_bps >= top_bps;
  const std::optional<std::uint32_t> want = top ? ceiling : std::nullopt;
  // A false result, as when the session holds the write for its first output, is not logged here;
  // settle_base_max_qp reports that write once it happens.
  auto written = session.set_max_allowed_qp(want);
  // 51 stands for "no ceiling" in the log only; the session itself is given none.
  const std::uint32_t qp = want.value_or(HIGHEST_QP);
  if (!written) {
    TAVRIC_WARN(kTarget, "base MaxAllowedFrameQP rejected", {"error", written.error().message}, {"qp", qp});
    return;
  }
  if (*written) TAVRIC_INFO(kTarget, "base MaxAllowedFrameQP set", {"qp", qp}, {"top", top});
}

void apply_base_max_qp(encode_vt_mac::VtH264Encoder& session, bool hevc, std::uint32_t target_bps,
                       std::uint32_t top_bps) {
  if (!hevc) return;  // no switch read for a session that ignores it
  apply_base_max_qp_with(session, hevc, target_bps, top_bps, base_max_qp());
}

void settle_base_max_qp(encode_vt_mac::VtH264Encoder& session, std::uint32_t sid, std::string_view path) {
  // Empty while nothing can be written yet and again once the write is done, so repeated calls log
  // it once.
  if (auto qp = session.apply_pending_max_qp()) {
    TAVRIC_INFO(kTarget, "base MaxAllowedFrameQP set after the session's first output", {"sid", sid}, {"qp", *qp},
                {"path", path});
  }
}

}  // namespace tavric_host::capture_mac::rate
