// Whether, and how far, to cut a chain's bitrate rung before arming a
// recovery key frame for a lane that lost pictures: a cut to a rung the
// lane has demonstrably carried keeps the key from overrunning the link
// again.
//
// Two routes:
//   - the owned data-channel recovery budget (`recovery_cut_decision`): the
//     sum of the measured lanes' fresh anchored rates, or why not;
//   - the WebTransport cut before key (`discard_cut_verdict`): cut, arm
//     without a cut, or drop the request.
// Both only read; the caller copies each lane ledger's records under that
// ledger's lock and commits a cut with the marks below.
//
//   auto total = recovery_cut_decision(inputs, claim, epoch, now_us);
//   if (!total) log_owned_cut_withheld(claim.sid, epoch, now_us, total.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/media/quic_path/path_window.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/key_budget/evidence.h"
#include "host/policy/key_budget/frame_identity.h"
#include "host/viewer_feedback/feedback/byte_ledger.h"
#include "media-core/ladder/ladder.h"
#include "media-core/ladder/link_signal.h"

namespace tavric_host::link_tick {

inline constexpr std::uint64_t kEvidenceWindowUs = 5'000'000;
inline constexpr std::uint64_t kKeyFloorBytes = 262'144;

// A lane's delivery rate anchored at a time (bytes per second).
struct AnchoredRate {
  bool anchored = false;
  std::uint64_t anchor_us = 0;  // 0: anchored without a time, never stale
  double bytes_per_s = 0.0;
};
// The rate truncated to whole bytes per second (a negative or NaN rate is 0,
// one beyond 64 bits the maximum); 0 once the anchor is over 5 s old.
std::uint64_t fresh_anchored_rate(const AnchoredRate& rate, std::uint64_t now_us) noexcept;
// The fresh rate when it counts: anchored, the anchor not after now, non-zero.
std::optional<std::uint64_t> available_fresh_rate(const AnchoredRate& rate, std::uint64_t now_us) noexcept;

// ---- The owned data-channel budget ----

// The record of the key the viewer reported delivered.
struct DeliveredKey {
  std::uint64_t source_gen = 0;
  std::uint64_t delivered_us = 0;
  std::uint32_t key_fid = 0;
  bool consumed = false;  // it fed an owned cut already
  bool operator==(const DeliveredKey&) const = default;
};

// The claim's data-channel freshness evidence.
struct DcFreshness {
  std::uint64_t source_gen = 0;
  std::uint64_t delivered_us = 0;
  std::uint32_t key_fid = 0;
  bool operator==(const DcFreshness&) const = default;
};

// What one lane's ledger holds for the owned decision.
struct OwnedLaneRecords {
  std::optional<feedback::FullKey> handed;
  std::optional<DeliveredKey> delivered;
  AnchoredRate anchored;
};

// The recovery claim as the owned decision reads it.
struct OwnedCutClaim {
  std::uint32_t sid = 0;
  bool ready_to_arm = false;  // at the decision's now
  std::optional<std::uint64_t> source_gen;
  std::optional<DcFreshness> freshness;
};

// What the owned decision reads besides the claim. Every call is a fresh read.
class OwnedCutInputs {
 public:
  virtual ~OwnedCutInputs() = default;
  // The book is bound to a data-channel carrier.
  virtual bool dc_bound() = 0;
  // The book's live lanes it measures, in order.
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() = 0;
  // None when the lane has no ledger.
  virtual std::optional<OwnedLaneRecords> lane_records(std::uint32_t sid, std::uint32_t epoch) = 0;
  virtual bool budget_eligible(std::uint32_t sid, std::uint64_t now_us) = 0;
  virtual std::optional<key_budget::KeyEvidence> key_evidence(std::uint32_t sid, std::uint32_t key_fid,
                                                              std::uint64_t source_gen) = 0;
  // The key budget of the stream's published targets; none without targets.
  virtual std::optional<std::uint32_t> target_key_budget(std::uint32_t sid) = 0;
};

// Whether the delivered-key record still proves the claim's evidence: present
// and not consumed, delivered within the last 5 s, naming the handed full
// key, and equal to the evidence, whose generation is the claim's.
bool delivered_key_matches(const OwnedLaneRecords& records, const DcFreshness& evidence, std::uint64_t claim_source_gen,
                           std::uint64_t now_us) noexcept;

// The saturating sum of the measured lanes' fresh anchored rates (bytes per
// second), or the verdict why the owned budget does not cut. Reads
// TAVRIC_DC_RECOVERY_BUDGET at every call: only exactly "1" enables it.
std::expected<std::uint64_t, std::string_view> recovery_cut_decision(OwnedCutInputs& inputs, const OwnedCutClaim& claim,
                                                                     std::uint32_t epoch, std::uint64_t now_us);

// Where an owned cut goes on the rungs: at least one rung down and at least
// to the rung at or below `keep_percent` % of the total; none when that is no
// lower rung or its rate is above `current_bps`.
std::optional<std::size_t> owned_cut_target(std::span<const std::uint32_t> rungs, std::size_t current,
                                            std::uint32_t current_bps, std::uint64_t total_bytes_per_s,
                                            std::uint64_t keep_percent = 80) noexcept;

// ---- The WebTransport cut before key ----

// The claim's WebTransport discard evidence and the ledger's discard record
// have the same shape.
struct DiscardEvidence {
  std::uint64_t source_gen = 0;
  std::uint64_t at_us = 0;
  std::uint32_t epoch = 0;
  std::uint32_t key_fid = 0;
  bool operator==(const DiscardEvidence&) const = default;
};

// What the requesting lane's ledger holds for the verdict.
struct DiscardLaneRecords {
  std::optional<feedback::FullKey> handed;
  std::optional<DiscardEvidence> discard;
  bool delivered_mark = false;  // the viewer acknowledged the handed key
  bool superseded = false;      // the discard record was overtaken
  AnchoredRate anchored;
};

struct DiscardCutInputs {
  DiscardLaneRecords lane;
  DiscardEvidence evidence;
  std::uint32_t epoch = 0;  // of the request
  bool claim_current = false;
  std::uint64_t producer_gen = 0;
  std::optional<key_budget::KeySizeEstimate> estimate;
  media_core::ladder::LinkSignal link;
  adaptive::WarmupSnapshot warmup_view;
  std::vector<media_core::ladder::RateSecond> rate_seconds;
  std::optional<quic_path::PathReading> path;
  std::vector<std::uint32_t> rungs;
  std::uint64_t share_percent = 80;
  std::size_t current_index = 0;
  std::size_t last_index = 0;
  std::uint32_t current_bps = 0;
  bool warmup_gate = false;
  std::uint64_t now_us = 0;
};

struct DiscardCut {
  std::optional<quic_path::PathReading> path;
  std::size_t target = 0;
  std::uint64_t demonstrated = 0;  // bytes per second
  std::uint64_t estimate_bytes = 0;
  bool operator==(const DiscardCut&) const = default;
};
// Arm the key without a cut.
struct DiscardWithhold {
  std::string_view reason;
  bool operator==(const DiscardWithhold&) const = default;
};
// Neither cut nor arm.
struct DiscardDrop {
  std::string_view reason;
  bool operator==(const DiscardDrop&) const = default;
};
using DiscardCutVerdict = std::variant<DiscardCut, DiscardWithhold, DiscardDrop>;

// Whether the lane's discard record still stands for the evidence: recent
// (within 5 s), for the handed full key the viewer acknowledged, not
// superseded, and equal to the evidence for the request's lane epoch. The
// commit re-checks exactly this under the ledger's lock.
bool discard_record_stands(const DiscardLaneRecords& lane, const DiscardEvidence& evidence, std::uint32_t epoch,
                           std::uint64_t now_us) noexcept;

DiscardCutVerdict discard_cut_verdict(const DiscardCutInputs& in);

// "capacity trial withdrawn" {trial_id, reason}, when a trial was active, the
// row is not suppressed and the controller does not still run that trial.
void log_capacity_trial_withdrawal(bool trial_active, std::uint64_t trial_id, bool still_same_trial,
                                   std::uint64_t current_trial_id, bool suppressed, std::string_view reason);

}  // namespace tavric_host::link_tick
