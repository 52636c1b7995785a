// The hub's probe steps that touch more than one part: the capability
// setters under the topology lock, the WebTransport probe's begin, the chroma
// gate's set for the primary lane, and whether the audio is quiet.
#include <chrono>
#include <mutex>

#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

bool SessionFeedback::current_primary_epoch(std::uint32_t sid, std::uint32_t epoch) {
  if (sid != 0) return false;
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(0);
  return e != inner_.epochs.end() && e->second == epoch;
}

void ProbeTopology::set_wt_probe_capable(bool on) {
  std::lock_guard topology(hub_.topology_lock_);
  const bool was = hub_.capabilities_.wt_probe_capable();
  hub_.capabilities_.set_wt_probe_capable(on);
  if (on || !was) return;
  {
    std::lock_guard probe(hub_.wt_probe_mutex_);
    (void)hub_.wt_probe_.finish_capacity();  // any probe, plain or capacity, back to idle
    hub_.wt_probe_.units().clear();
  }
  if (!hub_.capabilities_.dc_probe_capable() && !hub_.capabilities_.wt_frame_probe_capable()) withdraw_trials();
}

void ProbeTopology::set_dc_probe_capable(bool on) {
  std::lock_guard topology(hub_.topology_lock_);
  const bool was = hub_.capabilities_.dc_probe_capable();
  hub_.capabilities_.set_dc_probe_capable(on);
  // Frame-stream probes keep their units in the same book.
  if (on || !was || hub_.capabilities_.wt_frame_probe_capable()) return;
  {
    std::lock_guard book(hub_.capacity_book_mutex_);
    hub_.capacity_book_.reset();
  }
  hub_.budget_.set_missing_units(std::nullopt);
  if (!hub_.capabilities_.wt_probe_capable()) withdraw_trials();
}

void ProbeTopology::retire_dc_route_evidence() {
  std::lock_guard topology(hub_.topology_lock_);
  {
    std::lock_guard book(hub_.capacity_book_mutex_);
    hub_.capacity_book_.reset();
  }
  hub_.route_evidence_.set_payload_capacity(std::nullopt);
  hub_.route_evidence_.set_route(std::nullopt);
  hub_.budget_.set_missing_units(std::nullopt);
  withdraw_trials();
  // The link tick waiting for an outcome learns there will be none.
  hub_.outcomes_.ready().notify_one();
}

void ProbeTopology::set_wt_frame_probe_capable(bool on) {
  std::lock_guard topology(hub_.topology_lock_);
  const bool was = hub_.capabilities_.wt_frame_probe_capable();
  hub_.capabilities_.set_wt_frame_probe_capable(on);
  if (on || !was || hub_.capabilities_.dc_probe_capable()) return;
  {
    std::lock_guard book(hub_.capacity_book_mutex_);
    hub_.capacity_book_.reset();
  }
  hub_.budget_.set_missing_units(std::nullopt);
  if (!hub_.capabilities_.wt_probe_capable()) withdraw_trials();
}

// No probe may run any more: the plan goes, the reserved bytes stay counted
// against the minute's allowance, and outcomes nobody will act on are dropped.
void ProbeTopology::withdraw_trials() {
  hub_.plans_.set_plan(std::nullopt);
  hub_.budget_.release_wt_reservation(std::chrono::steady_clock::now());
  hub_.outcomes_.clear();
}

void ProbeTopology::set_wt_capacity_base_only(bool on) {
  std::lock_guard topology(hub_.topology_lock_);
  hub_.capabilities_.set_wt_capacity_base_only(on);
}

bool ProbeTopology::set_wt_capacity_base_only(std::uint32_t sid, std::uint32_t epoch, bool on) {
  std::lock_guard topology(hub_.topology_lock_);
  if (!hub_.current_primary_epoch(sid, epoch)) return false;
  hub_.capabilities_.set_wt_capacity_base_only(on);
  return true;
}

bool ProbeTopology::set_mixed_chroma_receipts(bool on) {
  std::lock_guard topology(hub_.topology_lock_);
  return hub_.capabilities_.exchange_mixed_chroma_receipts(on);
}

bool ProbeTopology::begin_wt_probe(const wt_probe_diag::ProbeKey& key) {
  // Without the actor's video permission nobody may vouch that the lane's
  // video is being sent, so a probe's receipts would measure nothing.
  if (hub_.video_permission_.get() == nullptr) return false;
  if (!hub_.current_primary_epoch(key.sid, key.epoch) || !hub_.capabilities_.wt_probe_capable()) return false;
  if (hub_.capabilities_.mark_wt_probe_started()) return false;
  std::lock_guard lock(hub_.wt_probe_mutex_);
  return hub_.wt_probe_.begin(key);
}

bool ProbeTopology::set_wt_chroma_gate(std::uint32_t sid, std::uint32_t epoch, ChromaGate gate) {
  if (!gate.one || !gate.two) return false;
  std::lock_guard topology(hub_.topology_lock_);
  std::lock_guard lock(hub_.inner_mutex_);
  const auto e = hub_.inner_.epochs.find(0);
  if (sid != 0 || e == hub_.inner_.epochs.end() || e->second != epoch) return false;
  hub_.chroma_.set_gate(std::move(gate));
  return true;
}

bool AudioWriterSteps::wt_capacity_audio_quiet() {
  if (hub_.audio_.offer_in_flight()) return false;
  const std::shared_ptr<const AudioCtrlView> ctrl = hub_.audio_.ctrl();
  if (!ctrl) return hub_.audio_off.load(std::memory_order_acquire);
  return !ctrl->audio_enabled() && ctrl->wt_audio_writes() == 0;
}

}  // namespace tavric_host::feedback
