/*
 * Records requests for key frames with the reason behind each, then matches them to the key frames
 * a chain later hands over. A request's text is turned into a reason when it is noted, and take
 * consumes the oldest request that fits, so one request explains at most one key frame. The taker
 * wraps this as a callback that yields a single byte.
 */
#include "host/policy/tier_select/forced_keys.h"

#include <array>
#include <utility>

#include "media-core/frame/wallclock.h"

namespace tavric_host::tier_select {
namespace {

// Matching is exact, and a text not listed here has no reason. Adding a row means raising the 16,
// since std::array rejects excess initialisers.
constexpr std::array<std::pair<std::string_view, KeyReason>, 16> kReasonTable{{
    {"rtcp-pli", KeyReason::Recovery},
    {"carrier-outage", KeyReason::Recovery},
    {"host-lane-damage", KeyReason::Recovery},
    {"native-stale-nack", KeyReason::Recovery},
    {"native-invalid-sample-time", KeyReason::Recovery},
    {"base-lag", KeyReason::BaseLag},
    {"native-sub-lagged", KeyReason::BaseLag},
    {"secondary-sub-lagged", KeyReason::BaseLag},
    {"client-request", KeyReason::ClientRequest},
    {"native-client-request", KeyReason::ClientRequest},
    {"ll-threshold-crossing", KeyReason::BandCrossing},
    {"sck-stream-rebuild", KeyReason::Resize},
    {"capture-mode-change", KeyReason::Resize},
    {"capture-source-change", KeyReason::Resize},
    {"scaled-session-install", KeyReason::Resize},
    {"reference-source-change", KeyReason::Resize},
}};

}  // namespace

std::string_view name_of(KeyReason reason) noexcept {
  switch (reason) {
    case KeyReason::Recovery: return "Recovery";
    case KeyReason::BaseLag: return "BaseLag";
    case KeyReason::ClientRequest: return "ClientRequest";
    case KeyReason::BandCrossing: return "BandCrossing";
    case KeyReason::Resize: return "Resize";
  }
  return "unknown";
}

std::optional<KeyReason> key_reason_of(std::string_view text) noexcept {
  for (const auto& [t, reason] : kReasonTable) {
    if (t == text) return reason;
  }
  return std::nullopt;
}

bool is_loop_key(KeyReason reason) noexcept {
  return reason == KeyReason::Recovery || reason == KeyReason::BaseLag || reason == KeyReason::ClientRequest;
}

void ForcedKeyRing::note(std::string_view text, std::optional<std::uint32_t> chain, std::uint64_t now_us) {
  std::lock_guard lock(mutex_);
  // An entry stamped after `now` (a clock step back) is not older than 10 s.
  while (!keys_.empty() && now_us > keys_.front().at_us && now_us - keys_.front().at_us > kForcedKeyWindowUs) {
    keys_.pop_front();
  }
  // A full ring gives up its oldest request, so the newest is always recorded.
  if (keys_.size() >= kForcedKeyCap) keys_.pop_front();
  keys_.push_back(ForcedKey{chain, now_us, false, key_reason_of(text)});
}

std::optional<KeyReason> ForcedKeyRing::take(std::uint32_t chain, std::uint64_t handed_us) {
  std::lock_guard lock(mutex_);
  for (ForcedKey& key : keys_) {
    // The order of these tests matters: the subtraction is unsigned and would wrap for a request
    // stamped after the handover.
    if (key.taken || handed_us < key.at_us || handed_us - key.at_us > kKeyAttributionUs) continue;
    // A request without a chain fits whichever chain asks first, and is then used up for the
    // others.
    if (key.chain && *key.chain != chain) continue;
    key.taken = true;
    // A request with an unlisted text is consumed too, and its nullopt looks the same to the
    // caller as no match.
    return key.reason;
  }
  return std::nullopt;
}

std::vector<ForcedKey> ForcedKeyRing::snapshot() const {
  std::lock_guard lock(mutex_);
  return {keys_.begin(), keys_.end()};
}

std::uint8_t reason_byte(std::optional<KeyReason> reason) noexcept {
  return reason ? static_cast<std::uint8_t>(*reason) : kNoKeyReasonByte;
}

KeyReasonTaker key_reason_taker(std::shared_ptr<ForcedKeyRing> ring) {
  // A null ring gives an empty taker, which a caller has to test for before calling.
  if (!ring) return {};
  // The closure shares ownership of the ring, keeping it alive, and reads the clock at each call.
  return [ring = std::move(ring)](std::uint32_t chain) {
    return reason_byte(ring->take(chain, media_core::frame::wallclock_us()));
  };
}

}  // namespace tavric_host::tier_select
