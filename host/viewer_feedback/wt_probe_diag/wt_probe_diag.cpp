/*
 * Keeps the receipts of one probe window at a time and rations how often capacity trials may run.
 * A begin call opens the window under a key, `receipt` stamps its units, and `finish_capacity`
 * closes it and derives spans, byte counts and verdicts from what was stamped. `WtCapacityBudget`
 * is separate: it admits a trial by its byte cost over the last minute, and refuses while a
 * reservation or a block stands.
 */
#include "host/viewer_feedback/wt_probe_diag/wt_probe_diag.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tavric_host::wt_probe_diag {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// The comparison subtracts from the maximum because `a + b` could already have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Reversed instants give 0, as a negative count would turn into a huge unsigned one. Fractions of
// a microsecond are cut off.
std::uint64_t micros_between(Instant a, Instant b) {
  if (b <= a) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<microseconds>(b - a).count());
}

}  // namespace

// Both checks come before any change, so a refused start leaves the open window intact. Probe ids
// must rise strictly, even after a window has closed, so an old id cannot open a new one.
bool ProbeReceipts::start(State state, ProbeKey key) {
  if (state_ != State::Idle) return false;
  if (last_probe_id_ && key.probe_id <= *last_probe_id_) return false;
  last_probe_id_ = key.probe_id;
  state_ = state;
  audio_.reset();
  units_.clear();
  key_ = key;
  return true;
}

bool ProbeReceipts::begin(ProbeKey key) { return start(State::Plain, key); }

bool ProbeReceipts::begin_capacity(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps) {
  // Zero arguments are rejected before `start` runs, so a bad call does not use up its probe id.
  if (trial_id == 0 || target_bps == 0 || !start(State::Capacity, key)) return false;
  trial_id_ = trial_id;
  target_bps_ = target_bps;
  return true;
}

bool ProbeReceipts::begin_capacity_with_audio(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps,
                                              Instant audio_start, std::uint64_t audio_allowance) {
  if (!begin_capacity(key, trial_id, target_bps)) return false;
  // Set after the window opens, because `start` clears any audio part.
  audio_ = AudioPart{audio_start, audio_allowance, 0, 0, false};
  return true;
}

std::optional<ReceiptRefusal> ProbeReceipts::receipt(ProbeKey key, std::uint16_t id, std::uint64_t stamp, Instant now) {
  if (state_ == State::Idle) return ReceiptRefusal::NoWindow;
  if (key != key_) return ReceiptRefusal::WrongWindow;
  const auto it = units_.find(id);
  // A unit need not be completed to take a receipt; `summary` leaves it out until it is.
  if (it == units_.end() || it->second.failed) return ReceiptRefusal::UnknownUnit;
  if (it->second.receipt) return ReceiptRefusal::Duplicate;
  // Stamps must not fall as ids rise. With unit 1 at 100 and unit 3 at 300, unit 2 may take 100 to
  // 300 but not 301. The nearest stamped neighbour on each side is enough, since the stored stamps
  // already keep this order.
  for (auto before = std::make_reverse_iterator(it); before != units_.rend(); ++before) {
    if (before->second.receipt) {
      if (*before->second.receipt > stamp) return ReceiptRefusal::NonMonotonicTime;
      break;
    }
  }
  for (auto after = std::next(it); after != units_.end(); ++after) {
    if (after->second.receipt) {
      if (*after->second.receipt < stamp) return ReceiptRefusal::NonMonotonicTime;
      break;
    }
  }
  it->second.receipt = stamp;
  it->second.receipt_at = now;
  return std::nullopt;
}

ProbeSummary ProbeReceipts::summary() const {
  ProbeSummary s;
  s.sid = key_.sid;
  s.epoch = key_.epoch;
  s.probe_id = key_.probe_id;
  std::optional<std::uint64_t> first_stamp, last_stamp;
  for (const auto& [id, u] : units_) {
    if (!u.completed) continue;
    ++s.completed_units;
    s.completed_payload_bytes = sat_add(s.completed_payload_bytes, u.payload_bytes);
    if (!u.receipt) {
      s.missing.push_back(id);
      continue;
    }
    ++s.receipted_units;
    s.receipted_payload_bytes = sat_add(s.receipted_payload_bytes, u.payload_bytes);
    if (!first_stamp) first_stamp = u.receipt;
    last_stamp = u.receipt;
  }
  // A single receipt has no span, which `has_span` keeps apart from a real span of 0.
  if (s.receipted_units >= 2) {
    s.has_span = true;
    s.receipt_span = sat_sub(*last_stamp, *first_stamp);
  }
  return s;
}

