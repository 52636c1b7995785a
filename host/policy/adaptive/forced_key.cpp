#include "host/policy/adaptive/forced_key.h"

#include <algorithm>
#include <mutex>

#include "host/policy/tier_select/forced_keys.h"
#include "media-core/frame/wallclock.h"
#include "media-core/ladder/ladder.h"
#include "platform/log/log.h"

namespace tavric_host::adaptive {
namespace {

using tavric_host_control::ports::dispatch::KeyframeReason;
using tavric_host_control::ports::dispatch::KeyframeRequest;

constexpr std::string_view kTarget = "tavric_host::adaptive";

std::optional<std::string_view> reason_label(KeyframeReason reason) {
  switch (reason) {
    case KeyframeReason::ClientRequest: return "client-request";
    case KeyframeReason::BaseLag: return "base-lag";
    case KeyframeReason::HostLaneDamage: return "host-lane-damage";
    default: return std::nullopt;
  }
}

void note_labelled(const KeyframeRequest& request, tier_select::ForcedKeyRing* ring) {
  if (!ring) return;
  if (const auto label = reason_label(request.reason)) {
    ring->note(*label, request.sid.value(), media_core::frame::wallclock_us());
  }
}

void log_armed(std::string_view message, const KeyframeRequest& request) {
  TAVRIC_INFO(kTarget, message, {"reason", tavric_host_control::ports::dispatch::name_of(request.reason)},
              {"sid", request.sid.value()}, {"generation", request.generation.value()},
              {"lease", request.lease.value()}, {"secure_epoch", request.secure_epoch.value()});
}

}  // namespace

std::string KfTarget::diagnostic() const {
  return all_streams ? std::string("AllStreams") : "Stream(" + std::to_string(sid) + ")";
}

void GeometryBand::note(std::string_view band) {
  std::lock_guard lock(mu_);
  band_ = std::string(band);
}

std::string GeometryBand::label() const {
  std::lock_guard lock(mu_);
  return band_;
}

void force_zc_keyframe_why(std::string_view why, const KfTarget& target, KeyframeHooks* hooks,
                           chain_api::ForcedKeyCount& count, const GeometryBand* geometry,
                           tier_select::ForcedKeyRing* ring) {
  count.note();
  const std::string band = geometry ? geometry->label() : std::string("full");
  const std::string text = target.diagnostic();
  TAVRIC_INFO(kTarget, "force_zc_keyframe", {"why", why}, {"target", text}, {"band", band});
  if (ring) {
    ring->note(why, target.all_streams ? std::nullopt : std::optional<std::uint32_t>(target.sid),
               media_core::frame::wallclock_us());
  }
  if (hooks) hooks->arm_force_kf(target);
}

std::optional<KeyframeRequest> force_owned_recovery(OwnedChain& chain, const KeyframeRequest& request,
                                                    std::optional<RecoveryDetails> details, bool fresh,
                                                    chain_api::ForcedKeyCount& count,
                                                    tier_select::ForcedKeyRing* ring) {
  if (chain.managed_recovery()) {
    RecoveryDetails d = details.value_or(RecoveryDetails{true, std::nullopt});
    if (!fresh) d.permission = false;
    const auto decision = chain.arm_managed_recovery(request.reason, d);
    if (!decision || *decision > 1) return std::nullopt;
    count.note();
    if (*decision == 1) note_labelled(request, ring);
    log_armed("actor physical keyframe armed", request);
    return request;
  }
  std::uint8_t answer = 2;
  switch (request.reason) {
    case KeyframeReason::ClientRequest:
    case KeyframeReason::BaseLag: answer = chain.arm_keyframe_kind(true, 2, std::nullopt); break;
    case KeyframeReason::NativeLag:
    case KeyframeReason::RtcpPli:
      answer = chain.arm_keyframe_kind(false, request.reason == KeyframeReason::RtcpPli ? 1 : 0, std::nullopt);
      if (answer == 0) {
        log_armed("actor native keyframe request coalesced into pending producer attempt", request);
        return request;
      }
      break;
    default: answer = chain.arm_keyframe_kind(false, 2, details ? details->value : std::nullopt); break;
  }
  if (answer >= 2) return std::nullopt;
  count.note();
  note_labelled(request, ring);
  log_armed("actor physical keyframe armed", request);
  return request;
}

bool warmup_escape(const WarmupSnapshot& s, std::uint32_t rung_bps) {
  if (!s.warming || s.delivered == 0 || s.sample_age_us < 1 || s.sample_age_us > 1'999'999) return false;
  if (s.elapsed_ms <= 2'499 && s.samples == 0) return false;
  const auto ladder = media_core::ladder::build_ladder(std::max<std::uint32_t>(rung_bps, 1));
  const std::size_t i = media_core::ladder::rung_at_or_below_delivery(ladder, s.delivered, 80);
  return ladder[i] < rung_bps;
}

}  // namespace tavric_host::adaptive
