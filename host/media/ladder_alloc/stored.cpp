/*
 * Turns a session's published allocations into revocable allowances for video, secondary and audio
 * traffic. StoredSession::reproject_network is the entry point: it raises a revision, projects the
 * configured part, then the network part, and rebuilds the summary from the latter. Both
 * projections divide rates through weight_sum and stream_share and hand audio to project_audio.
 * The network part also carries scopes over from the previous projection where their conditions
 * still hold, and clears the rest.
 */
#include "host/media/ladder_alloc/stored.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "host/media/native_recovery_timeline/timeline.h"
#include "platform/runtime/panic.h"

namespace tavric_host::ladder_alloc {
namespace {

using network::LiveFlag;
using network::new_live_flag;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kProjectionKind = 9;
constexpr std::uint8_t kProjectionCode = 130;

// Saturates at the 32-bit maximum instead of wrapping. d must not be 0; stream_share tests for
// that before calling.
std::uint32_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(a * b / d, kU32Max));
}

// The check on nominal_bps also keeps primary_weight from dividing by zero.
bool intent_weights(const std::optional<NativeIntent>& intent) {
  return intent && intent->flag && intent->nominal_bps != 0;
}

// The share of a primary allocation that the native intent weighs in.
std::uint64_t primary_weight(const Allocation& a, const std::optional<NativeIntent>& intent) {
  if (!intent_weights(intent)) return 0;
  // The rate is capped at the nominal, so the weight never exceeds primary_share. With a nominal
  // of 6,000,000 and a share of 1,000,000, a rate of 3,000,000 weighs 500,000 and one of 8,000,000
  // weighs 1,000,000.
  return std::uint64_t{std::min(a.bps, intent->nominal_bps)} * intent->primary_share / intent->nominal_bps;
}

// Sid 0 is the primary stream and counts only through the intent, so without one it adds nothing.
// The result is at least 1 because callers divide by it.
std::uint64_t weight_sum(const std::vector<Allocation>& allocations, const std::optional<NativeIntent>& intent) {
  std::uint64_t k = 0;
  for (const Allocation& a : allocations) k += a.sid != 0 ? a.bps : primary_weight(a, intent);
  return std::max<std::uint64_t>(k, 1);
}

struct Share {
  std::uint32_t ip = 0;
  std::uint32_t payload = 0;
};

// A stream's IP and payload rates out of the division.
Share stream_share(const Allocation& a, const network::Division& d, std::uint64_t k) {
  std::uint64_t payload_source = 0;
  std::uint64_t ip_source = 0;
  // Other streams split the secondary part by rate over k, while sid 0 takes the primary part
  // whole.
  if (a.sid != 0) {
    payload_source = std::uint64_t{a.bps} * d.secondary_payload / k;
    ip_source = std::uint64_t{a.bps} * d.secondary_ip / k;
  } else {
    payload_source = d.primary_payload;
    ip_source = d.primary_ip;
  }
  Share s;
  // The payload is capped at the allocated rate and the IP rate shrinks in proportion. A payload
  // source of 1,500,000 with 1,600,000 IP, capped to 1,200,000, leaves 1,280,000 IP.
  s.payload = static_cast<std::uint32_t>(std::min<std::uint64_t>(payload_source, a.bps));
  s.ip = payload_source == 0 ? 0 : mul_div(ip_source, s.payload, payload_source);
  return s;
}

void bump(std::uint64_t& revision, const char* what) {
  // Checked before the increment, because wrapping would bring back revision numbers already
  // handed out.
  platform::runtime::assert_that(revision != std::numeric_limits<std::uint64_t>::max(), what);
  ++revision;
}

}  // namespace

// Returns false only when the stored allowance is left in place. Otherwise the old live flag is
// cleared first, and the scope is either carried into the new allowance or cleared as well.
bool project_audio(std::optional<network::NativeAudioAllowance>& slot, bool wanted, std::uint64_t root,
                   std::uint64_t revision, std::uint32_t audio_bps, std::uint32_t total_bps,
                   const std::optional<network::NetworkAllowance>& grant, const AudioFenceRef& fence) {
  // A scope without a fence fits only a request without one. With fences, the scope's own must
  // still be current and share its root with the requested one.
  const auto scope_holds = [&fence](const network::AudioScope& scope) {
    if (!scope.live.load(std::memory_order_acquire)) return false;
    if (!scope.fence) return !fence;
    return fence && scope.fence->current() && same_current_root(*scope.fence, *fence);
  };
  // The revision is not compared, so an allowance whose rates, grant and scope still hold keeps
  // its live flag and its older revision number.
  if (wanted && slot && network::is_live(slot->live) && slot->audio_ip_bps == audio_bps &&
      slot->total_ip_bps == total_bps && slot->grant == grant && slot->scope && scope_holds(*slot->scope)) {
    return false;
  }
  std::optional<network::NativeAudioAllowance> old = std::exchange(slot, std::nullopt);
  if (old) network::clear(old->live);
  if (!wanted) {
    if (old && old->scope) old->scope->clear();
    return true;
  }
  std::shared_ptr<network::AudioScope> scope;
  // A change of rate alone keeps the scope, provided neither rate was or becomes 0. A grant is
  // required on both sides, so the configured path, which passes none, gets a new scope with each
  // replaced allowance.
  if (old && old->root == root && old->grant && old->audio_ip_bps != 0 && old->total_ip_bps != 0 && audio_bps != 0 &&
      total_bps != 0 && grant && grant->epoch == old->grant->epoch && old->scope && scope_holds(*old->scope)) {
    scope = old->scope;
  } else {
    scope = std::make_shared<network::AudioScope>(fence);
    if (old && old->scope) old->scope->clear();
  }
  slot = network::NativeAudioAllowance{grant, new_live_flag(), scope, root, revision, audio_bps, total_bps};
  return true;
}

