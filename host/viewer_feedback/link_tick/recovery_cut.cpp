/*
 * Decides whether the evidence about a key justifies a step to a lower rung, and which rung.
 * recovery_cut_decision checks a claim and sums the measured lanes' rates, a total in the unit
 * owned_cut_target takes; discard_cut_verdict judges a discarded key and picks the rung itself.
 * Both refuse stale rates and name the first failed check as the reason.
 */
#include "host/viewer_feedback/link_tick/recovery_cut.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/viewer_feedback/link_tick/tick_common.h"
#include "media-core/ladder/ladder.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::link_tick {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Times after `now_us` are rejected first, since the unsigned subtraction would otherwise wrap; an
// age equal to the window still counts.
bool within_window(std::uint64_t at_us, std::uint64_t now_us) noexcept {
  return at_us <= now_us && now_us - at_us <= kEvidenceWindowUs;
}

}  // namespace

std::uint64_t fresh_anchored_rate(const AnchoredRate& rate, std::uint64_t now_us) noexcept {
  // A zero or future anchor is not treated as stale here; available_fresh_rate refuses a future
  // anchor itself before calling.
  if (rate.anchor_us != 0 && now_us > rate.anchor_us && now_us - rate.anchor_us > kEvidenceWindowUs) return 0;
  // A feedback-driven double may be anything; only a finite positive value
  // converts, and one past 64 bits saturates.
  const double r = rate.bytes_per_s;
  // Written as a negation so that NaN, for which `r > 0.0` is false, also ends here.
  if (!(r > 0.0)) return 0;
  if (r >= 18'446'744'073'709'551'616.0) return kU64Max;
  return static_cast<std::uint64_t>(r);
}

std::optional<std::uint64_t> available_fresh_rate(const AnchoredRate& rate, std::uint64_t now_us) noexcept {
  if (!rate.anchored || rate.anchor_us > now_us) return std::nullopt;
  const std::uint64_t fresh = fresh_anchored_rate(rate, now_us);
  if (fresh == 0) return std::nullopt;
  return fresh;
}

bool delivered_key_matches(const OwnedLaneRecords& records, const DcFreshness& evidence, std::uint64_t claim_source_gen,
                           std::uint64_t now_us) noexcept {
  const auto& d = records.delivered;
  const auto& k = records.handed;
  if (!d || d->consumed || !within_window(d->delivered_us, now_us)) return false;
  if (!k || k->key_fid != d->key_fid || k->key_source_gen != d->source_gen) return false;
  return evidence.source_gen == d->source_gen && evidence.delivered_us == d->delivered_us &&
         evidence.key_fid == d->key_fid && evidence.key_fid == k->key_fid && evidence.source_gen == claim_source_gen;
}

// Returns the summed rate of the measured lanes in bytes per second, or the first reason against a
// cut. One lane without records or a usable rate refuses the whole request, since the sum would
// leave it out.
std::expected<std::uint64_t, std::string_view> recovery_cut_decision(OwnedCutInputs& inputs, const OwnedCutClaim& claim,
                                                                     std::uint32_t epoch, std::uint64_t now_us) {
  using Verdict = std::unexpected<std::string_view>;
  if (!inputs.dc_bound()) return Verdict("disabled");
  if (platform::env::read("TAVRIC_DC_RECOVERY_BUDGET").text() != "1") return Verdict("disabled");
  if (!claim.ready_to_arm) return Verdict("request-not-ready");
  if (!inputs.budget_eligible(claim.sid, now_us)) return Verdict("allocation-ineligible");
  if (!claim.source_gen) return Verdict("source-generation-unavailable");
  const std::uint64_t generation = *claim.source_gen;

  const auto lanes = inputs.measured_lanes();
  const std::pair<std::uint32_t, std::uint32_t> requesting{claim.sid, epoch};
  if (std::ranges::find(lanes, requesting) == lanes.end()) return Verdict("requesting-lane-unmeasured");

  std::uint64_t total = 0;
  for (const auto& [sid, lane_epoch] : lanes) {
    const auto records = inputs.lane_records(sid, lane_epoch);
    if (!records) return Verdict("lane-ledger-unavailable");
    const auto rate = available_fresh_rate(records->anchored, now_us);
    if (!rate) return Verdict("fresh-anchored-rate-unavailable");
    total = sat_add(total, *rate);
    if (sid != claim.sid) continue;

    const auto& key = records->handed;
    if (!key) return Verdict("handed-full-key-unavailable");
    if (key->key_source_gen != generation) return Verdict("key-source-generation-mismatch");
    const auto evidence = inputs.key_evidence(claim.sid, key->key_fid, generation);
    if (!evidence) return Verdict("applied-key-evidence-unavailable");
    const auto target_budget = inputs.target_key_budget(claim.sid);
    if (!target_budget) return Verdict("target-unavailable");
    if (evidence->key_budget != *target_budget) return Verdict("key-budget-mismatch");
    if (evidence->key_bytes != key->key_bytes) return Verdict("key-bytes-mismatch");
    // A claim with delivery evidence is held to that evidence and skips the size comparison.
    // Without it, the key must be larger than both the lane's rate and the floor.
    if (claim.freshness) {
      if (!delivered_key_matches(*records, *claim.freshness, generation, now_us)) {
        return Verdict("key-freshness-evidence-mismatch");
      }
    } else if (std::max(*rate, kKeyFloorBytes) >= key->key_bytes) {
      return Verdict(*rate >= kKeyFloorBytes ? "key-not-above-rate" : "key-not-above-floor");
    }
  }
  // The lanes are read a second time because the sum holds only for the set it was taken over; a
  // lane that came, went or changed epoch meanwhile voids it.
  if (inputs.measured_lanes() != lanes) return Verdict("measured-lanes-changed");
  return total;
}

