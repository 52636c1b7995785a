// The hub's side of the viewer's link reports: checking a report against the
// lane table, the lane's decode facts and the session's report counters.
#include <utility>

#include "host/media/ladder_alloc/session_allocator.h"
#include "host/policy/adaptive/decoded.h"
#include "host/viewer_feedback/feedback/recovery_modes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::feedback {

std::expected<std::uint64_t, FeedbackReject> LaneReports::apply_link_fb(const LinkFbReport& report) {
  return apply_link_fb_at(report, media_core::frame::wallclock_us());
}

std::expected<std::uint64_t, FeedbackReject> LaneReports::apply_link_fb_at(const LinkFbReport& report,
                                                                           std::uint64_t now_us) {
  const std::uint32_t sid = report.sid;
  SharedLedger ledger;
  LinkReport credit{report.rfid, report.dfid, report.dcount, report.dgen, true};
  std::uint64_t reports = 0;
  std::uint64_t accepted = 0;
  {
    std::lock_guard lock(hub_.inner_mutex_);
    LinkFbCounters& counters = hub_.inner_.link_fb;
    const auto e = hub_.inner_.epochs.find(sid);
    if (e == hub_.inner_.epochs.end()) {
      ++counters.unknown_stream;
      return std::unexpected(FeedbackReject{FeedbackReject::UnknownStream{sid}});
    }
    const std::uint32_t current = e->second;
    if (report.epoch && *report.epoch != current) {
      ++counters.stale_epoch;
      return std::unexpected(FeedbackReject{FeedbackReject::StaleEpoch{sid, *report.epoch, current}});
    }
    if (!report.epoch && hub_.inner_.negotiated_multistream) {
      ++counters.epoch_required;
      return std::unexpected(FeedbackReject{FeedbackReject::EpochRequired{sid}});
    }
    const auto it = hub_.inner_.lanes.find(sid);
    if (it == hub_.inner_.lanes.end()) {
      ++counters.unknown_stream;
      return std::unexpected(FeedbackReject{FeedbackReject::UnknownStream{sid}});
    }
    StreamFeedback& lane = it->second;
    const std::uint32_t epoch = current;

    bool fresh = true;
    if (report.dgen) {
      fresh =
          !((lane.last_dgen && *report.dgen < *lane.last_dgen) || (lane.dgen_floor && *report.dgen < *lane.dgen_floor));
    }
    credit.fresh = fresh;

    if (report.seq != 0) {
      if (report.seq <= lane.last_seq) {
        ++counters.stale_seq;
        return std::unexpected(FeedbackReject{FeedbackReject::StaleSeq{sid, report.seq, lane.last_seq}});
      }
      lane.last_seq = report.seq;
    }

    // The stamp is in the viewer's clock: only its change says the viewer
    // painted, and the host's own clock dates it.
    const bool painted = report.pts != 0 && report.pts != lane.link_feedback.first_ts_us;
    lane.link_feedback = LinkFeedback{report.pts, now_us, report.rfid, lane.link_feedback.reports + 1,
                                      painted ? now_us : lane.link_feedback.painted_us};
    reports = lane.link_feedback.reports;
    ledger = lane.ledger;

    if (fresh && report.dfid) {
      lane.fresh_dfid = report.dfid;
      lane.fresh_dfid_at = std::chrono::steady_clock::now();
      lane.last_dgen = report.dgen;  // a fresh report without dgen forgets the last one
      bool passes = report.dgen.has_value();
      if (lane.dgen_floor) {
        passes =
            report.dgen && (lane.strict_floor ? *report.dgen > *lane.dgen_floor : *report.dgen >= *lane.dgen_floor);
      }
      if (lane.inverted && passes && lane.release_pending && *report.dfid >= lane.release_fid) {
        lane.inverted = false;
        lane.release_pending = false;
        hub_.context_.decoded->block_reference_reporter(hub_.context_.reporter_id, sid, epoch, false);
      }
      hub_.context_.decoded->report_fid(hub_.context_.reporter_id, sid, epoch, *report.dfid);
      if (lane.recovery_owner) {
        lane.facts.last = *report.dfid;
        lane.facts.dgen = report.dgen;
        lane.recovery_owner->viewer_fact_observed(hub_.context_.reporter_id, epoch,
                                                  hub_.context_.decoded->source_generation(sid), lane.facts,
                                                  lane.reference != 0 && !lane.inverted, now_us);
      }
    }

    if (sid == 0) hub_.link_reports_.set_primary(lane.link_feedback);
    if (counters.accepted < std::numeric_limits<std::uint64_t>::max()) ++counters.accepted;
    accepted = counters.accepted;
    if (hub_.last_report_us_) hub_.last_report_us_->store(media_core::frame::wallclock_us(), std::memory_order_relaxed);
  }

  // The ledger's lock is let go before the plan hears of a delivered key.
  const bool key_delivered = ledger->lock().ledger.credit_link_report(credit, now_us);
  if (key_delivered) hub_.context_.recovery_facts->note_key_delivered();

  hub_.quality_.allocator()->note_report(now_us, accepted);

  const ReportSink sink = hub_.link_reports_.sink();
  if (sink) sink(now_us, accepted);
  return reports;
}

LinkFbCounters LaneReports::link_fb_counters() {
  std::lock_guard lock(hub_.inner_mutex_);
  return hub_.inner_.link_fb;
}

std::optional<LinkFeedback> LaneReports::stream_link_feedback(std::uint32_t sid) {
  std::lock_guard lock(hub_.inner_mutex_);
  const auto it = hub_.inner_.lanes.find(sid);
  if (it == hub_.inner_.lanes.end()) return std::nullopt;
  return it->second.link_feedback;
}

void LaneReports::set_dgen_floor(std::uint32_t sid, std::uint32_t epoch, std::uint64_t floor, bool strict) {
  std::lock_guard lock(hub_.inner_mutex_);
  const auto it = hub_.inner_.lanes.find(sid);
  if (it == hub_.inner_.lanes.end() || it->second.epoch != epoch) return;
  it->second.dgen_floor = floor;
  it->second.strict_floor = strict;
}

void LaneReports::set_reference_block(std::uint32_t sid, std::uint32_t epoch, bool blocked, bool release_pending,
                                      std::uint32_t release_fid) {
  std::lock_guard lock(hub_.inner_mutex_);
  const auto it = hub_.inner_.lanes.find(sid);
  if (it == hub_.inner_.lanes.end() || it->second.epoch != epoch) return;
  it->second.inverted = blocked;
  it->second.release_pending = release_pending;
  it->second.release_fid = release_fid;
  hub_.context_.decoded->block_reference_reporter(hub_.context_.reporter_id, sid, epoch, blocked);
}

}  // namespace tavric_host::feedback
