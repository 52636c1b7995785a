// The hub's probe steps that touch more than one part: the capability
// setters under the topology lock, the WebTransport probe's begin, the chroma
// gate's set for the primary lane, and whether the audio is quiet.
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

bool SessionFeedback::begin_wt_probe(const wt_probe_diag::ProbeKey& key) {
  // Without the actor's video permission nobody may vouch that the lane's
  // video is being sent, so a probe's receipts would measure nothing.
  if (video_permission_.get() == nullptr) return false;
  if (!current_primary_epoch(key.sid, key.epoch) || !capabilities_.wt_probe_capable()) return false;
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