// The old maps are moved aside and their flags cleared before anything is rebuilt. Streams that
// continue are erased from them along the way, so what remains at the end are the streams whose
// scopes must be cleared.
void StoredNetwork::project(std::uint64_t root, const std::vector<Allocation>& allocations, bool counts_for_ceiling,
                            const std::optional<NativeIntent>& intent) {
  auto old_video = std::exchange(video, {});
  auto old_secondary = std::exchange(secondary, {});
  for (auto& [sid, a] : old_video) network::clear(a.live);
  for (auto& [sid, a] : old_secondary) network::clear(a.live);
  payloads.clear();

  const network::NetworkAllowance& grant = allocation.allowance;
  const network::Division& d = allocation.division;
  const std::uint64_t k = weight_sum(allocations, intent);
  // When this is false nothing is rebuilt, and the closing loops clear the scopes of all former
  // streams.
  const bool on = counts_for_ceiling && active;

  // Secondary allowances.
  if (on && d.secondary_ip != 0) {
    for (const Allocation& a : allocations) {
      if (a.bps == 0) continue;
      // With a weighing intent, sid 0 qualifies only if its weight does not round to 0: a rate of
      // 5 against a nominal of 6,000,000 and a share of 1,000,000 does. With an intent that does
      // not weigh, sid 0 is left out; with no intent at all it is let in.
      const bool eligible =
          intent_weights(intent) ? (a.sid != 0 || primary_weight(a, intent) != 0) : (!intent || a.sid != 0);
      if (!eligible) continue;
      std::shared_ptr<network::SecondaryScope> scope;
      const auto old = old_secondary.find(a.sid);
      if (old != old_secondary.end()) {
        const network::NativeSecondaryAllowance& o = old->second;
        const bool fence_holds = o.scope && o.scope->live.load(std::memory_order_acquire) &&
                                 ((!o.scope->fence && !fence) ||
                                  (o.scope->fence && o.scope->fence->current() && same_fence(o.scope->fence, fence)));
        // A new grant epoch, lane epoch or root, or a fence that no longer holds, ends the scope,
        // which is then cleared so its holders stop.
        if (o.grant.epoch == grant.epoch && o.epoch == a.epoch && o.root == root && fence_holds) scope = o.scope;
        if (!scope && o.scope) o.scope->clear();
        old_secondary.erase(old);
      }
      if (!scope) scope = std::make_shared<network::SecondaryScope>(fence);
      // The entry carries the full secondary rates, not this stream's part of them.
      secondary[a.sid] = {grant,          new_live_flag(),    scope, root, revision, a.sid, a.epoch,
                          d.secondary_ip, d.secondary_payload};
    }
  }
  for (auto& [sid, o] : old_secondary) {
    if (o.scope) o.scope->clear();
  }

  // Called even when the projection is off, since that is what revokes the audio allowance.
  project_audio(audio, on, root, revision, d.audio_granted, grant.ip_bps, grant, audio_fence);

  // Video allowances.
  if (on) {
    for (const Allocation& a : allocations) {
      const Share share = stream_share(a, d, k);
      std::uint64_t entry = share.payload;
      if (a.sid == 0) {
        const std::uint64_t w = primary_weight(a, intent);
        // The primary stream's payload entry also includes its part of the secondary payload, at
        // most its weight. With a weight of 500,000, k of 2,000,000 and 1,000,000 secondary
        // payload, 250,000 is added. The video allowance below leaves this extra out.
        entry += std::min<std::uint64_t>(w * d.secondary_payload / k, w);
      }
      payloads[a.sid] = static_cast<std::uint32_t>(std::min<std::uint64_t>(entry, kU32Max));

      std::shared_ptr<network::VideoScope> video_scope;
      std::shared_ptr<network::VideoScope> discovery_scope;
      std::uint64_t old_video_serial = 0;
      std::uint64_t old_discovery_serial = 0;
      const auto old = old_video.find(a.sid);
      if (old != old_video.end()) {
        const network::NativeVideoAllowance& o = old->second;
        old_video_serial = o.video_scope ? o.video_scope->serial : 0;
        old_discovery_serial = o.discovery_scope ? o.discovery_scope->serial : 0;
        // An IP rate of 0 on either side ends the scope, so a stream that drops to nothing and
        // returns starts with a new one.
        if (o.grant.epoch == grant.epoch && o.epoch == a.epoch && o.root == root && o.ip_bps != 0 && share.ip != 0 &&
            o.video_scope && o.video_scope->matches(fence)) {
          video_scope = o.video_scope;
          // The discovery scope is stricter: it also needs the same validity window. A grant
          // extended within its epoch keeps the video scope but replaces this one.
          if (o.grant.valid_from == grant.valid_from && o.grant.valid_until == grant.valid_until && o.discovery_scope &&
              o.discovery_scope->matches(video_scope->fence)) {
            discovery_scope = o.discovery_scope;
          }
        }
        // Compared with the scope chosen above, so that one carried over is not revoked here.
        if (o.video_scope && o.video_scope != video_scope) o.video_scope->clear();
        if (o.discovery_scope && o.discovery_scope != discovery_scope) o.discovery_scope->clear();
        old_video.erase(old);
      }
      if (!video_scope) video_scope = network::VideoScope::make(root, fence);
      // Built on the fence held by the video scope, so the video scope has to be settled first.
      if (!discovery_scope) discovery_scope = network::VideoScope::make(root, video_scope->fence);
      const bool video_current = video_scope->current();
      const bool discovery_current = discovery_scope->current();
      // Old and new serials go into one record: equal serials mean the scope was kept, and an old
      // serial of 0 means there was none.
      native_recovery_timeline::record(
          root, kProjectionKind, kProjectionCode,
          {a.sid, a.epoch, revision, grant.epoch, video_scope->serial, discovery_scope->serial, video_current ? 1u : 0u,
           discovery_current ? 1u : 0u, old_video_serial, old_discovery_serial});
      video[a.sid] = {grant,    new_live_flag(), video_scope, discovery_scope, root,
                      revision, a.sid,           a.epoch,     share.ip,        share.payload};
    }
  }
  // Streams that lost their allowance lose its scopes too: nothing may keep
  // acting on an allocation that no longer exists.
  for (auto& [sid, o] : old_video) {
    if (o.video_scope) o.video_scope->clear();
    if (o.discovery_scope) o.discovery_scope->clear();
  }
}

