// WebTransport capacity trains on the primary lane: the probe counter, the
// single-lane readiness checks, the byte budget's reservation, and the
// receipts of a running train from its begin through its units to its
// finish.
#include <limits>
#include <mutex>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::feedback {
namespace {

using Receipts = wt_probe_diag::ProbeReceipts;

constexpr std::uint64_t kMinProbeFramed = 19;     // a 5-byte frame header and 14 payload bytes
constexpr std::uint64_t kMaxProbeFramed = 16389;  // ... and 16,384 payload bytes
constexpr std::size_t kPlainProbeUnits = 64;
constexpr std::size_t kCapacityProbeUnits = 128;
constexpr std::uint64_t kMaxMarkerCovered = 1'000'000;

bool running(const Receipts& r, const wt_probe_diag::ProbeKey& key) {
  return r.state() != Receipts::State::Idle && r.key() == key;
}

// The unit a complete or abandon may still settle: running probe, this
// identity, neither received nor abandoned.
wt_probe_diag::Unit* open_unit(Receipts& r, const wt_probe_diag::ProbeKey& key, std::uint16_t index) {
  if (!running(r, key)) return nullptr;
  const auto it = r.units().find(index);
  if (it == r.units().end() || it->second.completed || it->second.failed) return nullptr;
  return &it->second;
}

// The next unit of a running probe, when its size and place are right.
bool reserve_unit(Receipts& r, const wt_probe_diag::ProbeKey& key, std::uint16_t index, std::uint64_t framed,
                  std::uint64_t covered) {
  if (!running(r, key) || framed < kMinProbeFramed || framed > kMaxProbeFramed) return false;
  const std::size_t limit = r.state() == Receipts::State::Capacity ? kCapacityProbeUnits : kPlainProbeUnits;
  if (r.units().size() >= limit || index != r.units().size()) return false;
  wt_probe_diag::Unit unit;
  unit.payload_bytes = framed;
  unit.wire_bytes = covered;
  r.units().emplace(index, unit);
  return true;
}

media_core::ladder::ProbeWindowEvidence evidence_of(const wt_probe_diag::CapacityProbeResult& r) {
  media_core::ladder::ProbeWindowEvidence e;
  e.trial_id = r.trial_id;
  e.completed_bytes = r.completed_wire_bytes_after_first;
  e.receipted_bytes = r.receipted_wire_bytes_after_first;
  e.send_span_us = r.send_span_us;
  e.receive_span_us = r.receive_span;
  e.delay_growth_us = r.delay_growth;
  e.probe_id = r.probe_id;
  e.target_bps = r.target_bps.value_or(0);
  e.all_receipts = r.all_receipts;
  e.feedback_timely = r.feedback_timely;
  return e;
}

}  // namespace

std::optional<std::uint32_t> WtCapacityTrains::next_probe_id() noexcept {
  std::uint32_t current = probe_counter_.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  } while (!probe_counter_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
  return current + 1;
}

bool WtCapacityTrains::wt_single_audio_current() {
  return hub_.audio_writer_.wt_capacity_audio_quiet() ||
         hub_.capabilities_.wt_single_audio_flag_enabled(hub_.context_.game_mode_on());
}

std::optional<std::uint64_t> WtCapacityTrains::wt_single_audio_ready(Instant now) {
  const bool in_flight = hub_.audio_.offer_in_flight();
  if (!in_flight && hub_.audio_writer_.wt_capacity_audio_quiet()) return 0;
  if (in_flight || !hub_.capabilities_.wt_single_audio_flag_enabled(hub_.context_.game_mode_on())) return std::nullopt;
  const std::shared_ptr<const AudioCtrlView> ctrl = hub_.audio_.ctrl();
  // A live controller with audio writes outstanding would disturb the window.
  if (ctrl && ctrl->wt_audio_writes() != 0) return std::nullopt;
  return hub_.audio_.with_offers([now](auto& history) { return history.allowance(now); });
}

bool WtCapacityTrains::wt_single_base_only() {
  if (!wt_single_audio_current() || !hub_.capabilities_.wt_capacity_base_only() || !hub_.chroma_.gate_quiet())
    return false;
  const auto lanes = hub_.measured_lanes();
  return lanes.size() == 1 && lanes.front().first == 0;
}

bool WtCapacityTrains::reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t target_bps, Instant now) {
  const std::optional<CapacityPlan> plan = hub_.plans_.plan();
  if (!plan || plan->trial_id != trial_id || plan->target_bps != target_bps) return false;
  return hub_.budget_.reserve_wt_capacity(trial_id, target_bps, now);
}

