#include "host/viewer_feedback/feedback/lane_hooks.h"

#include <utility>

namespace tavric_host::feedback {

void LaneHooks::raise_base_media_mark(std::uint64_t wallclock_us) noexcept {
  std::uint64_t seen = base_media_mark_.load(std::memory_order_relaxed);
  while (seen < wallclock_us &&
         !base_media_mark_.compare_exchange_weak(seen, wallclock_us, std::memory_order_acq_rel)) {
  }
}

void LaneHooks::note_activity(std::uint64_t now_us) noexcept {
  std::uint64_t seen = latest_activity_us_.load(std::memory_order_relaxed);
  while (seen < now_us && !latest_activity_us_.compare_exchange_weak(seen, now_us, std::memory_order_acq_rel,
                                                                     std::memory_order_relaxed)) {
  }
}

bool LaneHooks::bind_recovery_cut(RecoveryCutHook hook) {
  std::lock_guard lock(mutex_);
  if (recovery_cut_hook_) return false;
  recovery_cut_hook_ = std::move(hook);
  return true;
}

std::optional<LaneHooks::LaneCut> LaneHooks::recovery_cut(std::uint32_t sid, std::uint32_t epoch) {
  if (is_closed()) return std::nullopt;
  RecoveryCutHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = recovery_cut_hook_;
  }
  return hook ? hook(sid, epoch) : std::nullopt;
}

bool LaneHooks::bind_lane_admission(std::function<bool(std::uint32_t, std::uint32_t)> admits) {
  std::lock_guard lock(mutex_);
  if (lane_admission_) return false;
  lane_admission_ = std::move(admits);
  return true;
}

bool LaneHooks::lane_admitted(std::uint32_t sid, std::uint32_t epoch) {
  if (admission_word_.load(std::memory_order_acquire)) return true;
  std::function<bool(std::uint32_t, std::uint32_t)> admits;
  {
    std::lock_guard lock(mutex_);
    admits = lane_admission_;
  }
  return !admits || admits(sid, epoch);
}

}  // namespace tavric_host::feedback