// The entries stay in their maps with their flags cleared, and active is left as it was.
void StoredNetwork::retire() {
  for (auto& [sid, a] : video) {
    network::clear(a.live);
    if (a.video_scope) a.video_scope->clear();
    if (a.discovery_scope) a.discovery_scope->clear();
  }
  for (auto& [sid, a] : secondary) {
    network::clear(a.live);
    if (a.scope) a.scope->clear();
  }
  if (audio) {
    network::clear(audio->live);
    if (audio->scope) audio->scope->clear();
  }
}

void StoredConfigured::project(std::uint64_t root, const std::vector<Allocation>& allocations, bool counts_for_ceiling,
                               const std::optional<NativeIntent>& intent) {
  // Configured video allowances have no scopes, so clearing the flag is all it takes to revoke
  // them.
  for (auto& [sid, a] : video) network::clear(a.live);
  video.clear();
  if (!counts_for_ceiling) {
    project_audio(audio, false, root, revision, division.audio_granted, ceiling_ip_bps, std::nullopt, audio_fence);
    return;
  }
  // Runs before the check on active, so an inactive session has its audio revoked too.
  project_audio(audio, active, root, revision, division.audio_granted, ceiling_ip_bps, std::nullopt, audio_fence);
  if (!active) return;
  const std::uint64_t k = weight_sum(allocations, intent);
  for (const Allocation& a : allocations) {
    const Share share = stream_share(a, division, k);
    video[a.sid] = {new_live_flag(), root, revision, fence, a.sid, a.epoch, ceiling_ip_bps, share.ip, share.payload};
  }
}

// A second call returns false, which lets a caller tell the call that ended the allocation from a
// repeat.
bool StoredConfigured::retire() {
  const bool was_active = active;
  active = false;
  for (auto& [sid, a] : video) network::clear(a.live);
  if (audio) {
    network::clear(audio->live);
    if (audio->scope) audio->scope->clear();
    audio.reset();
  }
  return was_active;
}

void StoredSession::reproject_network(std::uint64_t root) {
  if (configured) {
    // Raised before projecting, because the new allowances copy the revision.
    bump(configured->revision, "configured allocation revision exhausted");
    configured->project(root, allocations, counts_for_ceiling, intent);
  }
  if (network) {
    bump(network->revision, "network allocation revision exhausted");
    network->project(root, allocations, counts_for_ceiling, intent);
    const network::NetworkAllowance& g = network->allocation.allowance;
    platform::runtime::assert_that(g.epoch != 0 && network->revision != 0 && g.valid_from < g.valid_until,
                                   "validated network allowance");
    const network::Division& d = network->allocation.division;
    // Added in 64 bits and clamped when stored. An inactive network allocation still gets a
    // summary, with a payload of 0.
    const std::uint64_t payload = network->active ? std::uint64_t{d.primary_payload} + d.secondary_payload : 0;
    summary = NetworkSummary{g.valid_from,
                             g.valid_until,
                             network->revision,
                             g.epoch,
                             static_cast<std::uint32_t>(std::min<std::uint64_t>(payload, kU32Max)),
                             0};
  }
}

}  // namespace tavric_host::ladder_alloc