bool WtCapacityTrains::begin_wt_capacity_probe(const wt_probe_diag::ProbeKey& key, std::uint64_t trial_id,
                                               std::uint32_t target_bps, Instant now) {
  std::lock_guard topology(hub_.topology_lock_);
  const std::optional<std::uint64_t> allowance = wt_single_audio_ready(now);
  // Asked before the inner lock: the actor's hook runs with no hub lock held.
  const bool permission = hub_.video_permission_.get() != nullptr;
  const bool audio_quiet = hub_.audio_writer_.wt_capacity_audio_quiet();
  std::lock_guard lock(hub_.inner_mutex_);
  if (key.sid != 0 || !allowance || !permission) return false;
  if (hub_.capabilities_.mixed_receipt_mode() && hub_.chroma_.mixed_chroma_writes() != 0) return false;
  if (!hub_.capabilities_.wt_capacity_base_only() || !hub_.chroma_.gate_quiet() || hub_.inner_.epochs.size() != 1 ||
      !hub_.capabilities_.wt_probe_capable()) {
    return false;
  }
  const auto primary = hub_.inner_.epochs.find(0);
  if (primary == hub_.inner_.epochs.end() || primary->second != key.epoch) return false;
  const std::optional<CapacityPlan> plan = hub_.plans_.plan();
  if (!plan || plan->trial_id != trial_id || plan->target_bps != target_bps) return false;
  {
    std::lock_guard probe(hub_.wt_probe_mutex_);
    const bool begun = CAPACITY_SWITCHES.wt_single_audio_forced.get() && !audio_quiet
                           ? hub_.wt_probe_.begin_capacity_with_audio(key, trial_id, target_bps, now, *allowance)
                           : hub_.wt_probe_.begin_capacity(key, trial_id, target_bps);
    if (!begun) return false;
  }
  hub_.plans_.set_trial(ActiveTrial{trial_id, key.epoch, target_bps, dc_capacity::TrialWindow::starting_at(now)});
  return true;
}

bool WtCapacityTrains::reserve_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, std::uint64_t framed) {
  if (!hub_.current_primary_epoch(key.sid, key.epoch)) return false;
  std::lock_guard lock(hub_.wt_probe_mutex_);
  return reserve_unit(hub_.wt_probe_, key, index, framed, framed);
}

bool WtCapacityTrains::reserve_wt_capacity_marker(const wt_probe_diag::ProbeKey& key, std::uint16_t index,
                                                  std::uint64_t framed, std::uint64_t covered) {
  if (!hub_.current_primary_epoch(key.sid, key.epoch)) return false;
  std::lock_guard lock(hub_.wt_probe_mutex_);
  if (covered > kMaxMarkerCovered || covered < framed) return false;
  if (covered != framed && hub_.wt_probe_.state() != Receipts::State::Capacity) return false;
  return reserve_unit(hub_.wt_probe_, key, index, framed, covered);
}

bool WtCapacityTrains::complete_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, Instant now) {
  return complete_wt_capacity_probe(key, index, now, now);
}

bool WtCapacityTrains::complete_wt_capacity_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, Instant sent,
                                                  Instant received) {
  if (received < sent || !hub_.current_primary_epoch(key.sid, key.epoch)) return false;
  std::lock_guard lock(hub_.wt_probe_mutex_);
  wt_probe_diag::Unit* unit = open_unit(hub_.wt_probe_, key, index);
  if (unit == nullptr) return false;
  unit->completed = true;
  unit->started_at = sent;
  unit->completed_at = received;
  return true;
}

bool WtCapacityTrains::abandon_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index) {
  if (!hub_.current_primary_epoch(key.sid, key.epoch)) return false;
  std::lock_guard lock(hub_.wt_probe_mutex_);
  wt_probe_diag::Unit* unit = open_unit(hub_.wt_probe_, key, index);
  if (unit == nullptr) return false;
  unit->failed = true;
  unit->receipt.reset();
  unit->receipt_at.reset();
  return true;
}

std::optional<wt_probe_diag::ProbeSummary> WtCapacityTrains::finish_wt_probe() {
  std::lock_guard lock(hub_.wt_probe_mutex_);
  if (hub_.wt_probe_.state() == Receipts::State::Idle) return std::nullopt;
  const wt_probe_diag::ProbeSummary summary = hub_.wt_probe_.summary();
  // A capacity probe's record goes with it; the plain probe's units too.
  hub_.wt_probe_.finish_capacity();
  return summary;
}

std::optional<media_core::ladder::ProbeWindowEvidence> WtCapacityTrains::finish_wt_capacity_probe(
    const wt_probe_diag::ProbeKey& key, std::optional<std::uint32_t> last_received_fid, Instant at) {
  std::lock_guard topology(hub_.topology_lock_);
  const bool single =
      wt_single_audio_current() && hub_.capabilities_.wt_capacity_base_only() && hub_.chroma_.gate_quiet();
  std::optional<wt_probe_diag::CapacityProbeResult> result;
  {
    std::lock_guard lock(hub_.inner_mutex_);
    const auto lane = hub_.inner_.epochs.find(key.sid);
    if (lane == hub_.inner_.epochs.end() || lane->second != key.epoch) return std::nullopt;
    std::lock_guard probe(hub_.wt_probe_mutex_);
    if (!single || hub_.inner_.epochs.size() != 1) {
      hub_.wt_probe_.finish_capacity();
      return std::nullopt;
    }
    result = hub_.wt_probe_.finish_capacity();
  }
  if (!result || result->summary.sid != key.sid || result->summary.epoch != key.epoch ||
      result->summary.probe_id != key.probe_id) {
    return std::nullopt;
  }
  if (!result->summary.missing.empty()) {
    hub_.budget_.block_wt_capacity(key, last_received_fid.has_value(), last_received_fid.value_or(0),
                                   result->summary.missing);
  }
  const std::uint32_t target = result->target_bps.value_or(0);
  if (!hub_.plans_.take_trial_in_deadline(result->trial_id, target, key.epoch, at)) return std::nullopt;
  const media_core::ladder::ProbeWindowEvidence evidence = evidence_of(*result);
  hub_.outcomes_.queue(evidence);
  return evidence;
}

void WtCapacityTrains::clear_wt_probe(const wt_probe_diag::ProbeKey& key) {
  std::lock_guard lock(hub_.wt_probe_mutex_);
  if (running(hub_.wt_probe_, key)) hub_.wt_probe_.finish_capacity();
}

}  // namespace tavric_host::feedback
