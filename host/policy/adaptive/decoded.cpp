/*
 * Tracks what each viewer has decoded and turns it into a per-stream minimum and a recovery
 * decision. Reports enter through a watermark check against the stream's current chain generation
 * and land in a map ordered by stream, then reporter, which lets one stream's viewers be walked as
 * a range. The recovery gate reads the relaxed minimum, picks an outcome and counts it.
 * Generations, reports and tallies each have their own mutex, and where two are held together
 * generations comes first.
 */
#include "host/policy/adaptive/decoded.h"

#include <algorithm>
#include <iterator>

#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::adaptive {
namespace {

constexpr std::string_view kTarget = "tavric_host::adaptive";

// A time stamp ahead of now counts as age 0; a plain unsigned subtraction would wrap to a huge age
// and make a new report look stale.
std::uint64_t age(std::uint64_t now_us, std::uint64_t at_us) { return now_us > at_us ? now_us - at_us : 0; }

template <class Map>
auto sid_range(Map& reports, std::uint32_t sid) {
  // Keys sort by stream and then reporter, so these two bounds enclose every reporter id of the
  // stream, from 0 to UINT64_MAX.
  return std::pair{reports.lower_bound({sid, 0}), reports.upper_bound({sid, UINT64_MAX})};
}

}  // namespace

void DecodedFrames::register_reporter(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch,
                                      std::uint64_t now_us) {
  std::lock_guard lock(reports_mutex_);
  // Registering overwrites any earlier entry, including its frame id and marks. A registered lane
  // starts without the reference mark, so strict minimum gives nothing until reference_lane sets
  // it.
  reports_[{sid, reporter}] = DecodedReport{std::nullopt, now_us, epoch, true, false, false};
}

bool DecodedFrames::report_fid(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid,
                               std::uint64_t now_us) {
  std::optional<std::uint32_t> watermark;
  {
    std::lock_guard lock(generations_mutex_);
    if (const auto it = generations_.find(sid); it != generations_.end()) watermark = it->second.second;
  }
  // The watermark itself is accepted: with 100, frame 99 is dropped and frame 100 kept.
  if (watermark && fid < *watermark) {
    TAVRIC_DEBUG(kTarget, "decoded fid below the current chain generation's watermark — dropped", {"sid", sid},
                 {"epoch", epoch}, {"fid", fid}, {"watermark", *watermark});
    return false;
  }
  std::lock_guard lock(reports_mutex_);
  // A viewer that never registered starts as an unblocked reference. For a known viewer the three
  // marks are carried over below, while frame id, time and epoch come from this report.
  DecodedReport next{fid, now_us, epoch, false, true, false};
  if (const auto it = reports_.find({sid, reporter}); it != reports_.end()) {
    next.registered = it->second.registered;
    next.reference = it->second.reference;
    next.blocked = it->second.blocked;
  }
  reports_[{sid, reporter}] = next;
  return true;
}

void DecodedFrames::reference_lane(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, bool mark) {
  std::lock_guard lock(reports_mutex_);
  // The epoch must match so that a late call for an earlier lane cannot mark the entry of the lane
  // that replaced it.
  if (const auto it = reports_.find({sid, reporter}); it != reports_.end() && it->second.epoch == epoch) {
    it->second.reference = mark;
  }
}

void DecodedFrames::block_reference_reporter(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch,
                                             bool blocked) {
  std::lock_guard lock(reports_mutex_);
  if (const auto it = reports_.find({sid, reporter}); it != reports_.end() && it->second.epoch == epoch) {
    it->second.blocked = blocked;
  }
}

void DecodedFrames::drop_reporter(std::uint64_t reporter) {
  std::lock_guard lock(reports_mutex_);
  std::erase_if(reports_, [reporter](const auto& entry) { return entry.first.second == reporter; });
}

void DecodedFrames::drop_reporter_stream(std::uint64_t reporter, std::uint32_t sid) {
  std::lock_guard lock(reports_mutex_);
  reports_.erase({sid, reporter});
}

