#include "host/lanes/lane_queue/resync.h"

#include <algorithm>
#include <charconv>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::lane_queue {
namespace {

constexpr std::string_view kTarget = "tavric_host::stream_supervisor";
constexpr platform::runtime::Duration kCeilingFloor = std::chrono::seconds(4);

std::uint64_t millis(platform::runtime::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

platform::runtime::Duration repair_key_cap_max() {
  constexpr platform::runtime::Duration kDefault = std::chrono::milliseconds(16'000);
  const auto value = platform::env::read("TAVRIC_REPAIR_KEY_CAP_MS");
  auto text = value.text();
  if (!text) return kDefault;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 16) return kDefault;
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  // Sixteen digits of milliseconds can pass the clock's range in
  // nanoseconds; such a cap saturates instead of wrapping to a negative one.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(platform::runtime::Duration::max().count() / 1'000'000);
  if (ms > kMaxMs) return std::chrono::duration_cast<platform::runtime::Duration>(std::chrono::milliseconds(kMaxMs));
  return std::chrono::milliseconds(ms);
}

platform::runtime::Duration repair_key_ceiling(std::uint32_t failures, platform::runtime::Duration cap) {
  const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  const platform::runtime::Duration grown = kCeilingFloor * (std::int64_t{1} << shift);
  return std::max(kCeilingFloor, std::min(cap, grown));
}

platform::runtime::Instant Resync::next_request_at(platform::runtime::Instant now, KeyframeReason reason) const {
  platform::runtime::Instant next = last_request ? *last_request + back_off : now;
  if (last_refused) next = std::max(next, *last_refused + kRefusalSpacing);
  if (reason == KeyframeReason::CarrierOutage && outage_next) next = std::max(next, *outage_next);
  return next;
}

bool Resync::request_reason_evidence(LaneGate& gate, std::uint32_t sid, std::string_view cause,
                                     platform::runtime::Instant now, KeyframeReason reason,
                                     const std::optional<KeyRequestEvidence>& evidence) {
  if (now < next_request_at(now, reason)) return false;
  const bool accepted =
      evidence ? gate.request_keyframe_evidence(sid, reason, *evidence) : gate.request_keyframe(sid, reason);
  if (accepted) {
    if (last_request && !settled) {
      back_off = std::min(2 * back_off, repair_key_ceiling(consecutive_failures, repair_key_cap_max()));
    }
    settled = false;
    last_request = now;
    last_refused.reset();
    if (reason == KeyframeReason::CarrierOutage) {
      outage_next.reset();
      outage_back_off = kOutageBackOff;
    }
    requested = true;
  } else if (reason == KeyframeReason::CarrierOutage) {
    outage_next = now + outage_back_off;
    outage_back_off = std::min(2 * outage_back_off, kMaxOutageBackOff);
  } else {
    last_refused = now;
  }
  TAVRIC_INFO(kTarget, "secondary lane resync keyframe requested", {"sid", sid}, {"cause", cause},
              {"accepted", accepted}, {"reason", static_cast<std::uint32_t>(reason)}, {"next_ms", millis(back_off)});
  return accepted;
}

void Resync::note_key_failed() {
  consecutive_failures = consecutive_failures == UINT32_MAX ? UINT32_MAX : consecutive_failures + 1;
  TAVRIC_INFO(kTarget, "resync repair-key failure rate cap engaged", {"consecutive_failures", consecutive_failures},
              {"ceiling_ms", millis(repair_key_ceiling(consecutive_failures, repair_key_cap_max()))});
}

void Resync::lose_sync(bool& synced, bool init_sent, LaneIdentity id, const std::optional<KeyTrack>& key,
                       std::string_view path, const DiscardRange& range) {
  synced = false;
  host_damage = host_damage || init_sent;
  const std::string key_text = key_track_text(key);
  const std::int64_t none = -1;
  TAVRIC_INFO(
      kTarget, "lane forwarding lost sync", {"sid", id.sid}, {"epoch", id.epoch}, {"path", path},
      {"init_sent", init_sent},
      {"discarded_fid_from", range.discarded_fid_from ? static_cast<std::int64_t>(*range.discarded_fid_from) : none},
      {"discarded_fid_to", range.discarded_fid_to ? static_cast<std::int64_t>(*range.discarded_fid_to) : none},
      {"discarded_aus", range.discarded_aus}, {"unknown_missed_aus", range.unknown_missed_aus},
      {"oldest_age_ms", range.oldest_age_ms}, {"key", key_text}, {"host_damage", host_damage});
}

void Resync::settle() {
  resync_key.reset();
  consecutive_failures = 0;
  back_off = kInitialBackOff;
  settled = true;
  full_key_failed = false;
}

}  // namespace tavric_host::lane_queue