// Steps down at least one rung, further if the delivered total calls for it, but not past the
// last. With current 2, fit 5 and last 4, the target is 4.
std::optional<std::size_t> owned_cut_target(std::span<const std::uint32_t> rungs, std::size_t current,
                                            std::uint32_t current_bps, std::uint64_t total_bytes_per_s,
                                            std::uint64_t keep_percent) noexcept {
  if (rungs.empty()) return std::nullopt;
  const std::vector<std::uint32_t> ladder(rungs.begin(), rungs.end());
  const std::size_t last = ladder.size() - 1;
  const std::size_t one_down = current == std::numeric_limits<std::size_t>::max() ? current : current + 1;
  const std::size_t fit = media_core::ladder::rung_at_or_below_delivery(ladder, total_bytes_per_s, keep_percent);
  const std::size_t target = std::min(std::max(one_down, fit), last);
  // At the last rung the clamp leaves nothing lower, and a target above `current_bps` would raise
  // the rate, so both give none.
  if (target <= current || ladder[target] > current_bps) return std::nullopt;
  return target;
}

// Holds while the discard record is recent, still describes the handed key in this epoch and
// matches the evidence. A record replaced by one with another time, key or generation fails the
// last comparison.
bool discard_record_stands(const DiscardLaneRecords& lane, const DiscardEvidence& evidence, std::uint32_t epoch,
                           std::uint64_t now_us) noexcept {
  const auto& r = lane.discard;
  const auto& k = lane.handed;
  if (!r || !within_window(r->at_us, now_us) || !k) return false;
  if (r->key_fid != k->key_fid || r->source_gen != k->key_source_gen) return false;
  if (!lane.delivered_mark || lane.superseded || r->epoch != epoch) return false;
  return r->at_us == evidence.at_us && r->key_fid == evidence.key_fid && r->source_gen == evidence.source_gen;
}

// A drop means the evidence itself no longer stands, by epoch or by record; a withhold means it
// stands but another condition for the cut is unmet.
DiscardCutVerdict discard_cut_verdict(const DiscardCutInputs& in) {
  if (in.evidence.epoch != in.epoch) return DiscardDrop{"lane-epoch-mismatch"};
  if (!discard_record_stands(in.lane, in.evidence, in.epoch, in.now_us)) return DiscardDrop{"delivered-key-superseded"};
  // Reading `in.lane.discard` relies on the check above, which fails when there is no record.
  if (!in.claim_current || in.lane.discard->source_gen != in.producer_gen) {
    return DiscardWithhold{"producer-generation-mismatch"};
  }
  if (!in.estimate || in.estimate->source_gen != in.producer_gen)
    return DiscardWithhold{"key-size-estimate-unavailable"};
  if (in.warmup_gate) {
    const std::uint32_t rung_bps = in.current_index < in.rungs.size() ? in.rungs[in.current_index] : 0;
    if (!adaptive::warmup_escape(in.warmup_view, rung_bps)) return DiscardWithhold{"warmup-hold"};
  }
  const auto fresh = available_fresh_rate(in.lane.anchored, in.now_us);
  if (!fresh) return DiscardWithhold{"fresh-anchored-rate-unavailable"};
  const std::uint64_t demonstrated =
      media_core::ladder::desktop_jump_rate_from(*fresh, in.link.undelivered_bytes, in.rate_seconds).first;
  // Multiplying and dividing by 1,000,000 cancels out unless the product saturates, so the key is
  // compared with the bytes one second carries: 300,000 bytes at 300,000 bytes/s fits, and the cut
  // is withheld.
  if (in.estimate->bytes <= sat_mul(demonstrated, 1'000'000) / 1'000'000) {
    return DiscardWithhold{"key-fits-demonstrated-rate"};
  }
  const std::size_t one_down =
      in.current_index == std::numeric_limits<std::size_t>::max() ? in.current_index : in.current_index + 1;
  std::size_t target = std::min(one_down, in.last_index);
  const bool clean = in.path && in.path->lost_packets == 0 && in.path->congestion_events == 0;
  // Only path figures showing neither loss nor congestion keep the cut to a single step; without
  // path figures it may go as deep as the demonstrated rate asks.
  if (!clean && !in.rungs.empty()) {
    const std::size_t fit = media_core::ladder::rung_at_or_below_delivery(in.rungs, demonstrated, in.share_percent);
    target = std::min(std::max(target, fit), in.last_index);
  }
  if (target < in.rungs.size() && target > in.current_index && in.rungs[target] <= in.current_bps) {
    return DiscardCut{in.path, target, demonstrated, in.estimate->bytes};
  }
  return DiscardWithhold{"no-lower-rung"};
}

void log_capacity_trial_withdrawal(bool trial_active, std::uint64_t trial_id, bool still_same_trial,
                                   std::uint64_t current_trial_id, bool suppressed, std::string_view reason) {
  // A trial still running under its own id was not withdrawn. For trial 7, a current id of 8 is
  // logged even if `still_same_trial` is set.
  if (!trial_active || suppressed || (still_same_trial && current_trial_id == trial_id)) return;
  TAVRIC_INFO(kLogTarget, "capacity trial withdrawn", {"trial_id", trial_id}, {"reason", reason});
}

}  // namespace tavric_host::link_tick