void DecodedFrames::note_chain_generation(std::uint32_t sid, std::uint64_t generation, std::uint32_t watermark) {
  std::lock_guard generations_lock(generations_mutex_);
  // Repeating a generation must change nothing, not even the watermark, or each repeat would wipe
  // the reports gathered since the restart.
  if (const auto it = generations_.find(sid); it != generations_.end() && it->second.first == generation) return;
  generations_[sid] = {generation, watermark};
  // The generations lock is still held here. Taking the two in the opposite order elsewhere could
  // deadlock.
  std::lock_guard reports_lock(reports_mutex_);
  auto [it, end] = sid_range(reports_, sid);
  while (it != end) {
    // A registered lane keeps its entry and marks but loses its frame id, so while fresh it holds
    // strict minimum at none until it reports from the new chain. Unregistered entries come back
    // with their next report.
    if (it->second.registered) {
      it->second.fid.reset();
      ++it;
    } else {
      it = reports_.erase(it);
    }
  }
}

std::optional<std::uint64_t> DecodedFrames::source_generation(std::uint32_t sid) {
  std::lock_guard lock(generations_mutex_);
  const auto it = generations_.find(sid);
  return it == generations_.end() ? std::nullopt : std::optional(it->second.first);
}

std::optional<std::uint32_t> DecodedFrames::minimum(std::uint32_t sid, bool strict, std::uint64_t now_us) {
  std::lock_guard lock(reports_mutex_);
  std::optional<std::uint32_t> low;
  const auto [begin, end] = sid_range(reports_, sid);
  for (auto it = begin; it != end; ++it) {
    const DecodedReport& r = it->second;
    const bool fresh = age(now_us, r.at_us) <= kDecodedFreshUs;
    if (strict) {
      // One viewer can veto the strict result: not a reference, blocked, fresh without a frame, or
      // registered but silent too long. A stale unregistered reference is skipped instead, as a
      // viewer that has probably left.
      if (!r.reference || r.blocked || (fresh && !r.fid) || (!fresh && r.registered)) return std::nullopt;
    }
    if (fresh && r.fid) low = low ? std::min(*low, *r.fid) : *r.fid;
  }
  return low;
}

RecoveryGateDecision DecodedFrames::recovery_gate(std::uint32_t sid, std::uint64_t now_us,
                                                  const RecoveryGateInput& in) {
  // The relaxed minimum is enough here, and its lock is released before the tallies lock is taken.
  const auto m = minimum(sid, false, now_us);
  RecoveryGateDecision decision;
  if (!in.ltr_available) {
    decision = PreferIdr{kNoLtrReason};
  } else if (in.last_ack_us && age(now_us, *in.last_ack_us) > kAckStaleUs) {
    // Joining needs viewers who have not passed the recovery frame. With frame 40 in flight and a
    // minimum of 30 the request joins it; with frame 20 in flight it gets a new refresh. No known
    // minimum also joins.
    decision = PreferIdr{kStaleAckReason};
  } else if (in.in_flight_fid && in.marker_pending && (!m || *m <= *in.in_flight_fid) &&
             age(now_us, in.in_flight_since_us) <= kCoalesceWindowUs) {
    decision = Coalesced{};
  } else {
    decision = LtrRefresh{m};
  }
  std::lock_guard lock(tallies_mutex_);
  RecoveryTally& tally = tallies_[sid];
  if (std::holds_alternative<LtrRefresh>(decision)) ++tally.ltr_refresh;
  if (std::holds_alternative<Coalesced>(decision)) ++tally.coalesced;
  if (std::holds_alternative<PreferIdr>(decision)) ++tally.prefer_idr;
  return decision;
}

RecoveryTally DecodedFrames::tally(std::uint32_t sid) {
  std::lock_guard lock(tallies_mutex_);
  const auto it = tallies_.find(sid);
  return it == tallies_.end() ? RecoveryTally{} : it->second;
}

void DecodedFrames::reset_tallies() {
  std::lock_guard lock(tallies_mutex_);
  tallies_.clear();
}

std::optional<DecodedReport> DecodedFrames::report(std::uint64_t reporter, std::uint32_t sid) {
  std::lock_guard lock(reports_mutex_);
  const auto it = reports_.find({sid, reporter});
  return it == reports_.end() ? std::nullopt : std::optional(it->second);
}

void DecodedFrames::register_reporter(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch) {
  register_reporter(reporter, sid, epoch, media_core::frame::wallclock_us());
}

bool DecodedFrames::report_fid(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid) {
  return report_fid(reporter, sid, epoch, fid, media_core::frame::wallclock_us());
}

std::optional<std::uint32_t> DecodedFrames::minimum(std::uint32_t sid, bool strict) {
  return minimum(sid, strict, media_core::frame::wallclock_us());
}

}  // namespace tavric_host::adaptive
