// The carrier backlog judgement of a lane and its stats line.
#include "host/lanes/lane_loop/carrier_judgement.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/log/log.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

constexpr std::string_view kTarget = "tavric_host::stream_supervisor";

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? UINT64_MAX : a + b; }

std::int64_t ms_of(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Duration positive(Duration d) { return d > Duration::zero() ? d : Duration::zero(); }

}  // namespace

BacklogInput backlog_input(const lane_state::LaneState& state, const lane_state::LaneObservation& obs) {
  return BacklogInput{&state.handed, state.feedback_mark_at, state.key, obs.rate, 0, obs.now};
}

BacklogJudgement judge_backlog(const BacklogInput& in) {
  BacklogJudgement j;
  if (in.last_feedback) {
    j.fb_age = positive(in.now - *in.last_feedback);
    j.fb_stale = *j.fb_age > kStaleFeedback;
  }
  j.grace = kBaseGrace + (j.fb_age ? std::min(*j.fb_age, kStaleFeedback) : Duration::zero());
  if (in.key && in.key->state == lane_queue::KeyState::Progressing) j.key_filter = in.key->fid;

  std::optional<Instant> oldest_other;
  if (in.handed != nullptr) {
    for (const auto& h : *in.handed) {
      j.unacked_bytes = add_sat(j.unacked_bytes, h.bytes);
      if (j.key_filter && h.fid == *j.key_filter) {
        j.key_bytes = add_sat(j.key_bytes, h.bytes);
        continue;
      }
      j.backlog_bytes = add_sat(j.backlog_bytes, h.bytes);
      if (!oldest_other || h.at < *oldest_other) oldest_other = h.at;
    }
    if (!in.handed->empty()) j.oldest_age = positive(in.now - in.handed->front().at);
  }
  if (oldest_other) j.overdue = positive(in.now - *oldest_other - j.grace);

  // A rate too large for the counter still gives a finite limit.
  const double rate = std::isfinite(in.delivery_rate) && in.delivery_rate > 0.0
                          ? std::min(in.delivery_rate, static_cast<double>(UINT64_MAX / 2))
                          : 0.0;
  j.rate = rate;
  j.byte_limit = std::max({kMinByteLimit, static_cast<std::uint64_t>(rate), in.second_budget});
  j.decide();
  return j;
}

void BacklogJudgement::decide() { carrier_over = (fb_age && overdue > kOverdueLimit) || backlog_bytes > byte_limit; }

void BacklogJudgement::add_repair(const RepairSync& sync, Instant now) {
  backlog_bytes = add_sat(backlog_bytes, sync.extra_bytes);
  if (sync.oldest) overdue = std::max(overdue, positive(now - *sync.oldest - grace));
  decide();
}

Duration drain_deadline(std::uint64_t backlog_bytes, double delivery_rate) {
  if (!(delivery_rate > 1.0) || !std::isfinite(delivery_rate)) return kMinDrain;
  const double seconds = static_cast<double>(backlog_bytes) * 2.0 / delivery_rate;
  // Longer than any lane lives: clamp rather than overflow the duration.
  const double cap = 86'400.0 * 365;
  const auto drain = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, cap)));
  return std::max(drain, kMinDrain);
}

bool settle_backlog(lane_state::LaneState& state, const lane_queue::LaneCx& cx, const BacklogJudgement& j, Instant now,
                    bool allow_cut) {
  state.judged_at = now;
  if (!j.carrier_over) {
    state.carrier_over_mark.reset();
    return false;
  }
  if (!state.carrier_over_mark) state.carrier_over_mark = now;
  // A key still in delivery is what the lane waits for; cutting now would
  // only ask for another.
  if (!allow_cut || state.superseding || j.fb_stale || j.key_filter) return false;
  if (now - *state.carrier_over_mark <= drain_deadline(j.backlog_bytes, j.rate)) return false;
  state.superseding = true;
  if (cx.ledger) cx.ledger->note_congestion();
  state.lose_sync(cx, "carrier-drain", lane_queue::DiscardRange{});
  TAVRIC_INFO(kTarget, "lane backlog did not drain by its deadline — superseding with a key", {"sid", cx.id.sid},
              {"backlog_bytes", j.backlog_bytes});
  return true;
}

void maybe_log_stats(lane_state::LaneState& state, const lane_queue::LaneCx& cx, const BacklogJudgement& j,
                     const StatsFacts& facts, Instant now) {
  const lane_queue::LaneQueue& q = *facts.queue;
  if (now - state.stats_at < kStatsEvery) return;
  if (q.empty() && state.handed.empty() && !facts.hold) return;
  state.stats_at = now;
  const std::int64_t none = -1;
  std::optional<lane_queue::CutState> cut;
  std::optional<lane_queue::SctpQueueRow> sctp;
  if (cx.feedback && !cx.feedback->is_closed()) {
    cut = cx.feedback->recovery_cut(cx.id.sid, cx.id.epoch);
    sctp = cx.feedback->sctp_queue_row(cx.id.sid, cx.id.epoch);
  }
  const auto value_or_none = [none](const auto& present, std::uint64_t v) {
    return present ? static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)) : none;
  };
  TAVRIC_INFO(kTarget, "lane stats", {"sid", cx.id.sid}, {"epoch", cx.id.epoch},
              {"queued_aus", static_cast<std::uint64_t>(q.size())}, {"queued_bytes", q.queued_bytes()},
              {"queue_head_age_ms", q.empty() ? std::int64_t{0} : ms_of(positive(now - q.front().queued_at))},
              {"carrier_unacked_bytes", j.unacked_bytes}, {"carrier_oldest_age_ms", ms_of(j.oldest_age)},
              {"backlog_bytes", j.backlog_bytes}, {"byte_limit", j.byte_limit}, {"key_allowance_bytes", j.key_bytes},
              {"carrier_excess_ms", ms_of(j.overdue)}, {"fb_age_ms", j.fb_age ? ms_of(*j.fb_age) : none},
              {"key", lane_queue::key_track_text(state.key)}, {"synced", state.synced},
              {"withheld", state.admission_refused}, {"init_sent", state.init_sent}, {"carrier_over", j.carrier_over},
              {"fb_stale", j.fb_stale},
              {"last_cut_count", state.last_cut ? static_cast<std::int64_t>(*state.last_cut) : none},
              {"cut_count", value_or_none(cut, cut ? cut->cut_count : 0)},
              // The book keeps no admission gate of its own: no blocked flag,
              // pre-flight bytes or limits to report.
              {"admission_blocked", none},
              {"flight_over_cwnd", cut ? std::int64_t{cut->sctp_inflight_bytes > cut->sctp_cwnd_bytes ? 1 : 0} : none},
              {"sctp_preflight_bytes", none}, {"sctp_cwnd_bytes", value_or_none(cut, cut ? cut->sctp_cwnd_bytes : 0)},
              {"sctp_inflight_bytes", value_or_none(cut, cut ? cut->sctp_inflight_bytes : 0)},
              {"sctp_pending_bytes", value_or_none(sctp, sctp ? sctp->buffered_bytes : 0)}, {"media_limit_bytes", none},
              {"hard_limit_bytes", none}, {"sctp_abandoned_chunks", facts.abandoned_chunks});
}

void publish(const BacklogJudgement& j, lane_state::LaneObservation& obs) {
  obs.fb_stale = j.fb_stale;
  obs.carrier_over = j.carrier_over;
}

}  // namespace tavric_host::lane_loop
