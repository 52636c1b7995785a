// The hub's capacity-probe and audio state: plan and trial, book access,
// missing units and the WebTransport block, outcomes, the chroma gate, audio
// permission and controller, the route evidence and payload capacity.
#include <algorithm>

#include "host/feedback/session_feedback.h"

namespace tavric_host::feedback {
bool SessionFeedback::current_primary_epoch(std::uint32_t sid, std::uint32_t epoch) {
  if (sid != 0) return false;
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(0);
  return e != inner_.epochs.end() && e->second == epoch;
}

void SessionFeedback::set_wt_probe_capable(bool on) {
  std::lock_guard topology(topology_lock_);
  capabilities_.set_wt_probe_capable(on);
}

void SessionFeedback::set_dc_probe_capable(bool on) {
  std::lock_guard topology(topology_lock_);
  capabilities_.set_dc_probe_capable(on);
}

void SessionFeedback::set_wt_frame_probe_capable(bool on) {
  std::lock_guard topology(topology_lock_);
  capabilities_.set_wt_frame_probe_capable(on);
}

void SessionFeedback::set_wt_capacity_base_only(bool on) {
  std::lock_guard topology(topology_lock_);
  capabilities_.set_wt_capacity_base_only(on);
}

bool SessionFeedback::set_mixed_chroma_receipts(bool on) {
  std::lock_guard topology(topology_lock_);
  return capabilities_.exchange_mixed_chroma_receipts(on);
}

void SessionFeedback::set_missing_units(std::optional<MissingUnits> missing) {
  std::lock_guard lock(missing_units_mutex_);
  missing_units_ = std::move(missing);
}

std::optional<MissingUnits> SessionFeedback::missing_units() {
  std::lock_guard lock(missing_units_mutex_);
  return missing_units_;
}

void SessionFeedback::block_wt_capacity(const wt_probe_diag::ProbeKey& key, bool acked, std::uint32_t acked_fid,
                                        std::vector<std::uint16_t> units) {
  std::lock_guard lock(wt_capacity_budget_mutex_);
  wt_capacity_budget_.block(wt_probe_diag::CapacityBlock{std::move(units), acked, acked_fid, key.epoch, key});
}

bool SessionFeedback::observe_dc_late_receipt(std::uint32_t sid, std::uint32_t epoch, bool compare_probe,
                                              std::uint32_t probe_id, dc_capacity::UnitId unit) {
  std::lock_guard lock(missing_units_mutex_);
  if (!missing_units_) return false;
  const dc_capacity::ProbeKey key = missing_units_->key;
  if (key.sid != sid || key.epoch != epoch || (compare_probe && key.probe_id != probe_id)) return false;
  auto& units = missing_units_->units;
  const auto it = std::find(units.begin(), units.end(), unit);
  if (it == units.end()) return false;
  units.erase(it);
  {
    std::lock_guard budget(wt_capacity_budget_mutex_);
    wt_capacity_budget_.clear_blocked_id(wt_probe_diag::ProbeKey{key.sid, key.epoch, key.probe_id});
  }
  missing_units_.reset();
  return true;
}

bool SessionFeedback::begin_wt_probe(const wt_probe_diag::ProbeKey& key) {
  // Without the actor's video permission nobody may vouch that the lane's
  // video is being sent, so a probe's receipts would measure nothing.
  if (video_permission() == nullptr) return false;
  if (!current_primary_epoch(key.sid, key.epoch) || !wt_probe_capable()) return false;
  if (capabilities_.mark_wt_probe_started()) return false;
  std::lock_guard lock(wt_probe_mutex_);
  return wt_probe_.begin(key);
}

bool SessionFeedback::set_wt_chroma_gate(std::uint32_t sid, std::uint32_t epoch, ChromaGate gate) {
  if (!gate.one || !gate.two) return false;
  std::lock_guard topology(topology_lock_);
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(0);
  if (sid != 0 || e == inner_.epochs.end() || e->second != epoch) return false;
  chroma_.set_gate(std::move(gate));
  return true;
}

bool SessionFeedback::wt_capacity_audio_quiet() {
  if (audio_.offer_in_flight()) return false;
  const std::shared_ptr<const AudioCtrlView> ctrl = audio_.ctrl();
  if (!ctrl) return audio_off.load(std::memory_order_acquire);
  return !ctrl->audio_enabled() && ctrl->wt_audio_writes() == 0;
}

}  // namespace tavric_host::feedback
