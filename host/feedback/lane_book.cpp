// The parts of the hub a forwarder lane reads and marks: the closed flag, the
// page visibility, the lane's reference key, the base-media mark and the
// recovery-cut and lane-admission hooks.
#include <algorithm>
#include <utility>

#include "host/feedback/session_feedback.h"

namespace tavric_host::feedback {

std::uint8_t SessionFeedback::page_hidden() const {
  // Three states become two: only a reported "not visible" gives 1.
  const auto visible = *visibility_.borrow();
  return visible.has_value() && !*visible ? 1 : 0;
}

void SessionFeedback::note_reference_full_key(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid) {
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(sid);
  // A late mark from a lane that has since been replaced stops here, so it cannot overwrite the
  // new lane's key.
  if (e == inner_.epochs.end() || e->second != epoch) return;
  if (const auto it = inner_.lanes.find(sid); it != inner_.lanes.end()) it->second.reference_full_key = fid;
}

std::optional<std::uint32_t> SessionFeedback::reference_full_key(std::uint32_t sid) {
  std::lock_guard lock(inner_mutex_);
  const auto it = inner_.lanes.find(sid);
  // None covers both a stream without a lane and a lane that has recorded no key yet.
  return it == inner_.lanes.end() ? std::nullopt : it->second.reference_full_key;
}

void SessionFeedback::raise_base_media_mark(std::uint64_t wallclock_us) noexcept {
  std::uint64_t seen = base_media_mark_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the mark never goes down. Raising 50 to 80 while another
  // thread stores 100 leaves seen at 100, and the loop ends.
  while (seen < wallclock_us &&
         !base_media_mark_.compare_exchange_weak(seen, wallclock_us, std::memory_order_acq_rel)) {
  }
}

bool SessionFeedback::bind_recovery_cut(RecoveryCutHook hook) {
  std::lock_guard lock(lane_hooks_mutex_);
  // The first hook stays; a later bind is refused.
  if (recovery_cut_hook_) return false;
  recovery_cut_hook_ = std::move(hook);
  return true;
}

std::optional<SessionFeedback::LaneCut> SessionFeedback::recovery_cut(std::uint32_t sid, std::uint32_t epoch) {
  if (is_closed()) return std::nullopt;
  RecoveryCutHook hook;
  {
    std::lock_guard lock(lane_hooks_mutex_);
    // Copied so that the hook runs without the mutex and may take other locks.
    hook = recovery_cut_hook_;
  }
  return hook ? hook(sid, epoch) : std::nullopt;
}

bool SessionFeedback::bind_lane_admission(std::function<bool(std::uint32_t, std::uint32_t)> admits) {
  std::lock_guard lock(lane_hooks_mutex_);
  if (lane_admission_) return false;
  lane_admission_ = std::move(admits);
  return true;
}

bool SessionFeedback::lane_admitted(std::uint32_t sid, std::uint32_t epoch) {
  // A set admission word admits the lane without the mutex or the hook.
  if (admission_word_.load(std::memory_order_acquire)) return true;
  std::function<bool(std::uint32_t, std::uint32_t)> admits;
  {
    std::lock_guard lock(lane_hooks_mutex_);
    admits = lane_admission_;
  }
  // Without a hook every lane is admitted, whereas recovery_cut without one answers none.
  return !admits || admits(sid, epoch);
}

}  // namespace tavric_host::feedback
