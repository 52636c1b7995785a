// A viewer's "native_present_report": which episode and picture it names,
// whether it is new, and what the recovery watch makes of it.
#include <algorithm>
#include <chrono>

#include "host/viewer_feedback/native_present/internal/limits.h"
#include "host/viewer_feedback/native_present/presentation.h"

namespace tavric_host::native_present {
namespace {

using internal::kHistoryAge;
using internal::kReceiptAge;

// A picture the report may be about: the ledger's written AU or the anchor's.
struct Picture {
  IdleAnchor anchor;
  Instant written_at{};
  std::uint32_t rtp_ts = 0;
};

}  // namespace

bool NativePresentation::report_presented(State& s, const IdleAnchor& picture, Instant written_at, Instant now) {
  for (SentAu& e : s.history) {
    if (e.ordinal != picture.ordinal) continue;
    e.presented = true;
    if (!e.presented_at) e.presented_at = now;
    e.pending_loss = false;
    e.source_frame.reset();
  }
  bool advanced = false;
  if (now - written_at <= kReceiptAge && picture.ordinal > s.presented_ordinal) {
    s.presented_ordinal = picture.ordinal;
    s.last_receipt_at = now;
    s.last_presented_written_at = written_at;
    s.last_presented_fid = picture.fid;
    for (SentAu& e : s.history) {
      if (e.ordinal > picture.ordinal) break;
      e.pending_loss = false;
      e.source_frame.reset();
    }
    retire_partial_before(s, picture.src_gen, picture.ordinal);
    advanced = true;
  }
  sync(s, std::source_location::current());
  return advanced;
}

std::string NativePresentation::report(const PresentationReport& report, Instant now) {
  protocol_->tick_owner(now);
  protocol_->sync_owner(now, false);
  Guard s = lock();
  auto p = protocol_->lock();
  return evaluate_report(*s, *p, report, now);
}

std::string NativePresentation::evaluate_report(State& s, ProtocolState& p, const PresentationReport& report,
                                                Instant now) {
  PresentationProtocol& protocol = *protocol_;
  const auto answer = [&](std::string text) {
    protocol.result_locked(p, report, text);
    return text;
  };
  const auto record = [&](std::string text) {
    const std::uint64_t id = *decimal(report.id);
    if (report.episode) {
      p.pinned_high_water = std::max(p.pinned_high_water, id);
      p.pinned_report = CachedReport{report.clone(), text};
    } else {
      p.latest_high_water = std::max(p.latest_high_water, id);
      p.latest_report = CachedReport{report.clone(), text};
    }
    return answer(std::move(text));
  };
  if (report.binding != protocol.binding()) return "unverifiable";
  if (s.disabled || p.retired) return answer("terminal");
  if (!p.negotiated) return "unverifiable";
  const std::optional<std::uint64_t> id = decimal(report.id);
  if (!id) return "unverifiable";
  if (((*id & 1) == 1) != report.episode.has_value()) return answer("unverifiable");
  std::optional<std::uint64_t> episode;
  if (report.episode) {
    episode = decimal(*report.episode);
    if (!episode) return "unverifiable";
  }
  for (const std::optional<CachedReport>* cached : {&p.latest_report, &p.pinned_report}) {
    if (!*cached || (*cached)->report.id != report.id) continue;
    if (!((*cached)->report == report)) return answer("unverifiable");
    return answer((*cached)->result == "settled" ? "already-settled" : (*cached)->result);
  }
  std::optional<PresentationAnchor> candidate;
  if (p.anchor && p.anchor->rtp_ts == report.rtp_ts && (!episode || *episode == p.anchor->episode)) {
    candidate = p.anchor;
  }
  if (episode && p.retired_anchor && *episode == p.retired_anchor->episode) {
    const PresentationAnchor& r = *p.retired_anchor;
    const bool settled = r.settled && r.rtp_ts == report.rtp_ts && !report.unavailable && now <= r.deadline;
    return record(settled ? "already-settled" : "terminal");
  }
  if (episode && !candidate) return record("retired");
  const bool stale = *id <= (episode ? p.pinned_high_water : p.latest_high_water);
  const auto pending = [&]() -> std::string {
    if (s.au_open && s.sending_ts == report.rtp_ts) return "pending";
    return record("unverifiable");
  };
  if (stale) {
    if (report.unavailable) return record("unverifiable");
    return pending();
  }
  // The viewer gave up waiting for the picture: its timestamp names what it
  // waited for, not what it showed, so it is never presentation evidence.
  if (report.unavailable) return record("unverifiable");
  std::optional<Picture> picture;
  if (candidate) {
    picture = Picture{candidate->idle_anchor, candidate->written_at, candidate->rtp_ts};
  } else {
    const auto e = std::ranges::find_if(
        s.history, [&](const SentAu& a) { return a.rtp_ts == report.rtp_ts && now - a.written_at <= kHistoryAge; });
    if (e == s.history.end()) return pending();
    picture = Picture{IdleAnchor{e->src_gen, e->fid, e->ordinal}, e->written_at, e->rtp_ts};
  }
  if (s.src_gen != picture->anchor.src_gen) return pending();
  std::string outcome = "settled";
  if (candidate) {
    WatchOutcome verdict = WatchOutcome::Retired;
    if (const auto watch = candidate->watch.lock()) {
      watch->record_evidence(candidate->episode, picture->anchor, now);
      verdict = watch->reconcile(candidate->episode, now, true);
    }
    switch (verdict) {
      case WatchOutcome::Open: return pending();
      case WatchOutcome::Presented: break;
      case WatchOutcome::Superseded:
      case WatchOutcome::Retired: outcome = "retired"; break;
      default: outcome = "terminal"; break;
    }
  }
  if (outcome == "settled") {
    const auto owner_watch = p.owner ? p.owner->watch.lock() : nullptr;
    if (owner_watch) owner_watch->record_fact(p.owner->episode, report.rtp_ts, now);
    const bool advanced = report_presented(s, picture->anchor, picture->written_at, now);
    if (advanced && owner_watch) {
      const RecoveryMapping progress{
          .written_at = picture->written_at, .presented_at = now, .anchor = picture->anchor, .rtp_ts = picture->rtp_ts};
      if (owner_watch->record_fresh_progress(p.owner->episode, progress)) {
        owner_watch->reconcile(p.owner->episode, now, true);
      }
    }
  }
  return record(outcome);
}

}  // namespace tavric_host::native_present