std::optional<CapacityProbeResult> ProbeReceipts::finish_capacity() {
  // The window closes whatever its kind; a plain one is discarded without a result.
  const State state = std::exchange(state_, State::Idle);
  if (state != State::Capacity) {
    units_.clear();
    return std::nullopt;
  }
  CapacityProbeResult r;
  r.summary = summary();
  r.trial_id = trial_id_;
  r.probe_id = key_.probe_id;
  r.target_bps = target_bps_;
  const Unit* first = nullptr;
  const Unit* last = nullptr;
  for (const auto& [id, u] : units_) {
    if (!u.completed) continue;
    if (first == nullptr) {
      first = &u;
    } else {
      r.completed_wire_bytes_after_first = sat_add(r.completed_wire_bytes_after_first, u.wire_bytes);
      if (u.receipt) r.receipted_wire_bytes_after_first = sat_add(r.receipted_wire_bytes_after_first, u.wire_bytes);
    }
    last = &u;
  }
  if (first && first->started_at && last->completed_at) {
    r.send_span_us = micros_between(*first->started_at, *last->completed_at);
  }
  r.receive_span = r.summary.has_span ? r.summary.receipt_span : 0;
  // A receive span of 340000 against a send span of 300000 gives 40000; a shorter receive span
  // gives 0.
  r.delay_growth = sat_sub(r.receive_span, r.send_span_us);
  // The empty check is needed because `all_of` holds for no units at all.
  bool all = !units_.empty() && std::ranges::all_of(units_, [](const auto& entry) {
    const Unit& u = entry.second;
    return u.completed && !u.failed && u.receipt;
  });
  if (audio_ && (audio_->failed || audio_->pending != 0)) all = false;
  r.all_receipts = all;
  r.feedback_timely =
      all && std::ranges::all_of(units_, [](const auto& entry) {
        const Unit& u = entry.second;
        // A receipt stamped before its unit completed counts as a delay of 0, so it is timely.
        return u.completed_at && u.receipt_at && micros_between(*u.completed_at, *u.receipt_at) <= 1'000'000;
      });
  units_.clear();
  audio_.reset();
  return r;
}

bool WtCapacityBudget::reserve(Instant now, std::uint64_t trial_id, std::uint32_t target_bps) {
  while (!history_.empty() && now - history_.front().first >= seconds(60)) history_.pop_front();
  if (trial_id == 0 || reservation_ || block_) return false;
  if (last_trial_id_ == trial_id || target_bps < 27 || target_bps > 106'666'693) return false;
  if (last_start_ && now - *last_start_ < seconds(2)) return false;
  // Widened first, since the product overflows 32 bits. The limits above keep the result between 1
  // and 4000000: a target of 27 gives 8100000 / 8000000 = 1, while 26 would give 0 and reserve
  // nothing.
  const std::uint64_t bytes = std::uint64_t{target_bps} * 300'000 / 8'000'000;
  std::uint64_t spent = 0;
  for (const auto& [at, b] : history_) spent = sat_add(spent, b);
  if (sat_add(spent, bytes) > kMinuteBytes) return false;
  reservation_ = bytes;
  last_trial_id_ = trial_id;
  last_start_ = now;
  return true;
}

// One receipt from the missing list lifts the whole block. A block without such a list can be
// lifted only by `clear_blocked_id`, which asks just for the matching key and epoch.
bool WtCapacityBudget::observe_late_receipt(ProbeKey key, std::uint16_t id) {
  if (!block_ || block_->key != key || block_->epoch != key.epoch || !block_->missing) return false;
  if (std::ranges::find(*block_->missing, id) == block_->missing->end()) return false;
  block_.reset();
  return true;
}

bool WtCapacityBudget::clear_blocked_id(ProbeKey key) {
  if (!block_ || block_->key != key || block_->epoch != key.epoch) return false;
  block_.reset();
  return true;
}

}  // namespace tavric_host::wt_probe_diag
