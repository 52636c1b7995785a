/*
 * Reads the lanes' byte ledgers for two purposes: a start-up rate taken from the first full key
 * frame, and log rows that show where the bytes of a window went. The rate comes from the first
 * measured lane whose key has arrived, with each ledger locked just long enough to copy its key
 * record. The custody rows work on an observation that the caller has already taken, so they touch
 * no ledger and need no lock. Sums and products saturate instead of wrapping.
 */
#include "host/viewer_feedback/link_tick/ledger_signals.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/link_estimate/link_estimate.h"
#include "host/viewer_feedback/link_tick/tick_common.h"
#include "platform/log/log.h"

namespace tavric_host::link_tick {
namespace {

// Writes each member as sid/epoch#incarnation, so a hidden lane 2 of epoch 1 and incarnation 7
// reads "2/1#7 hidden". The opening bracket is one character, so a longer text means that a member
// came before and a comma is due.
std::string members_text(const std::vector<link_estimate::MemberTriple>& members) {
  std::string out = "[";
  for (const auto& m : members) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}/{}#{}{}", m.key.sid, m.key.epoch, m.incarnation, m.visible ? "" : " hidden");
  }
  return out + "]";
}

// Each second reads sec:offered/delivered/written off/late credit, for example "9:500/400/100/0",
// with " unmapped" added when its write-off base is not mapped.
std::string seconds_text(const std::vector<feedback::LedgerAccountingSecond>& seconds) {
  std::string out = "[";
  for (const auto& s : seconds) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}:{}/{}/{}/{}{}", s.sec, s.offered_bytes, s.delivered_bytes, s.written_off_bytes,
                       s.late_abandoned_credit_bytes, s.write_off_base_mapped ? "" : " unmapped");
  }
  return out + "]";
}

}  // namespace

std::optional<PromotionSignal> promotion_signal_of(const feedback::FirstKey& first) {
  // A delivery time of 0 stands for a key the viewer has not received yet, which is different from
  // a signal whose rate is 0.
  if (first.key_delivered_wall_us == 0) return std::nullopt;
  PromotionSignal signal{0, first.key_source_gen, first.key_bytes, first.written_off, first.key_fid};
  const std::uint64_t done = first.key_delivered_wall_us;
  // Delivery must be strictly later than hand-off: an equal time would divide by zero below, and
  // an earlier one would wrap the unsigned difference. In these cases the signal is still
  // returned, with rate 0.
  if (first.key_handed_wall_us && !first.written_off && done > *first.key_handed_wall_us) {
    // Multiplying first keeps the precision: 100,000 bytes in 500,000 µs give 100,000,000,000 /
    // 500,000 = 200,000 bytes per second.
    const std::uint64_t scaled = sat_mul(first.key_bytes, 1'000'000);
    signal.e2e_rate = scaled / (done - *first.key_handed_wall_us);
  }
  return signal;
}

std::optional<PromotionSignal> promotion_signal(feedback::SessionFeedback& book) {
  for (const auto& [sid, epoch] : book.measured_lanes()) {
    const feedback::SharedLedger cell = book.ledger_for(sid, epoch);
    if (!cell) continue;
    std::optional<feedback::FirstKey> first;
    {
      // The key is copied out so that the lock is released before the rate is worked out.
      auto locked = cell->lock();
      first = locked.ledger.first_key();
    }
    if (!first) continue;
    // A received key ends the search even when its rate is 0; later lanes are not asked for a
    // better one.
    if (auto signal = promotion_signal_of(*first)) return signal;
  }
  return std::nullopt;
}

void log_ledger_custody(std::uint64_t session_reporter, bool game, bool capacity_event,
                        const link_estimate::AccountingObservation& observation) {
  // The row texts are built only when the rows pass the filter: the macro
  // evaluates its fields only then.
  std::vector<link_estimate::MemberTriple> members;
  // The interval counts as complete only if the endpoint members stayed the same and every lane's
  // own history is complete; one incomplete lane clears it for all rows.
  bool complete = !observation.endpoint_members_changed;
  for (const auto& lane : observation.lanes) {
    members.push_back({{lane.sid, lane.epoch}, lane.ledger_incarnation, lane.visible});
    complete = complete && lane.complete;
  }
  TAVRIC_INFO(kLogTarget, "ledger custody set", {"session_reporter", session_reporter}, {"game", game},
              {"capacity_event", capacity_event}, {"window_from_sec", observation.from},
              {"window_to_sec", observation.to}, {"previous_members", members_text(observation.previous_members)},
              {"members", members_text(members)}, {"endpoint_members_changed", observation.endpoint_members_changed},
              {"membership_continuity", observation.membership_continuity}, {"complete_session_interval", complete});

  for (const auto& lane : observation.lanes) {
    std::uint64_t offered = 0;
    std::uint64_t delivered = 0;
    std::uint64_t written_off = 0;
    std::uint64_t late = 0;
    bool mapped = true;
    for (const auto& s : lane.seconds) {
      offered = sat_add(offered, s.offered_bytes);
      delivered = sat_add(delivered, s.delivered_bytes);
      written_off = sat_add(written_off, s.written_off_bytes);
      late = sat_add(late, s.late_abandoned_credit_bytes);
      // One unmapped second marks the whole lane unmapped; a lane without seconds stays mapped.
      mapped = mapped && s.write_off_base_mapped;
    }
    const auto& p = lane.pending;
    // The age is 0 without a pending item, and also when the item is not older than the ledger
    // reading, where the subtraction would wrap.
    const std::uint64_t pending_ms =
        p && lane.ledger_read_at_us > p->since_us ? (lane.ledger_read_at_us - p->since_us) / 1'000 : 0;
    // Absent figures are written as 0, so a 0 in the pending or history columns can mean that
    // there was nothing to report.
    TAVRIC_INFO(kLogTarget, "ledger custody", {"session_reporter", session_reporter}, {"game", game},
                {"capacity_event", capacity_event}, {"sid", lane.sid}, {"epoch", lane.epoch},
                {"ledger_incarnation", lane.ledger_incarnation}, {"visible", lane.visible},
                {"window_from_sec", lane.from}, {"window_to_sec", lane.to},
                {"ledger_read_at_us", lane.ledger_read_at_us}, {"pending_ms", pending_ms},
                {"pending_fid", p ? p->fid : 0U}, {"pending_kind", p ? static_cast<unsigned>(p->kind) : 0U},
                {"pending_framed_bytes", p ? p->framed_bytes : 0ULL}, {"custody_offered_bytes", offered},
                {"custody_delivered_bytes", delivered}, {"written_off_bytes", written_off},
                {"late_abandoned_credit_bytes", late}, {"write_off_base_mapped", mapped},
                {"history_complete", lane.complete}, {"history_from_sec", lane.accounting_start_sec.value_or(0)},
                {"first_event_us", lane.first_event_us.value_or(0)},
                {"missing_attribution_events", lane.missing_attribution_events},
                {"rate_unit_evictions", lane.rate_unit_evictions},
                {"uncredited_rate_unit_evictions", lane.uncredited_rate_unit_evictions},
                {"seconds", seconds_text(lane.seconds)}, {"membership_continuity", observation.membership_continuity},
                {"complete_session_interval", complete});
  }
}

}  // namespace tavric_host::link_tick
